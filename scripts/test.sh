#!/usr/bin/env bash
# Runs every test: unit tests in a g++ release build and in a clang
# AddressSanitizer/UndefinedBehaviorSanitizer build (which also replays the
# fuzz regression inputs), then the integration stage with real image tools.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh build test integration
bash scripts/deps.sh package

jobs=$(nproc)
for preset in release asan; do
  echo "==> $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

# The Debian packages, built, installed and used (the install needs root).
echo "==> package"
bash scripts/package.sh
bash tests/package/deb_test.sh build/package

if [[ -x tests/integration/run.sh ]]; then
  echo "==> integration"
  tests/integration/run.sh build/release/quorlix
fi
