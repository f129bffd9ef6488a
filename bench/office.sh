#!/usr/bin/env bash
# Times office documents cleaned one at a time, side by side with the floor
# of reading every part once and writing the file once, and with mat2 (the
# privacy-focused cleaner Debian ships) when it is installed, and with the
# container rewrite alone done by libzip when libzip-dev is installed:
#   quorlix IN OUT + sync   vs  unzip -p IN >/dev/null; cp IN OUT + sync
#                           vs  mat2 IN (writes IN.cleaned.EXT)
#                           vs  bench/office_libzip.c IN CLEANED OUT + sync
#                               (times fixed, extras dropped, the photos
#                               replaced by quorlix's cleaned ones: no
#                               inflating, cleaning or reading back)
# on a 30 MB DOCX holding 20 photos with EXIF and GPS (deflated, as Word and
# python-docx store them) and a 10 MB XLSX, both generated here.
#   bench/office.sh [quorlix-binary]     default build/release/quorlix
# ROUNDS (default 5; the median is shown) changes the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/release/quorlix}")
rounds=${ROUNDS:-5}
python=/usr/bin/python3
[[ -x $bin ]] || { echo "office.sh: $bin not built (cmake --build --preset release)" >&2; exit 2; }
"$python" -c 'import docx, openpyxl' 2>/dev/null ||
  { echo "office.sh: python3-docx and python3-openpyxl are needed (scripts/deps.sh integration)" >&2; exit 2; }
convert=$(command -v convert-im6.q16 || command -v convert || true)
[[ -n $convert ]] || { echo "office.sh: ImageMagick is needed" >&2; exit 2; }

work=$(mktemp -d "${BENCH_DIR:-$PWD/build}/office-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# ---- the documents ---------------------------------------------------------------
for i in $(seq 1 20); do
  "$convert" -size 1700x1250 xc:gray +noise Random -seed "$i" -quality 92 "$work/photo$i.jpg"
  exiftool -q -overwrite_original -Artist="Bench Person" -GPSLatitude=48.85 -GPSLatitudeRef=N \
    -GPSLongitude=2.29 -GPSLongitudeRef=E "$work/photo$i.jpg"
done
"$python" - "$work" <<'EOF'
import sys, docx, openpyxl
from docx.shared import Inches
work = sys.argv[1]
d = docx.Document()
d.core_properties.author = "Bench Person"
for i in range(1, 21):
    d.add_paragraph(f"Photo {i}. " + "Some text of the report. " * 40)
    d.add_picture(f"{work}/photo{i}.jpg", width=Inches(4))
d.save(f"{work}/report.docx")
wb = openpyxl.Workbook()
wb.properties.creator = "Bench Person"
ws = wb.active
for r in range(1, 320001):
    ws.append([r, f"label {r}", r * 1.5, f"=A{r}*2", f"note {r % 97}"])
wb.save(f"{work}/table.xlsx")
EOF

libzip=""
if pkg-config --exists libzip 2>/dev/null; then
  libzip=$work/office_libzip
  cc -O2 bench/office_libzip.c -o "$libzip" $(pkg-config --cflags --libs libzip)
fi

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now() { date +%s.%N; }
timed() {  # command... -> seconds
  local start end
  start=$(now)
  "$@" >/dev/null 2>&1
  sync
  end=$(now)
  echo "$end - $start" | bc -l
}
floor() { unzip -p "$1" >/dev/null; cp "$1" "$2"; }
peer() { rm -f "$2"; cp "$1" "$2.in.${1##*.}"; mat2 "$2.in.${1##*.}"; }

printf '%-12s %10s %10s %10s %10s %10s %12s\n' file MB floor_s quorlix_s mat2_s libzip_s quorlix/floor
for f in report.docx table.xlsx; do
  in=$work/$f
  mb=$(echo "$(stat -c %s "$in") / 1048576" | bc -l)
  fl=(); q=(); m=(); z=()
  for _ in $(seq "$rounds"); do
    fl+=("$(timed floor "$in" "$work/floor.$f")")
    q+=("$(timed "$bin" "$in" "$work/clean.$f")")
    if command -v mat2 >/dev/null; then m+=("$(timed peer "$in" "$work/mat2.$f")"); fi
    if [[ -n $libzip ]]; then z+=("$(timed "$libzip" "$in" "$work/clean.$f" "$work/libzip.$f")"); fi
  done
  F=$(printf '%s\n' "${fl[@]}" | median)
  Q=$(printf '%s\n' "${q[@]}" | median)
  M=-
  [[ ${#m[@]} -gt 0 ]] && M=$(printf '%.3f' "$(printf '%s\n' "${m[@]}" | median)")
  Z=-
  [[ ${#z[@]} -gt 0 ]] && Z=$(printf '%.3f' "$(printf '%s\n' "${z[@]}" | median)")
  printf '%-12s %10.1f %10.3f %10.3f %10s %10s %12.2f\n' "$f" "$mb" "$F" "$Q" "$M" "$Z" "$(echo "$Q / $F" | bc -l)"
done
