#!/usr/bin/env bash
# Runs every test: unit tests in a g++ release build and in a clang
# AddressSanitizer/UndefinedBehaviorSanitizer build (which also replays the
# fuzz regression inputs), the threaded tests under ThreadSanitizer, the
# Python package installed into a fresh venv and its tests, the integration
# stage with real image tools, the WebAssembly build with its Node and Chromium
# tests (scripts/wasm.sh), then each fuzz target for a bounded time
# (QUORLIX_FUZZ_SECONDS, 30 by default).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh build test integration
bash scripts/deps.sh package
bash scripts/deps.sh python

jobs=$(nproc)
for preset in release asan tsan; do
  echo "==> $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

# The Python package, installed offline into a fresh venv as a user would
# (Debian's interpreter, Debian's cffi), over the release build's library.
echo "==> python"
rm -rf build/python-venv
/usr/bin/python3 -m venv --system-site-packages build/python-venv
QUORLIX_LIBRARY_DIR="$PWD/build/release" \
  build/python-venv/bin/pip install -q --no-build-isolation --no-index ./python
QUORLIX_BINARY="$PWD/build/release/quorlix" \
  build/python-venv/bin/python -m pytest -q -p no:cacheprovider python/tests

# The Debian packages, built, installed and used (the install needs root).
echo "==> package"
bash scripts/package.sh
bash tests/package/deb_test.sh build/package

if [[ -x tests/integration/run.sh ]]; then
  echo "==> integration"
  tests/integration/run.sh build/release/quorlix
fi

# The WebAssembly module, the npm package and the page, compared with the
# release build's program.
QUORLIX_BINARY=$PWD/build/release/quorlix bash scripts/wasm.sh test

echo "==> fuzzing"
bash scripts/fuzz.sh "${QUORLIX_FUZZ_SECONDS:-30}"
