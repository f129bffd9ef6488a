"""quorlix.dask on a LocalCluster of two worker processes."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

import quorlix
from images import jpeg, png

distributed = pytest.importorskip("distributed")
db = pytest.importorskip("dask.bag")
import quorlix.dask as qd  # noqa: E402


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                       silence_logs=40)
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """A few hundred small images in nested folders, some with metadata,
    some without, and some damaged; with the outcome each should have."""
    root = tmp_path_factory.mktemp("src")
    want = {}
    for i in range(300):
        folder = root / f"d{i % 7}" / f"e{i % 3}"
        folder.mkdir(parents=True, exist_ok=True)
        if i % 3 == 0:
            name, data, outcome = f"{i}.jpg", jpeg(comment=f"photo {i}", exif=i % 2 == 0), "cleaned"
        elif i % 3 == 1:
            name, data, outcome = f"{i}.png", png(text=f"shot {i}" if i % 2 else None), "cleaned" if i % 2 else "clean"
        else:
            name, data, outcome = f"{i}.jpg", jpeg(), "clean"
        (folder / name).write_bytes(data)
        want[str(folder / name)] = outcome
    for name, data in [("cut.jpg", jpeg()[:40]), ("notes.txt", b"not an image"), ("empty.png", b"")]:
        (root / name).write_bytes(data)
        want[str(root / name)] = "refused"
    return root, want


def temporaries(root):
    return [p for p in pathlib.Path(root).rglob("*") if p.name.startswith(qd.TEMPORARY_PREFIX)]


def check_outputs(src, dst, want):
    for path, outcome in want.items():
        out = pathlib.Path(dst) / os.path.relpath(path, src)
        if outcome == "refused":
            assert not out.exists()
        else:
            assert out.read_bytes() == quorlix.clean(pathlib.Path(path).read_bytes()), path
    assert temporaries(dst) == []


def test_clean_bag_then_rerun(client, tree, tmp_path):
    src, want = tree
    dst = tmp_path / "dst"
    rows = qd.clean_bag(sorted(want), str(src), str(dst)).compute()
    assert sorted(r["path"] for r in rows) == sorted(want)
    for r in rows:
        assert set(r) == set(qd.ROW_KEYS)
        assert r["outcome"] == want[r["path"]], r
        if r["outcome"] == "refused":
            assert r["error_kind"] in ("malformed", "unsupported") and r["error"]
        else:
            out = pathlib.Path(r["output"])
            assert r["output_bytes"] == out.stat().st_size
            assert r["format"] in ("jpeg", "png") and len(r["sha256"]) == 64
    check_outputs(src, dst, want)
    # Each row is one JSON line.
    assert all(json.loads(json.dumps(r)) == r for r in rows)

    again = qd.clean_bag(sorted(want), str(src), str(dst)).compute()
    assert sorted(r["path"] for r in again) == sorted(want)
    for r in again:
        assert r["outcome"] == ("refused" if want[r["path"]] == "refused" else "skipped"), r


def kill_once(marker):
    """A map step that ends its own worker process the first time it runs:
    the tasks under way there are run again elsewhere."""
    def step(path):
        try:
            fd = os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
        except FileExistsError:
            return path
        os.close(fd)
        os._exit(1)
    return step


def test_a_killed_worker_leaves_whole_outputs(client, tree, tmp_path):
    src, want = tree
    dst = tmp_path / "dst"
    # What a worker killed while writing leaves: a part-written temporary.
    first = sorted(p for p, o in want.items() if o != "refused")[0]
    stale = dst / os.path.relpath(first, src)
    stale.parent.mkdir(parents=True)
    (stale.parent / (qd.TEMPORARY_PREFIX + stale.name)).write_bytes(b"\xFF\xD8 half")

    paths = db.from_sequence(sorted(want), npartitions=12).map(kill_once(str(tmp_path / "killed")))
    rows = qd.clean_bag(paths, str(src), str(dst)).compute()
    assert (tmp_path / "killed").exists()
    assert sorted(r["path"] for r in rows) == sorted(want)
    assert {r["path"]: r["outcome"] for r in rows} == want
    check_outputs(src, dst, want)


def test_storage_errors_are_rows(client, tmp_path):
    rows = qd.clean_bag(["missing.jpg"], str(tmp_path), str(tmp_path / "out")).compute()
    assert [r["outcome"] for r in rows] == ["io_error"]
    assert rows[0]["error_kind"] == "FileNotFoundError"


@pytest.mark.parametrize("path, where", [
    ("{src}/../outside.jpg", "beside"),
    ("{src}/d/../../outside.jpg", "beside"),
    ("../outside.jpg", "beside"),
    ("d/../../../far.jpg", "far"),
    ("{src}/..", "none"),
], ids=["root-then-up", "down-then-up", "relative-up", "relative-far", "root-parent"])
def test_a_path_leaving_the_source_root_is_refused(tmp_path, path, where):
    base = tmp_path / "base"
    src, dst = base / "src", base / "dst"
    (src / "d").mkdir(parents=True)
    (base / "outside.jpg").write_bytes(jpeg(comment="outside"))
    given = path.format(src=src)
    row = qd.clean_one(given, str(src), str(dst))
    assert (row["outcome"], row["error_kind"]) == ("refused", "path"), row
    assert row["path"] == given and row["output"] is None
    # Nothing written anywhere: not beside dst, not above it.
    assert sorted(p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*")) == [
        "base", "base/outside.jpg", "base/src", "base/src/d"]


def test_a_path_that_comes_back_inside_is_cleaned_in_its_place(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    (src / "d").mkdir(parents=True)
    (src / "e.jpg").write_bytes(jpeg(comment="c"))
    row = qd.clean_one(f"{src}/d/../e.jpg", str(src), str(dst))
    assert row["outcome"] == "cleaned" and row["output"] == f"{dst}/e.jpg"
    assert (dst / "e.jpg").read_bytes() == jpeg()


def test_a_link_at_the_temporary_name_is_never_followed(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    dst.mkdir()
    (src / "a.jpg").write_bytes(jpeg(comment="c"))
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep me")
    (dst / (qd.TEMPORARY_PREFIX + "a.jpg")).symlink_to(victim)
    row = qd.clean_one(str(src / "a.jpg"), str(src), str(dst))
    assert row["outcome"] == "cleaned", row
    assert victim.read_bytes() == b"keep me"
    assert (dst / "a.jpg").read_bytes() == jpeg() and not (dst / "a.jpg").is_symlink()
    assert temporaries(dst) == []


def test_the_example_takes_every_format(client, tmp_path):
    """examples/dask_clean.py on a tree of every extension quorlix lists (the
    files hold JPEG bytes: the library goes by content, the example by name)."""
    src, dst, manifest = tmp_path / "src", tmp_path / "dst", tmp_path / "manifest"
    (src / "sub").mkdir(parents=True)
    names = [f"sub/f.{ext}" for ext in quorlix.EXTENSIONS] + ["upper.MP4", "upper.DNG"]
    for name in names:
        (src / name).write_bytes(jpeg(comment=name))
    (src / "notes.txt").write_bytes(b"not a photo")
    example = pathlib.Path(__file__).resolve().parents[2] / "examples" / "dask_clean.py"
    run = subprocess.run([sys.executable, str(example), str(src), str(dst), str(manifest), client.scheduler.address],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    rows = [json.loads(line) for part in sorted(manifest.glob("*.jsonl")) for line in part.read_text().splitlines()]
    assert sorted(r["path"] for r in rows) == sorted(names)
    assert all(r["outcome"] == "cleaned" for r in rows)
    assert not (dst / "notes.txt").exists()
