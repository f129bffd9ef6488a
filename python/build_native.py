"""Builds quorlix._native, the cffi (API mode) module over the C interface.

The module links the static library libquorlix.a, so the installed package
needs no quorlix library of its own at run time. The library comes from:

  QUORLIX_LIBRARY_DIR   a build directory holding libquorlix.a, compiled
                        position-independent (a CMake build of the project
                        with its shared library on, as the presets do);
  otherwise             a CMake build of the library alone from the sources
                        beside this directory, into build/native/.
"""
import os
import pathlib
import re
import shutil
import subprocess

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
    configure = [
        "cmake", "-S", str(ROOT), "-B", str(build),
        "-DCMAKE_BUILD_TYPE=Release",
        "-DQUORLIX_BUILD_TESTS=OFF", "-DQUORLIX_INSTALL=OFF", "-DQUORLIX_BUILD_SHARED=OFF",
        "-DCMAKE_POSITION_INDEPENDENT_CODE=ON",
    ]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    subprocess.run(configure, check=True)
    subprocess.run(["cmake", "--build", str(build), "--target", "quorlix", "-j", str(os.cpu_count() or 1)], check=True)
    return build


ffibuilder = FFI()
ffibuilder.cdef(c_declarations(HEADER.read_text()))

_lib = library_dir()


def brotli_wanted(build: pathlib.Path) -> bool:
    """Whether the library was built to read Brotli-compressed JPEG XL boxes (the default)."""
    cache = build / "CMakeCache.txt"
    return not (cache.exists() and "QUORLIX_BROTLI:BOOL=OFF" in cache.read_text(errors="replace"))


ffibuilder.set_source(
    "quorlix._native",
    '#include "quorlix/quorlix.h"\n',
    include_dirs=[str(ROOT / "include")],
    extra_objects=[str(_lib / "libquorlix.a")],
    libraries=["utf8proc", "z"] + (["brotlidec"] if brotli_wanted(_lib) else []) + ["stdc++", "m"],
    # The library's own symbols stay inside the module.
    extra_link_args=["-Wl,--exclude-libs,ALL"],
    py_limited_api=True,
)

if __name__ == "__main__":
    ffibuilder.compile(verbose=True)
