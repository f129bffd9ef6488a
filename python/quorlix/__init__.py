"""Remove privacy metadata from images without decoding the picture.

    import quorlix
    clean = quorlix.clean(open("photo.jpg", "rb").read())

Every call works on bytes-like objects (bytes, bytearray, memoryview, or any
contiguous buffer) without copying them, releases the GIL while it runs, and
raises a quorlix.Error subclass when the input is refused.
"""
from __future__ import annotations

import json
import math
import os
import dataclasses
from dataclasses import dataclass, field
from typing import Any, Dict, Optional, Tuple, Union

from quorlix._native import ffi as _ffi, lib as _lib

__all__ = [
    "clean", "clean_with_report", "clean_into", "clean_bound", "clean_file", "info", "findings",
    "Report", "Removed", "Kept", "Info",
    "Error", "UnsupportedImageError", "MalformedImageError", "MetadataRemainsError",
    "CanceledError", "DeadlineExceededError",
    "MAX_INPUT_BYTES", "__version__",
]

__version__: str = _ffi.string(_lib.quorlix_version_string()).decode()
MAX_INPUT_BYTES: int = int(_lib.QUORLIX_MAX_INPUT_BYTES)

Buffer = Union[bytes, bytearray, memoryview]
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


# ---- errors -------------------------------------------------------------------

class Error(Exception):
    """A refused input or a failed call. `kind` names the reason: one of
    "unsupported", "malformed", "metadata_remains", "canceled", "deadline",
    "misuse", "other"; `message` is for people and may change."""

    kind: str = "other"

    def __init__(self, message: str, kind: Optional[str] = None) -> None:
        super().__init__(message)
        self.message = message
        if kind is not None:
            self.kind = kind


class UnsupportedImageError(Error, ValueError):
    """The input is not in a format quorlix handles."""

    kind = "unsupported"


class MalformedImageError(Error, ValueError):
    """The input breaks its format's structure."""

    kind = "malformed"


class MetadataRemainsError(Error):
    """The output would still carry privacy metadata, so none is given."""

    kind = "metadata_remains"


class CanceledError(Error):
    kind = "canceled"


class DeadlineExceededError(Error, TimeoutError):
    """The call ran past its timeout."""

    kind = "deadline"


_ERRORS = {
    _lib.QUORLIX_ERR_UNSUPPORTED: UnsupportedImageError,
    _lib.QUORLIX_ERR_MALFORMED: MalformedImageError,
    _lib.QUORLIX_ERR_METADATA_REMAINS: MetadataRemainsError,
    _lib.QUORLIX_ERR_CANCELED: CanceledError,
    _lib.QUORLIX_ERR_DEADLINE: DeadlineExceededError,
}


def _raise(code: int, message: str) -> None:
    if message == "out of memory":
        raise MemoryError(message)
    cls = _ERRORS.get(code)
    if cls is not None:
        raise cls(message)
    raise Error(message, _ffi.string(_lib.quorlix_code_name(code)).decode())


# ---- records ------------------------------------------------------------------

def _known(cls: Any, d: Dict[str, Any]) -> Dict[str, Any]:
    """The members of `d` that `cls` has fields for: a newer library may add
    keys, which `as_dict()` still shows."""
    names = {f.name for f in dataclasses.fields(cls)}
    return {k: v for k, v in d.items() if k in names}


@dataclass(frozen=True)
class Removed:
    """What one cleaning left out."""

    exif: bool = False
    xmp: bool = False
    iptc: bool = False
    comments: bool = False
    c2pa: bool = False
    png_metadata_chunks: int = 0
    webp_metadata_chunks: int = 0
    iccp: bool = False
    metadata_items: int = 0  # HEIF/AVIF, movies, JPEG XL, TIFF
    gif_extensions: int = 0  # GIF
    jpeg_reconstruction: bool = False  # JPEG XL
    jpeg_preview_segments: int = 0  # TIFF, DNG


