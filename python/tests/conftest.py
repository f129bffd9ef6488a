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


# The shared documents and recordings the tests take, by name: a folder that
# grows does not change what they compare.
CORPUS_DOCUMENTS = (
    "pypdf__003-pdflatex-image_pdflatex-image.pdf", "tika__testPDF_incrementalUpdates.pdf",
    "tika__testComment.docx", "tika__testComment.pptx", "tika__testEXCEL_custom_props.xlsx",
    "tika__testOpenOffice2.odt", "tika__testFLAC_coverArt.flac", "tika__testMP3id3v1_v2.mp3",
    "tika__testVORBIS.ogg", "tika__testWAV.wav",
)


def corpus_documents():
    folder = pathlib.Path(os.environ.get("QUORLIX_CORPUS_DOCS_DIR", REPO.parent / "shared" / "corpus-docs"))
    return [folder / name for name in CORPUS_DOCUMENTS if (folder / name).is_file()]


@pytest.fixture
def console():
    program = console_program()
    if not program:
        pytest.skip("console program not built")
    return program
