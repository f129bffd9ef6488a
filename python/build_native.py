"""Builds quorlix._native, the cffi (API mode) module over the C interface.

The module links the static library libquorlix.a, so the installed package
needs no quorlix library of its own at run time. The library comes from:

  QUORLIX_LIBRARY_DIR   a build directory holding libquorlix.a, compiled
                        position-independent (a CMake build of the project
                        with its shared library on, as the presets do);
  otherwise             a CMake build of the library alone from the sources
                        beside this directory, into build/native/.

That build takes minutes. It runs at most QUORLIX_JOBS compilations at once
(else MAX_JOBS, else CMAKE_BUILD_PARALLEL_LEVEL, else one per core), and
tells its progress on the terminal even when pip hides a build's output
(pip install -v shows it too).
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys

from cffi import FFI

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
HEADER = ROOT / "include" / "quorlix" / "quorlix.h"


def c_declarations(header_text):
    """The header's declarations in the form cffi's cdef reads: no
    preprocessor lines, no comments, no extern "C" guard."""
    text = re.sub(r"/\*.*?\*/", "", header_text, flags=re.S)
    lines = []
    skipping = 0
    for line in text.splitlines():
        stripped = line.strip()
        if stripped.startswith("#ifdef __cplusplus"):
            skipping = 1
            continue
        if skipping:
            if stripped.startswith("#endif"):
                skipping = 0
            continue
        if stripped.startswith("#"):
            continue
        lines.append(line)
    text = "\n".join(lines)
    # cffi wants the constants as declarations.
    text += "\nstatic const size_t QUORLIX_MAX_INPUT_BYTES;\n"
    return text


def library_dir():
    given = os.environ.get("QUORLIX_LIBRARY_DIR")
    if given:
        # pip runs this from the package's folder: a relative path may
        # mean the project root.
        path = pathlib.Path(given)
        if not path.is_absolute() and not (path / "libquorlix.a").is_file():
            path = ROOT / path
        path = path.resolve()
        if not (path / "libquorlix.a").is_file():
            raise SystemExit(f"QUORLIX_LIBRARY_DIR={given} holds no libquorlix.a")
        return path
    build = HERE / "build" / "native"
    jobs = build_jobs()
    progress = Progress()
    progress.say(f"building the quorlix library from source with {jobs} job(s) "
                 "(set QUORLIX_JOBS to change; QUORLIX_LIBRARY_DIR to use a build)")
    configure = [
        "cmake", "-S", str(ROOT), "-B", str(build),
        "-DCMAKE_BUILD_TYPE=Release",
        "-DQUORLIX_BUILD_TESTS=OFF", "-DQUORLIX_INSTALL=OFF", "-DQUORLIX_BUILD_SHARED=OFF",
        "-DCMAKE_POSITION_INDEPENDENT_CODE=ON",
    ]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    command = ["cmake", "--build", str(build), "--target", "quorlix", "-j", str(jobs)]
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace") as run:
        for line in run.stdout:
            # Ninja's "[3/40] Building ..." or Make's "[  7%] Building ...".
            step = re.match(r"\[(\d+/\d+|\s*\d+%)\]", line)
            if step:
                progress.say(f"compiling [{step.group(1).strip()}]" + line[step.end():].rstrip()[-60:])
            elif line.strip():
                # Compiler messages, shown whole.
                sys.stderr.write(line)
    if run.returncode != 0:
        raise SystemExit(f"building the quorlix library failed ({' '.join(command)})")
    progress.say("library built")
    return build


def build_jobs():
    """How many compilations at once: QUORLIX_JOBS, MAX_JOBS or
    CMAKE_BUILD_PARALLEL_LEVEL when set to a positive number, else one per core."""
    for name in ("QUORLIX_JOBS", "MAX_JOBS", "CMAKE_BUILD_PARALLEL_LEVEL"):
        value = os.environ.get(name, "").strip()
        if not value:
            continue
        if not value.isdigit() or int(value) < 1:
            raise SystemExit(f"{name}={value} is not a positive number of jobs")
        return int(value)
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)


class Progress:
    """Lines for the person waiting: on the terminal when there is one (pip
    captures a build's own output), else on stderr."""

    def __init__(self):
        try:
            self.tty = open("/dev/tty", "w")
        except OSError:
            self.tty = None

    def say(self, text):
        line = f"quorlix: {text}\n"
        stream = self.tty if self.tty is not None else sys.stderr
        stream.write(line)
        stream.flush()


ffibuilder = FFI()
ffibuilder.cdef(c_declarations(HEADER.read_text()))

_lib = library_dir()


def built_with(build: pathlib.Path, option: str) -> bool:
    """Whether the library was built with an optional part that is on by
    default: QUORLIX_BROTLI (Brotli-compressed JPEG XL boxes), QUORLIX_OFFICE
    (office documents, on pugixml), QUORLIX_PDF (PDF documents, on qpdf)."""
    cache = build / "CMakeCache.txt"
    return not (cache.exists() and f"{option}:BOOL=OFF" in cache.read_text(errors="replace"))


ffibuilder.set_source(
    "quorlix._native",
    '#include "quorlix/quorlix.h"\n',
    include_dirs=[str(ROOT / "include")],
    extra_objects=[str(_lib / "libquorlix.a")],
    # A newer library, header or list of libraries relinks the module, which
    # an earlier install in the same folder would otherwise keep.
    depends=[str(_lib / "libquorlix.a"), str(HEADER), str(pathlib.Path(__file__).resolve())],
    libraries=["utf8proc", "z"] + (["brotlidec"] if built_with(_lib, "QUORLIX_BROTLI") else [])
    + (["pugixml"] if built_with(_lib, "QUORLIX_OFFICE") else [])
    + (["qpdf"] if built_with(_lib, "QUORLIX_PDF") else []) + ["stdc++", "m"],
    # The library's own symbols stay inside the module.
    extra_link_args=["-Wl,--exclude-libs,ALL"],
    py_limited_api=True,
)

if __name__ == "__main__":
    ffibuilder.compile(verbose=True)