@dataclass(frozen=True)
class Kept:
    """What a cleaning with options kept, and what thorough mode also took."""

    keep_orientation: bool
    keep_icc: bool
    thorough: bool
    orientation: Optional[int]
    icc: bool
    also_removed: Tuple[str, ...] = ()


@dataclass(frozen=True)
class Report:
    """The result of cleaning one image. `as_dict()` gives the JSON object
    that the console program prints with -json."""

    format: str
    input_bytes: int
    output_bytes: int
    removed: Removed
    kept: Optional[Kept] = None
    _json: str = field(default="{}", repr=False, compare=False)

    def as_dict(self) -> Dict[str, Any]:
        return json.loads(self._json)

    @classmethod
    def _from_json(cls, text: str) -> "Report":
        d = json.loads(text)
        kept = None
        if "options" in d:
            o, k = d["options"], d["kept"]
            kept = Kept(o["keep_orientation"], o["keep_icc"], o["thorough"], k["orientation"], k["icc"],
                        tuple(d.get("also_removed", ())))
        return cls(d["format"], d["input_bytes"], d["output_bytes"], Removed(**_known(Removed, d["removed"])), kept,
                   text)


@dataclass(frozen=True)
class Info:
    """Which metadata an image carries. With verbose=True, a JPEG's decoded
    EXIF, XMP and IPTC are in exif_data, xmp_data and iptc_data (as the
    console program's -info -v -json shows them)."""

    format: str
    input_bytes: int
    has_exif: bool
    has_xmp: bool
    has_iptc: bool
    has_comments: bool
    has_c2pa: bool
    has_iccp: bool
    png_chunks: int
    webp_chunks: int
    metadata_items: int = 0
    gif_extensions: int = 0
    movie_metadata: Tuple[str, ...] = ()
    note: str = ""
    exif_data: Optional[Dict[str, Any]] = field(default=None, hash=False)
    xmp_data: Optional[Dict[str, Any]] = field(default=None, hash=False)
    iptc_data: Optional[Dict[str, Any]] = field(default=None, hash=False)
    _json: str = field(default="{}", repr=False, compare=False)

    def as_dict(self) -> Dict[str, Any]:
        return json.loads(self._json)

    @classmethod
    def _from_json(cls, text: str) -> "Info":
        d = _known(cls, json.loads(text))
        if "movie_metadata" in d:
            d["movie_metadata"] = tuple(d["movie_metadata"])
        return cls(**d, _json=text)


# ---- calls --------------------------------------------------------------------

def _options(keep_orientation: bool = False, keep_icc: bool = False, thorough: bool = False,
             timeout: Optional[float] = None) -> Any:
    o = _ffi.new("quorlix_options*")
    o.size = _ffi.sizeof("quorlix_options")
    o.keep_orientation = bool(keep_orientation)
    o.keep_icc = bool(keep_icc)
    o.thorough = bool(thorough)
    if timeout is not None:
        if not timeout > 0:
            raise ValueError("timeout must be a positive number of seconds")
        o.timeout_ms = min(max(1, math.ceil(timeout * 1000)), 0xFFFFFFFF)
    return o


def _input(data: Buffer) -> Any:
    if isinstance(data, str):
        raise TypeError("quorlix needs bytes-like image data, not str")
    return _ffi.from_buffer("uint8_t[]", data)


def _result(handle: Any) -> Tuple[bytes, str]:
    """The bytes and JSON of a handle, which it frees; raises on failure."""
    try:
        code = _lib.quorlix_result_code(handle)
        if code != _lib.QUORLIX_OK:
            _raise(code, _ffi.string(_lib.quorlix_result_message(handle)).decode("utf-8", "replace"))
        size = _ffi.new("size_t*")
        data = _lib.quorlix_result_data(handle, size)
        out = _ffi.buffer(data, size[0])[:] if data != _ffi.NULL else b""
        return out, _ffi.string(_lib.quorlix_result_json(handle)).decode()
    finally:
        _lib.quorlix_result_free(handle)


