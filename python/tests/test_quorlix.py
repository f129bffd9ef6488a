import dataclasses
import errno
import json
import os
import pickle
import pathlib
import subprocess

import pytest

import quorlix
from conftest import corpus_documents, corpus_files
from images import jpeg, jpeg_manifest_behind_comments, png


def test_installed_module_is_used():
    # The tests run against the installed package, not the source folder.
    assert "site-packages" in quorlix.__file__ or "dist-packages" in quorlix.__file__
    assert quorlix._native.__file__.endswith(".abi3.so")


def run_console(program, *args):
    return subprocess.run([program, *map(str, args)], capture_output=True)


@pytest.mark.parametrize("path", corpus_files(), ids=lambda p: p.name)
def test_clean_equals_the_console_program_on_the_corpus(path, console, tmp_path):
    data = path.read_bytes()
    out = tmp_path / "out"
    done = run_console(console, "-json", path, out)
    if done.returncode != 0:
        with pytest.raises(quorlix.Error) as refused:
            quorlix.clean(data)
        assert json.loads(done.stdout)["error"] == refused.value.message
        return
    cleaned, report = quorlix.clean_with_report(data)
    assert cleaned == out.read_bytes()
    assert report.as_dict() == json.loads(done.stdout)


@pytest.mark.parametrize("path", corpus_documents(), ids=lambda p: p.name)
def test_documents_and_recordings_clean_and_read_as_the_console_program_does(path, console, tmp_path):
    data = path.read_bytes()
    out = tmp_path / ("out" + path.suffix)
    done = run_console(console, "-json", path, out)
    assert done.returncode == 0, done.stderr
    cleaned, report = quorlix.clean_with_report(data)
    assert cleaned == out.read_bytes()
    assert report.as_dict() == json.loads(done.stdout)
    assert report.format in [f.name for f in quorlix.FORMATS]
    read = run_console(console, "-info", "-findings", "-json", path)
    assert quorlix.findings(data) == json.loads(read.stdout)
    # What cleaning leaves gives nothing away that cleaning removes.
    assert all(f["removed_by"] != "default" for f in quorlix.findings(cleaned)["findings"])


def test_buffer_types_give_the_same_bytes():
    data = jpeg(comment="taken at home", exif=True)
    want = quorlix.clean(data)
    assert want == jpeg()
    padded = b"--" + data + b"--"
    for given in (bytearray(data), memoryview(data), memoryview(padded)[2:-2], memoryview(bytearray(data))):
        assert quorlix.clean(given) == want
    with pytest.raises(TypeError):
        quorlix.clean("not bytes")
    with pytest.raises((TypeError, ValueError, BufferError)):
        quorlix.clean(memoryview(padded)[::2])


@pytest.mark.parametrize("data, cls, kind", [
    (b"", quorlix.MalformedImageError, "malformed"),
    (b"hello, world", quorlix.UnsupportedImageError, "unsupported"),
    (jpeg()[:3], quorlix.MalformedImageError, "malformed"),
    (png()[:20], quorlix.MalformedImageError, "malformed"),
    (png(text="x") + b"trailing", quorlix.MalformedImageError, "malformed"),
    (jpeg_manifest_behind_comments(), quorlix.MetadataRemainsError, "metadata_remains"),
], ids=["empty", "text", "jpeg-cut", "png-cut", "png-trailing", "c2pa-behind-window"])
def test_broken_inputs_raise_their_class(data, cls, kind):
    with pytest.raises(cls) as raised:
        quorlix.clean(data)
    assert raised.value.kind == kind
    assert isinstance(raised.value, quorlix.Error)
    assert isinstance(raised.value, ValueError) == (kind in ("malformed", "unsupported"))
    assert str(raised.value) == raised.value.message != ""
    with pytest.raises(cls):
        quorlix.clean_into(data, bytearray(len(data) + 64))


def test_report_and_options():
    data = jpeg(comment="c", exif=True)
    cleaned, report = quorlix.clean_with_report(data)
    assert report.format == "jpeg"
    assert (report.input_bytes, report.output_bytes) == (len(data), len(cleaned))
    assert report.removed == quorlix.Removed(exif=True, comments=True)
    assert report.kept is None
    with pytest.raises(dataclasses.FrozenInstanceError):
        report.format = "png"

    kept, report = quorlix.clean_with_report(data, keep_orientation=True)
    assert report.kept == quorlix.Kept(keep_orientation=True, keep_icc=False, thorough=False, orientation=6, icc=False)
    assert len(kept) > len(cleaned)
    _, report = quorlix.clean_with_report(data, thorough=True)
    assert report.kept.thorough and report.kept.also_removed == ()
    with pytest.raises(ValueError):
        quorlix.clean(data, timeout=0)
    assert quorlix.clean(data, timeout=30) == cleaned


