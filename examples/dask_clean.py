#!/usr/bin/env python3
"""Cleans a tree of photos and movies on a Dask cluster and writes a JSON Lines manifest.

  python3 examples/dask_clean.py SRC DST MANIFEST_DIR [SCHEDULER]

SRC and DST may be local folders or URLs that fsspec reaches (s3://bucket/in,
gs://...); without SCHEDULER a local cluster of two worker processes runs
the job. A second run skips every output already written.
"""
import json
import sys

import fsspec
from dask.distributed import Client, LocalCluster

import quorlix
import quorlix.dask

# Every file name ending of every format quorlix cleans (photos and movies).
EXTENSIONS = set(quorlix.EXTENSIONS)


def main():
    src, dst, manifest = sys.argv[1:4]
    cluster = None if len(sys.argv) > 4 else LocalCluster(n_workers=2, threads_per_worker=1)
    client = Client(sys.argv[4] if cluster is None else cluster)
    fs, root = fsspec.core.url_to_fs(src)
    paths = [p for p in fs.find(root) if p.rsplit(".", 1)[-1].lower() in EXTENSIONS]
    # find() gives paths without the protocol; they are relative to root.
    relative = [p[len(root.rstrip("/")) + 1:] for p in paths]
    rows = quorlix.dask.clean_bag(relative, src, dst)
    rows.map(json.dumps).to_textfiles(manifest.rstrip("/") + "/part-*.jsonl")
    client.close()
    if cluster is not None:
        cluster.close()


if __name__ == "__main__":
    main()
