import os
import pathlib
import shutil

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


def console_program():
    """The console program to compare with: QUORLIX_BINARY, the release
    build, or one on PATH."""
    given = os.environ.get("QUORLIX_BINARY")
    if given:
        return given
    built = REPO / "build" / "release" / "quorlix"
    if built.is_file():
        return str(built)
    return shutil.which("quorlix")


def corpus_dir():
    return pathlib.Path(os.environ.get("QUORLIX_CORPUS_DIR", REPO.parent / "shared" / "corpus"))


def corpus_files():
    folder = corpus_dir()
    if not folder.is_dir():
        return []
    return sorted(p for p in folder.iterdir() if p.is_file() and p.name != "README.md")


@pytest.fixture
def console():
    program = console_program()
    if not program:
        pytest.skip("console program not built")
    return program