def test_info(console, tmp_path):
    data = png(text="Shot at home")
    path = tmp_path / "in.png"
    path.write_bytes(data)
    quick = quorlix.info(data)
    assert quick.format == "png" and quick.png_chunks == 1 and not quick.has_exif
    assert quick.as_dict() == json.loads(run_console(console, "-info", "-json", path).stdout)
    detailed = quorlix.info(jpeg(exif=True), verbose=True)
    assert detailed.has_exif and detailed.exif_data is not None
    jpath = tmp_path / "in.jpg"
    jpath.write_bytes(jpeg(exif=True))
    assert detailed.as_dict() == json.loads(run_console(console, "-info", "-v", "-json", jpath).stdout)


def test_findings_equal_the_console_program(console, tmp_path):
    data = png(text="Shot at home")
    path = tmp_path / "in.png"
    path.write_bytes(data)
    found = quorlix.findings(data)
    assert found == json.loads(run_console(console, "-info", "-findings", "-json", path).stdout)
    assert any(f["category"] == "text" for f in found["findings"])
    with pytest.raises(quorlix.UnsupportedImageError):
        quorlix.findings(b"GIF")


def test_clean_into_reuses_a_buffer():
    buffer = bytearray(quorlix.clean_bound(1000, keep_orientation=True))
    assert len(buffer) == 1064
    for data in (jpeg(comment="a"), png(text="b"), jpeg(exif=True)):
        n = quorlix.clean_into(data, buffer)
        assert bytes(buffer[:n]) == quorlix.clean(data)
    data = jpeg(comment="a")
    with pytest.raises(ValueError, match=f"{len(jpeg())} bytes needed"):
        quorlix.clean_into(data, bytearray(10))
    with pytest.raises((TypeError, BufferError)):
        quorlix.clean_into(data, bytes(100))


def test_clean_file_writes_atomically(tmp_path):
    src = tmp_path / "in.jpg"
    src.write_bytes(jpeg(comment="secret"))
    dst = tmp_path / "out" / "clean.jpg"
    dst.parent.mkdir()
    report = quorlix.clean_file(src, dst)
    assert dst.read_bytes() == jpeg()
    assert report.removed.comments
    assert quorlix.clean_file(str(src), os.fsencode(dst)).output_bytes == len(jpeg())

    # A refused input leaves the output as it was and nothing beside it.
    bad = tmp_path / "bad.jpg"
    bad.write_bytes(b"\xFF\xD8\xFF")
    dst.write_bytes(b"earlier")
    with pytest.raises(quorlix.MalformedImageError):
        quorlix.clean_file(bad, dst)
    assert dst.read_bytes() == b"earlier"
    assert sorted(p.name for p in dst.parent.iterdir()) == ["clean.jpg"]
    with pytest.raises(quorlix.Error) as missing:
        quorlix.clean_file(tmp_path / "gone.jpg", dst)
    assert missing.value.kind == "other" and "gone.jpg" in missing.value.message
    # An output folder that does not exist is named by the output asked for.
    unmade = tmp_path / "no folder" / "out.jpg"
    with pytest.raises(quorlix.Error) as nowhere:
        quorlix.clean_file(src, unmade)
    assert nowhere.value.message == f"open {unmade}: No such file or directory"


@pytest.mark.parametrize("src, dst", [
    ("in.jpg\0.txt", "out.jpg"),
    ("in.jpg", "out.jpg\0.txt"),
    (b"in.jpg", b"out.jpg\0.txt"),
    (pathlib.Path("in.jpg"), pathlib.Path("out.jpg\0.txt")),
], ids=["src-str", "dst-str", "dst-bytes", "dst-path"])
def test_a_path_with_a_nul_is_refused_not_cut(tmp_path, monkeypatch, src, dst):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "in.jpg").write_bytes(jpeg(comment="secret"))
    with pytest.raises(ValueError, match="null byte"):
        quorlix.clean_file(src, dst)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.jpg"]


@pytest.mark.parametrize("timeout", [float("nan"), 0, -1, float("-inf")])
def test_timeouts_that_are_no_time_are_refused(timeout):
    with pytest.raises(ValueError):
        quorlix.clean(jpeg(), timeout=timeout)


