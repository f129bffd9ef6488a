"""quorlix.dask on a LocalCluster of two worker processes."""
import json
import os
import pathlib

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
