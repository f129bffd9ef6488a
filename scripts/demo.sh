#!/usr/bin/env bash
# Builds the tool, writes sample images that carry metadata, and shows what
# inspection reports before and after cleaning them.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh build
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORLIX_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo --target quorlix_tool quorlix_samples >/dev/null

samples=build/samples
rm -rf "$samples" && mkdir -p "$samples"
build/demo/quorlix_samples "$samples"
for input in "$samples"/sample.*; do
  name=$(basename "$input")
  output="$samples/clean-$name"
  echo "=== $name: what it carries"
  build/demo/quorlix -info -v "$input"
  echo "=== $name: cleaning into $output"
  build/demo/quorlix "$input" "$output"
  echo "=== clean-$name: what is left"
  build/demo/quorlix -info "$output"
  echo
done
