#!/usr/bin/env bash
# Fuzzes every target for a while with libFuzzer (clang, ASan+UBSan).
#   scripts/fuzz.sh [seconds-per-target] [target...]   default 60 s, every target
# Seeds: the sample images, the shared corpus of real files when present, a few
# command lines for the console program, and the regression inputs. A crash,
# a hang (10 s for one input) or a broken property is saved under
# fuzz/regressions/<target>/, where the ordinary test suite replays it from
# then on, and the script fails once every target has had its turn.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

bash scripts/deps.sh build test
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

# Absolute paths: the console program's target works in a folder of its own.
root=$(pwd)
seeds=$root/build/fuzz-seeds
rm -rf "$seeds" && mkdir -p "$seeds/images" "$seeds/cli"
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORLIX_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo --target quorlix_samples >/dev/null
build/demo/quorlix_samples "$seeds/images"
[[ -d ../shared/corpus ]] && find ../shared/corpus -type f ! -name '*.md' -size -2M -exec cp {} "$seeds/images/" \;
# Office documents, led by the byte that has the target take them whole.
mkdir -p "$seeds/office"
for doc in ../shared/corpus-docs/*.docx ../shared/corpus-docs/*.xlsx ../shared/corpus-docs/*.pptx \
           ../shared/corpus-docs/*.odt ../shared/corpus-docs/*.ods; do
  [[ -f $doc ]] && { printf '\0'; cat "$doc"; } > "$seeds/office/${doc##*/}"
done
# The PDF target's seeds: the real PDFs of the document corpus and the
# regression inputs (hand-written hostile files).
mkdir -p "$seeds/pdf"
[[ -d ../shared/corpus-docs ]] && find ../shared/corpus-docs -type f -name '*.pdf' -exec cp {} "$seeds/pdf/" \;
# Command lines: arguments separated by zero bytes.
n=0
for line in '-info\0in.jpg' '-info\0-v\0-json\0in.jpg' 'in.jpg\0out.jpg' '-json\0in.jpg\0out.jpg' \
            '--json=false\0--\0in.jpg\0o' '-version' '-h' '-i=1\0in.jpg\0extra'; do
  printf -- "$line" > "$seeds/cli/$((n++))"
done

if [[ $# -gt 0 ]]; then
  targets=("$@")
else
  targets=()
  for exe in build/fuzz/fuzz/fuzz_*; do targets+=("${exe##*/fuzz_}"); done
fi
failed=()
for target in "${targets[@]}"; do
  work=$root/build/fuzz-work/$target
  mkdir -p "$work" "$root/fuzz/regressions/$target"
  seed_dir=$seeds/images
  [[ $target == cli ]] && seed_dir=$seeds/cli
  [[ $target == office ]] && seed_dir=$seeds/office
  [[ $target == pdf ]] && seed_dir=$seeds/pdf
  echo "==> fuzz_$target for ${seconds}s"
  log=$root/build/fuzz-work/$target.log
  touch "$root/build/fuzz-work/.start"
  if "$root/build/fuzz/fuzz/fuzz_$target" "$work" "$seed_dir" "$root/fuzz/regressions/$target" \
    -dict="$root/fuzz/quorlix.dict" -max_total_time="$seconds" -timeout=10 -max_len=262144 -rss_limit_mb=4096 \
    -artifact_prefix="$root/fuzz/regressions/$target/" -print_final_stats=1 >"$log" 2>&1; then
    tail -n 6 "$log"
  else
    failed+=("$target")
    # Enough to reproduce the finding from this output alone: what broke,
    # where, and the input itself.
    grep -E "^fuzz_|ERROR|SUMMARY|^ *#[0-9]+ |runtime error|Assertion|terminate" "$log" | head -n 40 || true
    find "$root/fuzz/regressions/$target" -type f -newer "$root/build/fuzz-work/.start" -size -64k |
      while read -r found; do
        echo "--- ${found#"$root"/}, base64:"
        base64 "$found"
      done
  fi
done
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz.sh: findings in: ${failed[*]} (inputs saved under fuzz/regressions/)" >&2
  exit 1
fi
