#!/usr/bin/env bash
# Compares the time quorlix takes to strip metadata with peer tools doing the
# same job, on the sample images and (when present) the shared corpus.
#   bench/compare.sh [quorlix-binary]        default build/release/quorlix
# Peers: exiftool -all= (all formats), jpegtran -copy none (JPEG; re-encodes
# the entropy-coded data losslessly), webpmux -strip (WebP), ImageMagick
# -strip (re-encodes the picture; shown for scale).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/quorlix}
bash scripts/deps.sh build bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORLIX_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo --target quorlix_samples >/dev/null
build/demo/quorlix_samples "$work"
files=("$work"/sample.*)
if [[ -d ../shared/corpus ]]; then
  for f in ../shared/corpus/*nikon* ../shared/corpus/*amazon-titan* ../shared/corpus/*Animation-Lossy*; do
    [[ -f $f ]] && files+=("$f")
  done
fi

for f in "${files[@]}"; do
  name=$(basename "$f")
  ext=${name##*.}
  out="$work/out.$ext"
  cmds=(-n quorlix "$bin '$f' '$out'"
        -n exiftool "exiftool -q -all= -o '$work/exif.$ext' '$f'; rm -f '$work/exif.$ext'")
  case $ext in
    jpg|jpeg) cmds+=(-n jpegtran "jpegtran -copy none -outfile '$work/jt.jpg' '$f'") ;;
    webp) cmds+=(-n webpmux "webpmux -strip exif -o '$work/wm1.webp' '$f' 2>/dev/null || cp '$f' '$work/wm1.webp'; webpmux -strip xmp -o '$work/wm2.webp' '$work/wm1.webp' 2>/dev/null || true") ;;
  esac
  if command -v /usr/bin/convert >/dev/null; then
    cmds+=(-n imagemagick "/usr/bin/convert '$f' -strip '$work/im.$ext'")
  fi
  echo "=== $name ($(stat -c %s "$f") bytes)"
  hyperfine --warmup 2 --min-runs 10 --style basic --export-markdown "$work/$name.md" "${cmds[@]}" >/dev/null 2>&1 || true
  cat "$work/$name.md" 2>/dev/null || echo "(hyperfine failed)"
done
