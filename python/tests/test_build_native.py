"""The source build of the library that `pip install ./python` runs: its job
limit and the progress it tells, with a stand-in cmake that records how it
was called."""
import os
import pathlib
import subprocess
import sys

import pytest

from conftest import REPO

FAKE_CMAKE = """#!/bin/sh
echo "$@" >> "$CALLS"
case "$1" in
  --build) printf '[1/3] Building CXX object a.cpp.o\\n[2/3] Building CXX object b.cpp.o\\n[3/3] Linking CXX static library libquorlix.a\\n' ;;
esac
"""


def build(tmp_path, **env):
    """Runs build_native.py's library build with the stand-in cmake; its
    stderr and the cmake calls."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    cmake = bin_dir / "cmake"
    cmake.write_text(FAKE_CMAKE)
    cmake.chmod(0o755)
    calls = tmp_path / "calls"
    calls.write_text("")
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("QUORLIX_LIBRARY_DIR", "QUORLIX_JOBS", "MAX_JOBS", "CMAKE_BUILD_PARALLEL_LEVEL")}
    environment.update(PATH=f"{bin_dir}:{os.environ['PATH']}", CALLS=str(calls), **env)
    # A new session has no terminal, so the progress goes to stderr.
    run = subprocess.run([sys.executable, "-c", "import build_native"], cwd=REPO / "python", env=environment,
                         capture_output=True, text=True, start_new_session=True)
    return run, calls.read_text().splitlines()


@pytest.mark.parametrize("env, jobs", [
    ({"QUORLIX_JOBS": "3"}, "3"),
    ({"QUORLIX_JOBS": "2", "MAX_JOBS": "5"}, "2"),
    ({"MAX_JOBS": "5", "CMAKE_BUILD_PARALLEL_LEVEL": "7"}, "5"),
    ({"CMAKE_BUILD_PARALLEL_LEVEL": "7"}, "7"),
    ({}, str(len(os.sched_getaffinity(0)))),
], ids=["quorlix-jobs", "quorlix-jobs-first", "max-jobs", "cmake-level", "cores"])
def test_source_build_honours_the_job_limit_and_tells_its_progress(tmp_path, env, jobs):
    run, calls = build(tmp_path, **env)
    assert run.returncode == 0, run.stderr
    build_call = [c for c in calls if c.startswith("--build")]
    assert len(build_call) == 1 and build_call[0].endswith(f"-j {jobs}")
    assert f"with {jobs} job(s)" in run.stderr
    for step in ("[1/3]", "[2/3]", "[3/3]"):
        assert f"quorlix: compiling {step}" in run.stderr
    assert "quorlix: library built" in run.stderr


@pytest.mark.parametrize("value", ["0", "-1", "many"])
def test_a_bad_job_limit_is_refused(tmp_path, value):
    run, calls = build(tmp_path, QUORLIX_JOBS=value)
    assert run.returncode != 0 and f"QUORLIX_JOBS={value}" in run.stderr
    assert calls == []