def clean_with_report(data: Buffer, *, keep_orientation: bool = False, keep_icc: bool = False,
                      thorough: bool = False, timeout: Optional[float] = None) -> Tuple[bytes, Report]:
    """Cleans an image held in memory: the cleaned bytes and what was removed."""
    options = _options(keep_orientation, keep_icc, thorough, timeout)
    buf = _input(data)
    out, text = _result(_lib.quorlix_clean(buf, len(buf), options))
    return out, Report._from_json(text)


def clean(data: Buffer, *, keep_orientation: bool = False, keep_icc: bool = False, thorough: bool = False,
          timeout: Optional[float] = None) -> bytes:
    """Cleans an image held in memory and returns the cleaned bytes. Every
    kept byte is copied as it is; nothing is decoded or re-encoded.

    keep_orientation: keep the EXIF Orientation as a minimal EXIF block.
    keep_icc: keep ICC colour profiles.
    thorough: keep only what a decoder needs to draw the picture.
    timeout: seconds after which the call gives up (DeadlineExceededError).
    """
    return clean_with_report(data, keep_orientation=keep_orientation, keep_icc=keep_icc, thorough=thorough,
                             timeout=timeout)[0]


def clean_bound(size: int, *, keep_orientation: bool = False) -> int:
    """The most bytes cleaning an input of `size` bytes can give."""
    o = _options(keep_orientation)
    return int(_lib.quorlix_clean_bound(size, o))


def clean_into(data: Buffer, out: Union[bytearray, memoryview], *, keep_orientation: bool = False,
               keep_icc: bool = False, thorough: bool = False, timeout: Optional[float] = None) -> int:
    """Cleans into a writable buffer the caller reuses and returns the number
    of bytes written at its front. A buffer of clean_bound(len(data)) bytes
    always has room; a smaller one that is too small raises ValueError
    naming the size needed. After any failure the buffer's contents are
    unspecified."""
    options = _options(keep_orientation, keep_icc, thorough, timeout)
    buf = _input(data)
    target = _ffi.from_buffer("uint8_t[]", out, require_writable=True)
    written = _ffi.new("size_t*")
    report = _ffi.new("quorlix_result**")
    code = _lib.quorlix_clean_into(buf, len(buf), target, len(target), options, written, report)
    if code == _lib.QUORLIX_ERR_OUTPUT_TOO_SMALL:
        _lib.quorlix_result_free(report[0])
        raise ValueError(f"output buffer too small: {written[0]} bytes needed")
    _result(report[0])  # frees the handle; raises for a refusal
    return int(written[0])


def info(data: Buffer, verbose: bool = False, *, timeout: Optional[float] = None) -> Info:
    """Reports which metadata an image carries."""
    options = _options(timeout=timeout)
    buf = _input(data)
    _, text = _result(_lib.quorlix_info(buf, len(buf), 1 if verbose else 0, options))
    return Info._from_json(text)


def findings(data: Buffer, *, timeout: Optional[float] = None) -> Dict[str, Any]:
    """Says what an image gives away, in plain words: the console program's
    `-info -findings -json` object, with "format", "findings" (each with
    category, key, title, values, container, removed_by) and "notes"."""
    options = _options(timeout=timeout)
    buf = _input(data)
    _, text = _result(_lib.quorlix_findings(buf, len(buf), options))
    return json.loads(text)


def clean_file(src: PathLike, dst: PathLike, *, keep_orientation: bool = False, keep_icc: bool = False,
               thorough: bool = False, timeout: Optional[float] = None) -> Report:
    """Cleans the file `src` into `dst` as the console program does: written
    atomically (a temporary file renamed into place) and synced, then read
    back and checked. A refused input leaves `dst` as it was."""
    options = _options(keep_orientation, keep_icc, thorough, timeout)
    source = os.fsencode(os.fspath(src))
    target = os.fsencode(os.fspath(dst))
    _, text = _result(_lib.quorlix_clean_file(source, target, options))
    return Report._from_json(text)
