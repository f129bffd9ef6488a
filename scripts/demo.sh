#!/usr/bin/env bash
# Builds the tool, writes sample photos and documents that carry metadata,
# and shows what they give away and what inspection reports before and after
# cleaning them.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "=== Installing what the build needs (Debian packages, only those missing)"
bash scripts/deps.sh build
echo "=== Building quorlix into build/demo (a release build: the first one takes a few minutes)"
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORLIX_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo --target quorlix_tool quorlix_samples >/dev/null
quorlix=build/demo/quorlix
echo "=== Built: $PWD/$quorlix"
echo

samples=build/samples
rm -rf "$samples" && mkdir -p "$samples"
build/demo/quorlix_samples "$samples"
for input in "$samples"/sample.*; do
  name=$(basename "$input")
  output="$samples/clean-$name"
  echo "=== $name: what it gives away (quorlix -info -findings $input)"
  "$quorlix" -info -findings "$input"
  echo "=== $name: what it carries (quorlix -info -v $input)"
  "$quorlix" -info -v "$input"
  echo "=== $name: cleaning into $output (quorlix $input $output)"
  "$quorlix" "$input" "$output"
  echo "=== clean-$name: what is left (quorlix -info -findings $output)"
  "$quorlix" -info -findings "$output"
  echo
done
echo "The program is $PWD/$quorlix: run it without arguments for its help."
echo "Clean a folder in place with: $quorlix -inplace -r FOLDER"