def test_an_infinite_timeout_is_no_limit(tmp_path):
    data = jpeg(comment="c")
    assert quorlix.clean(data, timeout=float("inf")) == jpeg()
    assert quorlix.info(data, timeout=float("inf")).has_comments
    src = tmp_path / "in.jpg"
    src.write_bytes(data)
    assert quorlix.clean_file(src, tmp_path / "out.jpg", timeout=float("inf")).removed.comments


def test_clean_bound_saturates():
    top = 2 ** 64 - 1
    assert quorlix.clean_bound(top) == top
    assert quorlix.clean_bound(top, keep_orientation=True) == top
    assert quorlix.clean_bound(top - 64, keep_orientation=True) == top
    assert quorlix.clean_bound(top - 65, keep_orientation=True) == top - 1


def test_file_errors_are_the_standard_os_errors(tmp_path):
    good = tmp_path / "in.jpg"
    good.write_bytes(jpeg(comment="c"))
    (tmp_path / "folder").mkdir()
    cases = [
        (tmp_path / "gone.jpg", tmp_path / "o1.jpg", FileNotFoundError, errno.ENOENT, str(tmp_path / "gone.jpg")),
        (tmp_path / "folder", tmp_path / "o2.jpg", IsADirectoryError, errno.EISDIR, str(tmp_path / "folder")),
        (good, tmp_path / "none" / "o3.jpg", FileNotFoundError, errno.ENOENT, str(tmp_path / "none")),
        (os.fsencode(tmp_path / "gone.jpg"), tmp_path / "o4.jpg", FileNotFoundError, errno.ENOENT,
         os.fsencode(tmp_path / "gone.jpg")),
    ]
    for src, dst, cls, number, filename in cases:
        with pytest.raises(cls) as raised:
            quorlix.clean_file(src, dst)
        e = raised.value
        assert (e.errno, e.strerror, e.filename) == (number, os.strerror(number), filename), src
        # Callers that caught quorlix.Error still catch it, with its message.
        assert isinstance(e, quorlix.Error) and isinstance(e, quorlix.FileError) and e.kind == "other"
        assert e.message.endswith(os.strerror(number))
        again = pickle.loads(pickle.dumps(e))
        assert type(again) is type(e) and (again.errno, again.filename) == (number, filename)
    # What is no operating system failure stays a plain quorlix.Error.
    bad = tmp_path / "bad.jpg"
    bad.write_bytes(b"\xFF\xD8\xFF")
    with pytest.raises(quorlix.MalformedImageError) as malformed:
        quorlix.clean_file(bad, tmp_path / "o5.jpg")
    assert not isinstance(malformed.value, OSError)


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_an_unreadable_file_is_a_permission_error(tmp_path):
    src = tmp_path / "in.jpg"
    src.write_bytes(jpeg())
    src.chmod(0)
    with pytest.raises(PermissionError) as raised:
        quorlix.clean_file(src, tmp_path / "out.jpg")
    assert raised.value.errno == errno.EACCES and raised.value.filename == str(src)


def test_findings_are_typed():
    found = quorlix.findings(jpeg(comment="taken at home"))
    assert set(found) == set(quorlix.Findings.__annotations__)
    assert found["findings"] and all(set(f) == set(quorlix.Finding.__annotations__) for f in found["findings"])


def test_the_format_list_names_what_reports_give(console):
    names = [f.name for f in quorlix.FORMATS]
    assert len(set(names)) == len(names)
    for name in ("jpeg", "png", "webp", "heif", "avif", "gif", "jxl", "tiff", "dng", "mp4", "mov", "3gp", "m4v"):
        assert name in names
    for data, name in ((jpeg(comment="c"), "jpeg"), (png(text="t"), "png")):
        assert quorlix.clean_with_report(data)[1].format == name
    for path in corpus_files():
        done = run_console(console, "-json", path, "/dev/null")
        if done.returncode == 0:
            assert json.loads(done.stdout)["format"] in names, path.name
    assert {"jpg", "heic", "mp4", "mov", "jxl", "tif", "dng"} <= set(quorlix.EXTENSIONS)


def test_report_says_what_stays():
    cleaned, report = quorlix.clean_with_report(jpeg(comment="c"))
    assert report.not_removed == ()
    # An iPhone movie whose track of the video's orientation stays by default.
    track = next((p for p in corpus_files() if p.name == "mdx__mov_with-gps.mov"), None)
    if track is None:
        pytest.skip("corpus movie with a metadata track not present")
    _, report = quorlix.clean_with_report(track.read_bytes())
    assert report.not_removed == tuple(report.as_dict()["not_removed"])
    assert any("(mebx)" in what for what in report.not_removed)
    _, report = quorlix.clean_with_report(track.read_bytes(), thorough=True)
    assert report.not_removed == ()
