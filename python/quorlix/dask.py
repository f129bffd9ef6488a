"""Cleaning many files on a Dask cluster.

    import quorlix.dask
    rows = quorlix.dask.clean_bag(paths, "s3://uploads/", "s3://public/")
    rows.map(json.dumps).to_textfiles("manifest/*.jsonl")

Workers read each input through fsspec (local paths, and s3://, gs://, ...
where those file systems are installed), clean it, and write the output
whole: on a local file system into a temporary file beside it that is then
renamed into place, on an object store in one PUT. Each input gives one
manifest row; a refused or unreadable file is a row, never a failed task, so
one bad file cannot stop a job. A rerun skips inputs whose output exists.
An input whose place relative to src_root leaves it (through "..") is
refused, so that no output lands outside dst_root.
"""
from __future__ import annotations

import hashlib
import os
import posixpath
from typing import Any, Dict, Iterable, Optional, Union

import quorlix

__all__ = ["clean_bag", "clean_one", "OUTCOMES", "ROW_KEYS"]

# cleaned: metadata was removed; clean: the input carried none and is copied
# as it is; skipped: the output already exists; refused: quorlix refused the
# input (see error_kind), or its path leaves src_root (error_kind "path");
# io_error: reading or writing failed.
OUTCOMES = ("cleaned", "clean", "skipped", "refused", "io_error")

ROW_KEYS = ("path", "output", "outcome", "format", "input_bytes", "output_bytes", "sha256", "removed",
            "error_kind", "error")

# The name an output is written under before it is renamed into place. It is
# fixed for each output, so a task run again after its worker died writes over
# the leftover of the first try and renames it away.
TEMPORARY_PREFIX = ".quorlix-part-"


def _join(root: str, relative: str) -> str:
    if not root:
        return relative
    return root.rstrip("/") + "/" + relative.lstrip("/")


class _OutsideRoot(ValueError):
    pass


def _inside(relative: str) -> str:
    """`relative` with its "." and ".." segments resolved; refused when it
    climbs out of the folder it is relative to."""
    normal = posixpath.normpath(relative.lstrip("/"))
    if normal == ".." or normal.startswith("../") or normal in (".", ""):
        raise _OutsideRoot(f"{relative!r} leaves the source root")
    return normal


def _locate(path: str, src_root: str) -> "tuple[str, str]":
    """The input's full path or URL and its place relative to src_root,
    normalised; raises _OutsideRoot for a place outside it."""
    prefix = src_root.rstrip("/") + "/" if src_root else ""
    if prefix and path.startswith(prefix):
        relative = _inside(path[len(prefix):])
        return _join(src_root, relative), relative
    if prefix:
        relative = _inside(path)
        return _join(src_root, relative), relative
    return path, _inside(posixpath.basename(path))


def _is_local(fs: Any) -> bool:
    protocol = fs.protocol if isinstance(fs.protocol, (tuple, list)) else (fs.protocol,)
    return "file" in protocol or "local" in protocol


def _write_local(path: str, data: bytes) -> None:
    folder, name = os.path.split(path)
    os.makedirs(folder or ".", exist_ok=True)
    temp = os.path.join(folder, TEMPORARY_PREFIX + name)
    # Created afresh and never through a link: whatever is at the temporary
    # name (a dead worker's leftover, or a link planted there) is unlinked
    # first, and a file that appears again meanwhile fails the write.
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    try:
        fd = os.open(temp, flags, 0o644)
    except FileExistsError:
        os.unlink(temp)
        fd = os.open(temp, flags, 0o644)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    except BaseException:
        os.close(fd)
        os.unlink(temp)
        raise
    os.close(fd)
    os.replace(temp, path)


def clean_one(path: str, src_root: str, dst_root: str, *, storage_options: Optional[Dict[str, Any]] = None,
              skip_existing: bool = True, **options: Any) -> Dict[str, Any]:
    """Cleans one input and returns its manifest row (keys: ROW_KEYS)."""
    import fsspec

    row: Dict[str, Any] = dict.fromkeys(ROW_KEYS)
    row["path"] = path
    try:
        src, relative = _locate(path, src_root)
    except _OutsideRoot as e:
        row.update(outcome="refused", error_kind="path", error=str(e))
        return row
    dst = _join(dst_root, relative)
    row["output"] = dst
    storage_options = storage_options or {}
    try:
        fs_out, out_path = fsspec.core.url_to_fs(dst, **storage_options)
        if skip_existing and fs_out.exists(out_path):
            row["outcome"] = "skipped"
            return row
        fs_in, in_path = fsspec.core.url_to_fs(src, **storage_options)
        data = fs_in.cat_file(in_path)
    except Exception as e:  # any file system's failure is a row
        row.update(outcome="io_error", error_kind=type(e).__name__, error=str(e))
        return row
    row["input_bytes"] = len(data)
    try:
        cleaned, report = quorlix.clean_with_report(data, **options)
    except quorlix.Error as e:
        row.update(outcome="refused", error_kind=e.kind, error=e.message)
        return row
    except MemoryError as e:
        row.update(outcome="refused", error_kind="other", error=str(e) or "out of memory")
        return row
    row.update(format=report.format, output_bytes=len(cleaned), sha256=hashlib.sha256(cleaned).hexdigest(),
               removed=report.as_dict()["removed"], outcome="clean" if cleaned == data else "cleaned")
    try:
        if _is_local(fs_out):
            _write_local(out_path, cleaned)
        else:
            fs_out.pipe_file(out_path, cleaned)  # one PUT: the object appears whole or not at all
    except Exception as e:
        row.update(outcome="io_error", output_bytes=None, sha256=None, error_kind=type(e).__name__, error=str(e))
    return row


def clean_bag(paths_or_urls: Union[Iterable[str], Any], src_root: str, dst_root: str, *,
              storage_options: Optional[Dict[str, Any]] = None, skip_existing: bool = True,
              npartitions: Optional[int] = None, **options: Any) -> Any:
    """A dask.bag.Bag of manifest rows, one per input, cleaning as it is
    computed. `paths_or_urls` are paths or URLs under `src_root` (or relative
    to it), as a list or as a Bag; each output goes to the same relative place
    under `dst_root`. `options` are those of quorlix.clean (keep_orientation,
    keep_icc, thorough, timeout)."""
    import dask.bag as db

    if isinstance(paths_or_urls, db.Bag):
        bag = paths_or_urls
    else:
        items = [os.fspath(p) for p in paths_or_urls]
        if npartitions is None:
            npartitions = max(1, min(len(items) // 50, 1000))
        bag = db.from_sequence(items, npartitions=npartitions)
    return bag.map(clean_one, src_root, dst_root, storage_options=storage_options, skip_existing=skip_existing,
                   **options)
