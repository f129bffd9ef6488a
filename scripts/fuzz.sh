#!/usr/bin/env bash
# Fuzzes every target for a while with libFuzzer (clang, ASan+UBSan).
#   scripts/fuzz.sh [seconds-per-target]      default 60
# Seeds: the sample images, the shared corpus of real files when present, and
# the regression inputs. A crash is saved under fuzz/regressions/<target>/,
# where the ordinary test suite replays it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

bash scripts/deps.sh build test
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

seeds=build/fuzz-seeds
rm -rf "$seeds" && mkdir -p "$seeds"
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORLIX_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo --target quorlix_samples >/dev/null
build/demo/quorlix_samples "$seeds"
[[ -d ../shared/corpus ]] && find ../shared/corpus -type f ! -name '*.md' -size -2M -exec cp {} "$seeds/" \;

for target in clean info metadata c2pa heif gif; do
  work=build/fuzz-work/$target
  mkdir -p "$work"
  echo "==> fuzz_$target for ${seconds}s"
  build/fuzz/fuzz/fuzz_$target "$work" "$seeds" "fuzz/regressions/$target" \
    -dict=fuzz/quorlix.dict -max_total_time="$seconds" -max_len=262144 -rss_limit_mb=4096 \
    -artifact_prefix="fuzz/regressions/$target/" -print_final_stats=1 2>&1 | tail -n 12
done
