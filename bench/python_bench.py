#!/usr/bin/env python3
"""The Python package measured against the library, side by side in one run.

  per-call overhead  quorlix.clean on a small JPEG against the C++ Clean and
                     the C quorlix_clean on the same bytes (quorlix_bench's
                     BM_CleanGiven and BM_CleanGivenC)
  threads            the same total work on one thread and on two: the call
                     releases the GIL, so two threads take about half the
                     time where two cores are free

  venv/bin/python bench/python_bench.py [build/release/bench/quorlix_bench]

Run with the package installed (scripts/test.sh builds such a venv).
"""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

import quorlix


def segment(code, payload):
    return bytes([0xFF, code]) + (len(payload) + 2).to_bytes(2, "big") + payload


def jpeg(scan):
    """EXIF, XMP and a comment in front of an 8x8 picture's tables and
    `scan` bytes of entropy-coded data."""
    tiff = b"MM\x00\x2a\x00\x00\x00\x08\x00\x01" + bytes.fromhex("011200030000000100060000") + b"\x00" * 4
    return (b"\xFF\xD8" + segment(0xE1, b"Exif\x00\x00" + tiff)
            + segment(0xE1, b"http://ns.adobe.com/xap/1.0/\x00" + b"<x:xmpmeta/>" * 20)
            + segment(0xFE, b"Shot at home") + segment(0xDB, b"\x00" + b"\x01" * 64)
            + segment(0xC0, bytes([8, 0, 8, 0, 8, 1, 1, 0x11, 0])) + segment(0xC4, b"\x00\x01" + b"\x00" * 16)
            + segment(0xDA, bytes([1, 1, 0, 0, 0x3F, 0])) + scan + b"\xFF\xD9")


def per_call_ns(data, seconds=1.0):
    best = float("inf")
    for _ in range(5):
        n, start = 0, time.process_time()
        while time.process_time() - start < seconds / 5:
            for _ in range(200):
                quorlix.clean(data)
            n += 200
        best = min(best, (time.process_time() - start) / n * 1e9)
    return best


def library_ns(bench, path):
    done = subprocess.run([bench, "--benchmark_filter=BM_CleanGiven", "--benchmark_format=json",
                           "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"],
                          env=dict(os.environ, QUORLIX_BENCH_INPUT=path), capture_output=True, check=True)
    rows = json.loads(done.stdout)["benchmarks"]
    return {r["run_name"]: r["cpu_time"] for r in rows if r.get("aggregate_name") == "median"}


def threads_seconds(data, calls, threads):
    per = calls // threads

    def work():
        for _ in range(per):
            quorlix.clean(data)

    workers = [threading.Thread(target=work) for _ in range(threads)]
    start = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return time.perf_counter() - start


def main():
    bench = sys.argv[1] if len(sys.argv) > 1 else "build/release/bench/quorlix_bench"
    small = jpeg(b"\x12\x34" * 100)
    with tempfile.NamedTemporaryFile(suffix=".jpg") as f:
        f.write(small)
        f.flush()
        python = per_call_ns(small)
        lib = library_ns(bench, f.name)
    cxx, c = lib["BM_CleanGiven"], lib["BM_CleanGivenC"]
    print(f"small JPEG ({len(small)} bytes): quorlix.clean {python:.0f} ns, C++ Clean {cxx:.0f} ns, "
          f"C quorlix_clean {c:.0f} ns; Python / C++ = {python / cxx:.2f}")

    scan = os.urandom(8 << 20).replace(b"\xFF", b"\xFF\x00")
    big = jpeg(scan)
    threads_seconds(big, 4, 1)  # warm up
    one = min(threads_seconds(big, 16, 1) for _ in range(3))
    two = min(threads_seconds(big, 16, 2) for _ in range(3))
    print(f"16 cleanings of an {len(big) >> 20} MiB JPEG: one thread {one:.3f} s, two threads {two:.3f} s; "
          f"speed-up {one / two:.2f} (2.0 is perfect on two free cores)")


if __name__ == "__main__":
    main()
