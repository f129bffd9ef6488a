#!/usr/bin/env bash
# Times a whole folder cleaned in place, side by side with exiftool doing the
# same job and with a plain copy of the folder, each on its own identical copy:
#   quorlix -inplace -r -j 2      vs  exiftool -r -overwrite_original -all=
#                                 vs  cp -r + sync
# and the peak memory of quorlix on folders of two sizes. The batch writes
# every file, starts its writeback and flushes once per barrier (see
# docs/batch-flush.md), so its time is close to the copy's.
#   bench/batch.sh [quorlix-binary]     default build/release/quorlix
# FILES (default 2000) and ROUNDS (default 3; the median is shown) change the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/release/quorlix}")
files=${FILES:-2000}
rounds=${ROUNDS:-3}
bash scripts/deps.sh bench integration
[[ -x $bin ]] || { echo "batch.sh: $bin not built (cmake --build --preset release)" >&2; exit 2; }
gnutime=/usr/bin/time
[[ -x $gnutime ]] || { echo "batch.sh: GNU time (/usr/bin/time) is needed" >&2; exit 2; }

work=$(mktemp -d "${BENCH_DIR:-$PWD/build}/batch-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# ---- the images: three pictures with real-sized content and the metadata a
# camera or an editor leaves, copied into a tree of 20 folders.
python3 - "$work/base.ppm" <<'EOF'
import random, sys
w, h = 800, 600
random.seed(7)
rows = []
for y in range(h):
    row = bytearray()
    for x in range(w):
        n = random.randint(-12, 12)
        row += bytes(((x * 255 // w + n) % 256, (y * 255 // h + n) % 256, ((x + y) * 127 // (w + h) + 64 + n) % 256))
    rows.append(bytes(row))
with open(sys.argv[1], "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (w, h))
    f.writelines(rows)
EOF
cjpeg -quality 85 "$work/base.ppm" >"$work/base.jpg"
cwebp -quiet -q 80 "$work/base.ppm" -o "$work/base.webp"
pnmtopng -compression 6 "$work/base.ppm" >"$work/base.png" 2>/dev/null
for f in "$work"/base.{jpg,png,webp}; do
  exiftool -q -overwrite_original -Make="Bench Camera" -Model="BC-1" -SerialNumber="SN-0042" \
    -Artist="Bench Author" -DateTimeOriginal="2026:12:16 09:30:00" -GPSLatitude=48.8584 -GPSLatitudeRef=N \
    -GPSLongitude=2.2945 -GPSLongitudeRef=E -XMP-dc:Creator="Bench Author" -XMP-dc:Description="A bench picture" \
    "$f"
done
exiftool -q -overwrite_original -IPTC:By-line="Bench Author" -IPTC:City="Paris" -Comment="Taken at home" "$work/base.jpg"
mkdir -p "$work/source"
exts=(jpg jpg png webp)  # half JPEG, a quarter each PNG and WebP
for ((i = 0; i < files; i++)); do
  dir="$work/source/d$((i % 20))"
  mkdir -p "$dir"
  ext=${exts[i % 4]}
  cp "$work/base.$ext" "$dir/img$i.$ext"
done
echo "images: $files ($(du -sh "$work/source" | cut -f1)); one each: jpg $(stat -c %s "$work/base.jpg") B," \
  "png $(stat -c %s "$work/base.png") B, webp $(stat -c %s "$work/base.webp") B"

# ---- timing: each run on a fresh copy; GNU time gives seconds and peak KiB.
fresh() { rm -rf "$work/run"; cp -r "$work/source" "$work/run"; sync; }
measure() {  # name command...: appends "seconds kib" to $work/name.times
  local name=$1; shift
  $gnutime -f "%e %M" -o "$work/t" "$@" >/dev/null 2>"$work/err" || {
    echo "batch.sh: $name failed:" >&2; cat "$work/err" >&2; exit 1; }
  cat "$work/t" >>"$work/$name.times"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for ((r = 0; r < rounds; r++)); do
  fresh; measure quorlix "$bin" -inplace -r -j 2 -q "$work/run"
  "$bin" -check -r -q "$work/run" >/dev/null || { echo "batch.sh: metadata left after quorlix" >&2; exit 1; }
  # Into a new folder: the same writing and flushing, but no old file to free.
  rm -rf "$work/out"; sync
  measure outdir "$bin" -outdir "$work/out" -r -j 2 -q "$work/run"
  rm -rf "$work/out"
  fresh; measure exiftool exiftool -q -r -overwrite_original -all= "$work/run"
  rm -rf "$work/run"; sync
  measure copy sh -c 'cp -r "$1" "$2" && sync' sh "$work/source" "$work/run"
  # Replacing every file also frees the old contents, which the copy above
  # does not pay for: the same copy, then the old folder removed.
  rm -rf "$work/new"; sync
  measure replace sh -c 'cp -r "$1" "$2" && rm -rf "$3" && sync' sh "$work/source" "$work/new" "$work/run"
done

q=$(cut -d' ' -f1 "$work/quorlix.times" | median)
e=$(cut -d' ' -f1 "$work/exiftool.times" | median)
c=$(cut -d' ' -f1 "$work/copy.times" | median)
p=$(cut -d' ' -f1 "$work/replace.times" | median)
o=$(cut -d' ' -f1 "$work/outdir.times" | median)
qm=$(cut -d' ' -f2 "$work/quorlix.times" | sort -n | tail -1)
printf '%-44s %8s s\n' "quorlix -inplace -r -j 2" "$q" "quorlix -outdir -r -j 2 (a new folder)" "$o" "exiftool -r -overwrite_original -all=" "$e" \
  "cp -r + sync" "$c" "cp -r + rm -rf of the old folder + sync" "$p"
awk -v q="$q" -v e="$e" -v c="$c" -v p="$p" -v o="$o" 'BEGIN {
  printf "exiftool / quorlix = %.1fx (target >= 30)\n", e / q
  printf "quorlix / (cp + sync) = %.2fx (target <= 1.3)\n", q / c
  printf "quorlix / (cp + rm + sync) = %.2fx\n", q / p
  printf "quorlix -outdir / (cp + sync) = %.2fx\n", o / c }'
# Freeing the replaced files' blocks is part of replacing them; on a file
# system mounted with "discard" it also trims them, which the copy never does.
echo "file system: $(findmnt -no FSTYPE,OPTIONS -T "$work")"

# ---- peak memory against the number of files

# Four of the twenty folders hold every format (folder k gets extension k mod 4).
mkdir -p "$work/few"
cp -r "$work/source"/d{0,1,2,3} "$work/few/"
rm -rf "$work/run"; cp -r "$work/few" "$work/run"
: >"$work/few.times"
measure few "$bin" -inplace -r -j 2 -q "$work/run"
fm=$(cut -d' ' -f2 "$work/few.times")
echo "peak memory: $qm KiB for $files files, $fm KiB for $(find "$work/few" -type f | wc -l) files"
