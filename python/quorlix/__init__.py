"""Remove privacy metadata from images without decoding the picture.

    import quorlix
    clean = quorlix.clean(open("photo.jpg", "rb").read())

Every call works on bytes-like objects (bytes, bytearray, memoryview, or any
contiguous buffer) without copying them, releases the GIL while it runs, and
raises a quorlix.Error subclass when the input is refused. clean_file raises
the standard OSError subclass (FileNotFoundError, PermissionError, ...) when
the operating system refuses a file; that exception is a quorlix.Error too.
"""
from __future__ import annotations

import json
import math
import os
import dataclasses
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple, Type, TypedDict, Union

from quorlix._native import ffi as _ffi, lib as _lib

__all__ = [
    "clean", "clean_with_report", "clean_into", "clean_bound", "clean_file", "info", "findings",
    "Report", "Removed", "Kept", "Info", "Findings", "Finding", "FormatInfo",
    "Error", "UnsupportedImageError", "MalformedImageError", "MetadataRemainsError",
    "CanceledError", "DeadlineExceededError", "FileError",
    "FORMATS", "EXTENSIONS", "MAX_INPUT_BYTES", "__version__",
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


class FileError(Error, OSError):
    """An operating system call on a file failed (clean_file). Each raised
    error is also the standard OSError subclass for its errno
    (FileNotFoundError for ENOENT, PermissionError for EACCES,
    IsADirectoryError, ...), with errno, strerror and filename set as
    Python's own file functions set them; `message` is the library's text
    ("stat photo.jpg: No such file or directory")."""

    kind = "other"

    def __init__(self, *args: Any) -> None:
        OSError.__init__(self, *args)
        self.message = str(self)


# One class per standard OSError subclass, so that `except FileNotFoundError`
# and `except quorlix.Error` both catch a missing input. Named here so that
# they pickle.
FileNotFoundFileError = type("FileNotFoundFileError", (FileError, FileNotFoundError), {"__module__": __name__})
PermissionFileError = type("PermissionFileError", (FileError, PermissionError), {"__module__": __name__})
IsADirectoryFileError = type("IsADirectoryFileError", (FileError, IsADirectoryError), {"__module__": __name__})
NotADirectoryFileError = type("NotADirectoryFileError", (FileError, NotADirectoryError), {"__module__": __name__})
FileExistsFileError = type("FileExistsFileError", (FileError, FileExistsError), {"__module__": __name__})
InterruptedFileError = type("InterruptedFileError", (FileError, InterruptedError), {"__module__": __name__})
BlockingIOFileError = type("BlockingIOFileError", (FileError, BlockingIOError), {"__module__": __name__})

_FILE_ERRORS: Dict[Type[OSError], Type[FileError]] = {
    FileNotFoundError: FileNotFoundFileError,
    PermissionError: PermissionFileError,
    IsADirectoryError: IsADirectoryFileError,
    NotADirectoryError: NotADirectoryFileError,
    FileExistsError: FileExistsFileError,
    InterruptedError: InterruptedFileError,
    BlockingIOError: BlockingIOFileError,
}


def _file_error(errno: int, message: str, filename: Union[str, bytes]) -> FileError:
    standard = type(OSError(errno, ""))  # the subclass Python picks for this errno
    cls = _FILE_ERRORS.get(standard, FileError)
    err = cls(errno, os.strerror(errno), filename)
    err.message = message
    return err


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


def _raise(code: int, message: str, handle: Any = None, bytes_paths: bool = False) -> None:
    errno = int(_lib.quorlix_result_errno(handle)) if handle is not None else 0
    if errno != 0:
        path = _ffi.string(_lib.quorlix_result_path(handle))
        raise _file_error(errno, message, path if bytes_paths else os.fsdecode(path))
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
    # A newer library may report more kinds; as_dict() on the report shows them.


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
    that the console program prints with -json.

    not_removed names what the cleaned output still holds, in the words of
    the JSON report's "not_removed" member (for a movie, a timed metadata
    track that may hold a location and the option that removes it); empty
    when nothing that gives the owner away stays."""

    format: str
    input_bytes: int
    output_bytes: int
    removed: Removed
    kept: Optional[Kept] = None
    _json: str = field(default="{}", repr=False, compare=False)
    not_removed: Tuple[str, ...] = ()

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
                   text, tuple(d.get("not_removed", ())))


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


class Finding(TypedDict):
    """One thing an image gives away."""

    category: str  # "location", "device", "people", "time", "software", "hidden picture" or "text"
    key: str  # a stable name for programs: "gps-position", "body-serial", "thumbnail", ...
    title: str  # a short plain title: "GPS position", "Camera serial number", ...
    values: List[str]  # the values as the file holds them, each cut to 256 bytes
    container: str  # where it was found: "EXIF", "XMP", "IPTC", "comment", "C2PA", ...
    removed_by: str  # which cleaning takes it out: "default", "thorough" or "nothing"


class Findings(TypedDict):
    """What findings() returns: a plain dict, typed."""

    format: str  # the format's name, one of FORMATS
    findings: List[Finding]  # most sensitive first
    notes: List[str]  # what could not be read (a damaged directory, a file cut short)


@dataclass(frozen=True)
class FormatInfo:
    """A format the library cleans: its name (a report's `format`), the usual
    file name extensions (lower case, without the dot) and media types."""

    name: str
    extensions: Tuple[str, ...]
    media_types: Tuple[str, ...]


FORMATS: Tuple[FormatInfo, ...] = tuple(
    FormatInfo(f["name"], tuple(f["extensions"]), tuple(f["media_types"]))
    for f in json.loads(_ffi.string(_lib.quorlix_formats()).decode()))
# Every extension of FORMATS: files to hand to quorlix when picking by name
# (the library itself recognises formats by content).
EXTENSIONS: Tuple[str, ...] = tuple(e for f in FORMATS for e in f.extensions)


# ---- calls --------------------------------------------------------------------

def _options(keep_orientation: bool = False, keep_icc: bool = False, thorough: bool = False,
             timeout: Optional[float] = None) -> Any:
    o = _ffi.new("quorlix_options*")
    o.size = _ffi.sizeof("quorlix_options")
    o.keep_orientation = bool(keep_orientation)
    o.keep_icc = bool(keep_icc)
    o.thorough = bool(thorough)
    if timeout is not None:
        # NaN, zero and negative numbers are refused; infinity is no limit.
        if not timeout > 0:
            raise ValueError("timeout must be a positive number of seconds")
        if not math.isinf(timeout):
            o.timeout_ms = min(max(1, math.ceil(timeout * 1000)), 0xFFFFFFFF)
    return o


def _input(data: Buffer) -> Any:
    if isinstance(data, str):
        raise TypeError("quorlix needs bytes-like image data, not str")
    return _ffi.from_buffer("uint8_t[]", data)


def _result(handle: Any, bytes_paths: bool = False) -> Tuple[bytes, str]:
    """The bytes and JSON of a handle, which it frees; raises on failure."""
    try:
        code = _lib.quorlix_result_code(handle)
        if code != _lib.QUORLIX_OK:
            _raise(code, _ffi.string(_lib.quorlix_result_message(handle)).decode("utf-8", "replace"), handle,
                   bytes_paths)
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
    always has room for a photo, a movie or a recording (a document, written
    anew, may need a little more); a buffer that is too small raises
    ValueError naming the size needed. After any failure the buffer's contents are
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


def findings(data: Buffer, *, timeout: Optional[float] = None) -> Findings:
    """Says what an image gives away, in plain words, without cleaning it.

    Returns the console program's `-info -findings -json` object as a dict
    (typed as Findings): "format"; "findings", most sensitive first, each a
    Finding with "category" (location, device, people, time, software,
    hidden picture, text), "key", "title", "values", "container" and
    "removed_by" ("default": clean() removes it; "thorough": only
    clean(..., thorough=True) does; "nothing"); and "notes" on what could
    not be read. Raises as info() does.

        for f in quorlix.findings(data)["findings"]:
            print(f["title"], ", ".join(f["values"]))
    """
    options = _options(timeout=timeout)
    buf = _input(data)
    _, text = _result(_lib.quorlix_findings(buf, len(buf), options))
    found: Findings = json.loads(text)
    return found


def _path(p: PathLike) -> bytes:
    """A path as the C interface takes it; a NUL inside it is refused as
    Python's own file functions refuse it, never cut off."""
    encoded = os.fsencode(os.fspath(p))
    if b"\0" in encoded:
        raise ValueError("embedded null byte")
    return encoded


def clean_file(src: PathLike, dst: PathLike, *, keep_orientation: bool = False, keep_icc: bool = False,
               thorough: bool = False, timeout: Optional[float] = None) -> Report:
    """Cleans the file `src` into `dst` as the console program does: written
    atomically (a temporary file renamed into place) and synced, then read
    back and checked. A refused input leaves `dst` as it was. A file the
    operating system refuses raises its OSError subclass (see FileError)."""
    options = _options(keep_orientation, keep_icc, thorough, timeout)
    source = _path(src)
    target = _path(dst)
    given_bytes = isinstance(os.fspath(src), bytes)
    _, text = _result(_lib.quorlix_clean_file(source, target, options), given_bytes)
    return Report._from_json(text)
