#!/usr/bin/python3
"""Runs two builds of the console program over the same files and says where
they differ: standard output, standard error, exit code and the cleaned bytes
of every mode (clean, each option, -info, -info -v, -info -json, -info
-findings, -check). A change meant to move code without changing behaviour
must show no difference.

    tests/compare_outputs.py OLD_BINARY NEW_BINARY [FILE_OR_FOLDER ...]

Without files it takes the shared corpora beside the checkout (when present),
the generated samples, the fuzz regression inputs and the fuzz seeds the
integration stages leave in build/ (when present). Exit 0 when every run
matched, 1 otherwise.
"""
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

MODES = [
    ["-info"],
    ["-info", "-v"],
    ["-info", "-json"],
    ["-info", "-findings"],
    ["-info", "-findings", "-json"],
    ["-check"],
    ["-check", "-json"],
    [],
    ["-json"],
    ["-thorough"],
    ["-keep", "orientation,icc"],
    ["-keep", "orientation", "-thorough"],
]
CLEANING = lambda mode: not mode or mode[0] not in ("-info", "-check")


def default_inputs():
    places = [ROOT.parent / "shared" / "corpus", ROOT.parent / "shared" / "corpus-docs",
              ROOT / "fuzz" / "regressions"]
    samples = ROOT / "build" / "compare-samples"
    generator = ROOT / "build" / "release" / "quorlix_samples"
    if generator.exists():
        samples.mkdir(parents=True, exist_ok=True)
        subprocess.run([str(generator), str(samples)], check=True, stdout=subprocess.DEVNULL)
        places.append(samples)
    return [p for p in places if p.exists()]


def files_under(paths):
    for p in paths:
        p = Path(p)
        if p.is_dir():
            for f in sorted(p.rglob("*")):
                if f.is_file() and f.name != "README.md":
                    yield f
        elif p.is_file():
            yield p


def run(binary, mode, input_file, work):
    """One run; the cleaned bytes stand in for the output operand."""
    out = Path(work) / ("out" + input_file.suffix)
    if out.exists():
        out.unlink()
    args = [binary] + mode + [str(input_file)] + ([str(out)] if CLEANING(mode) else [])
    p = subprocess.run(args, capture_output=True, timeout=120)
    stdout = p.stdout.replace(str(out).encode(), b"OUTPUT")
    stderr = p.stderr.replace(str(out).encode(), b"OUTPUT")
    data = out.read_bytes() if out.exists() else None
    # Batch summaries say how long they took.
    stdout, stderr = (re.sub(rb'; \d+(\.\d+)? s\b', b'; T s', re.sub(rb'"milliseconds":\d+', b'"milliseconds":T', s))
                      for s in (stdout, stderr))
    return p.returncode, stdout, stderr, data


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    old, new = sys.argv[1], sys.argv[2]
    inputs = list(files_under(sys.argv[3:] or default_inputs()))
    differ = 0
    runs = 0
    with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b:
        for f in inputs:
            for mode in MODES:
                runs += 1
                before = run(old, mode, f, a)
                after = run(new, mode, f, b)
                if before != after:
                    differ += 1
                    parts = [name for name, x, y in zip(("exit code", "stdout", "stderr", "output"), before, after)
                             if x != y]
                    print(f"differs: {' '.join(mode) or '(clean)'} {f}: {', '.join(parts)}")
    print(f"{len(inputs)} files, {runs} runs, {differ} differ")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
