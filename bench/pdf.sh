#!/usr/bin/env bash
# Cleaning PDFs, side by side in one run, against `qpdf in.pdf out.pdf` on the
# same file (the floor: a full rewrite by the same library), exiftool -all=
# and mat2 where installed, with the peak memory of each:
#   a 100-page document with a photo on each page (text, a JPEG carrying
#       EXIF with a GPS position, /Info and XMP)
#   a scanned document of about $PDF_SCAN_MB megabytes (default 100): one
#       large JPEG per page, as a scanner writes it
#
#   bench/pdf.sh [quorlix-binary]      default build/release/quorlix
#
# The inputs are made once in $QUORLIX_BENCH_DATA (default build/bench-data)
# with Pillow, img2pdf and qpdf, and kept. Results: median seconds of
# $QUORLIX_BENCH_RUNS runs (default 3), peak resident memory from GNU time,
# and the ratio to qpdf the target is about (<= 1.3).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/release/quorlix}")
data=$(realpath -m "${QUORLIX_BENCH_DATA:-build/bench-data}")
scan_mb=${PDF_SCAN_MB:-100}
runs=${QUORLIX_BENCH_RUNS:-3}
[[ -x $bin ]] || { echo "pdf.sh: $bin not built (cmake --build --preset release)" >&2; exit 2; }
for tool in qpdf img2pdf /usr/bin/python3 /usr/bin/time bc; do
  command -v "$tool" >/dev/null || { echo "pdf bench: skipped ($tool missing)"; exit 0; }
done
/usr/bin/python3 -c "import PIL" 2>/dev/null || { echo "pdf bench: skipped (Pillow missing)"; exit 0; }
mkdir -p "$data"
work=$(mktemp -d "$data/pdf-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# ---- inputs

photos=$data/photos-100p.pdf
if [[ ! -f $photos ]]; then
  # 100 pages, each with a line of text and a 640x480 photo whose EXIF holds
  # a GPS position and a camera; then /Info and XMP as an office suite
  # writes them.
  /usr/bin/python3 - "$work" <<'EOF'
import io, random, sys
from PIL import Image, ImageDraw
work = sys.argv[1]
rng = random.Random(7)
exif = Image.Exif()
exif[0x010F] = "BenchCam"
exif[0x0110] = "Model 9"
gps = {1: "N", 2: (48.0, 51.0, 29.0), 3: "E", 4: (2.0, 17.0, 40.0)}
exif[0x8825] = gps
pages = []
for n in range(100):
    photo = Image.effect_noise((640, 480), 40).convert("RGB")
    ImageDraw.Draw(photo).text((20, 20), f"page {n + 1}", fill=(255, rng.randrange(256), 0))
    buf = io.BytesIO()
    photo.save(buf, "JPEG", quality=85, exif=exif.tobytes())
    pages.append(buf.getvalue())
for n, jpeg in enumerate(pages):
    open(f"{work}/p{n:03d}.jpg", "wb").write(jpeg)
EOF
  img2pdf --producer "BenchWriter 1.0" --author "Alice Authorname" --creationdate 2024-01-02 \
    -o "$work/photos.pdf" "$work"/p*.jpg
  rm -f "$work"/p*.jpg
  mv "$work/photos.pdf" "$photos"
fi

scan=$data/scan-${scan_mb}M.pdf
if [[ ! -f $scan ]]; then
  # Noisy greyscale pages at 300 dpi compress little: each is a few
  # megabytes, as a scanned page in colour is.
  /usr/bin/python3 - "$work" "$scan_mb" <<'EOF'
import io, sys
from PIL import Image
work, mb = sys.argv[1], int(sys.argv[2])
size, n = 0, 0
exif = Image.Exif()
exif[0x010F] = "ScanCo"
exif[0x0131] = "ScanStation 4"
page = Image.effect_noise((2480, 3508), 60).convert("RGB")
buf = io.BytesIO()
page.save(buf, "JPEG", quality=90, exif=exif.tobytes())
one = buf.getvalue()
while size < mb * 1024 * 1024:
    # Each page its own bytes: a changed comment segment is enough.
    data = one[:2] + b"\xff\xfe\x00\x0a" + n.to_bytes(8, "big") + one[2:]
    open(f"{work}/s{n:04d}.jpg", "wb").write(data)
    size += len(data)
    n += 1
EOF
  img2pdf --producer "ScanStation 4" --creationdate 2024-01-02 -o "$work/scan.pdf" "$work"/s*.jpg
  rm -f "$work"/s*.jpg
  mv "$work/scan.pdf" "$scan"
fi

# ---- measurements

# median of N timed runs of "$@" (seconds)
median() {
  local times=()
  for ((i = 0; i < runs; i++)); do
    local s e
    s=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || true
    e=$(date +%s.%N)
    times+=("$(echo "$e - $s" | bc -l)")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

peak_kb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

measure() {  # label input
  local label=$1 in=$2
  echo "$label: $in ($(stat -c %s "$in") bytes)"
  local q f mem fmem
  q=$(median sh -c "rm -f '$work/out.pdf'; exec '$bin' '$in' '$work/out.pdf'")
  f=$(median sh -c "rm -f '$work/qpdf.pdf'; exec qpdf '$in' '$work/qpdf.pdf'")
  mem=$(peak_kb sh -c "rm -f '$work/out.pdf'; exec '$bin' '$in' '$work/out.pdf'")
  fmem=$(peak_kb sh -c "rm -f '$work/qpdf.pdf'; exec qpdf '$in' '$work/qpdf.pdf'")
  echo "  quorlix clean:       ${q} s   peak ${mem} KiB"
  echo "  qpdf in out:         ${f} s   peak ${fmem} KiB"
  echo "  ratio quorlix / qpdf: $(echo "$q / $f" | bc -l | cut -c1-5) (target <= 1.3)"
  if command -v exiftool >/dev/null; then
    local x xmem
    x=$(median sh -c "rm -f '$work/exif.pdf'; exec exiftool -q -all= -o '$work/exif.pdf' '$in'")
    xmem=$(peak_kb sh -c "rm -f '$work/exif.pdf'; exec exiftool -q -all= -o '$work/exif.pdf' '$in'")
    echo "  exiftool -all=:      ${x} s   peak ${xmem} KiB (an appended update: the old metadata stays inside)"
  else
    echo "  exiftool: skipped (not installed)"
  fi
  if command -v mat2 >/dev/null; then
    # mat2 renders every page to an image; one run is enough to compare.
    local m mmem
    cp "$in" "$work/mat.pdf"
    m=$(runs=1 median mat2 "$work/mat.pdf")
    mmem=$(peak_kb mat2 "$work/mat.pdf")
    echo "  mat2:                ${m} s   peak ${mmem} KiB (pages rendered to images)"
  else
    echo "  mat2: skipped (not installed)"
  fi
  rm -f "$work"/*.pdf
}

measure "100 pages with photos" "$photos"
measure "scanned document" "$scan"
