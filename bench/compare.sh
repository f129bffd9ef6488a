#!/usr/bin/env bash
# Times quorlix against peer tools doing the same job and against the floors
# of the machine, all in one run, with hyperfine; peak memory with GNU time.
#
#   bench/compare.sh [quorlix-binary]        default build/release/quorlix
#
# Inputs are made once and kept in $QUORLIX_BENCH_DATA (default
# build/bench-data): a 100 MB JPEG, a 100 MB PNG and a 100 MB TIFF of noise
# (nothing compresses them) carrying EXIF, XMP, IPTC and a comment or text
# chunks, a JPEG XL of about 30 MB (a 16-megapixel noise JPEG transcoded by
# cjxl, with its reconstruction data and Brotli-compressed EXIF and XMP), and
# small files of the size a camera or a web page gives. Results go to
# $QUORLIX_BENCH_OUT (default build/bench-results): one hyperfine JSON per
# measurement and summary.md, the table docs/performance.md quotes.
#
# Peers: exiftool -all=, exiv2 rm, jpegtran -copy none (JPEG; re-encodes the
# entropy-coded data losslessly), ImageMagick -strip and mat2 (both decode and
# re-encode the picture), webpmux -strip (WebP). Floors: cp; dd conv=fsync (a
# copy flushed to the disk, as quorlix flushes its output); cat to /dev/null
# (reading the file once); true (starting a process).
#
# QUORLIX_BENCH_OTHERS="label=binary ..." times other builds of quorlix in the
# same run (cleaning, -info and -version), e.g. the last release, so a change
# is measured beside what it replaces.
#
# QUORLIX_BENCH_RUNS sets the runs of the fast commands (default 10); the
# slow peers get 2. Every command runs without a shell (hyperfine -N) unless
# it needs one, and writes a new output each run.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/release/quorlix}")
data=$(realpath -m "${QUORLIX_BENCH_DATA:-build/bench-data}")
out=$(realpath -m "${QUORLIX_BENCH_OUT:-build/bench-results}")
runs=${QUORLIX_BENCH_RUNS:-10}
bash scripts/deps.sh build bench
[[ -x $bin ]] || { echo "compare.sh: $bin is not built" >&2; exit 2; }

mkdir -p "$data" "$out"
rm -f "$out"/*.json "$out"/*.rss "$out"/*.err "$out"/*.failed
scratch=$(mktemp -d "$data/run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
convert=/usr/bin/convert  # ImageMagick itself, whatever else is on PATH

# ---- inputs, made once -----------------------------------------------------------

# Noise of w x h pixels as a binary PPM.
noise_ppm() {
  python3 - "$1" "$2" "$3" <<'EOF'
import os, sys
w, h, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
with open(path, "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (w, h))
    f.write(os.urandom(w * h * 3))
EOF
}

# A PNG of w x h noise pixels in 64 KiB IDAT chunks, stored without compression
# (noise would not shrink), with a few text chunks.
noise_png() {
  python3 - "$1" "$2" "$3" <<'EOF'
import os, struct, sys, zlib
w, h, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
rows = b"".join(b"\0" + os.urandom(w * 3) for _ in range(h))
stream = zlib.compress(rows, 0)
with open(path, "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n")
    f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)))
    for i in range(3):
        f.write(chunk(b"tEXt", b"Comment\0bench text %d" % i))
    for i in range(0, len(stream), 65536):
        f.write(chunk(b"IDAT", stream[i:i + 65536]))
    f.write(chunk(b"IEND", b""))
EOF
}

# EXIF, XMP, IPTC and a comment, written by exiftool in place.
tag() {
  exiftool -q -overwrite_original -Make=BenchCam -Model=Bench -Artist=Someone -GPSLatitude=48.85 \
    -GPSLatitudeRef=N -GPSLongitude=2.35 -GPSLongitudeRef=E -XMP-dc:Creator=Someone \
    -IPTC:Keywords=bench -Comment=bench "$1"
}

make_inputs() {
  [[ -f $data/big.jpg ]] || {
    echo "making $data/big.jpg"
    noise_ppm 7100 7100 "$scratch/n.ppm"
    cjpeg -quality 100 -outfile "$data/big.tmp.jpg" "$scratch/n.ppm"
    tag "$data/big.tmp.jpg" && mv "$data/big.tmp.jpg" "$data/big.jpg"
  }
  [[ -f $data/big.png ]] || {
    echo "making $data/big.png"
    noise_png 5800 5800 "$data/big.tmp.png"
    tag "$data/big.tmp.png" && mv "$data/big.tmp.png" "$data/big.png"
  }
  [[ -f $data/big.tif ]] || {
    echo "making $data/big.tif"
    noise_ppm 5800 5800 "$scratch/t.ppm"
    $convert "$scratch/t.ppm" -compress none "$data/big.tmp.tif"
    exiftool -q -overwrite_original -Make=BenchCam -Model=Bench -Artist=Someone -Software=Bench \
      -GPSLatitude=48.85 -GPSLatitudeRef=N -XMP-dc:Creator=Someone -IPTC:Keywords=bench "$data/big.tmp.tif"
    mv "$data/big.tmp.tif" "$data/big.tif"
  }
  [[ -f $data/big.jxl ]] || {
    echo "making $data/big.jxl"
    noise_ppm 4000 4000 "$scratch/x.ppm"
    cjpeg -quality 95 -outfile "$scratch/x.jpg" "$scratch/x.ppm"
    tag "$scratch/x.jpg"
    cjxl "$scratch/x.jpg" "$data/big.tmp.jxl" >/dev/null 2>&1
    mv "$data/big.tmp.jxl" "$data/big.jxl"
  }
  [[ -f $data/small.jpg ]] || {
    noise_ppm 260 260 "$scratch/s.ppm"
    cjpeg -quality 95 -outfile "$data/small.tmp.jpg" "$scratch/s.ppm"
    tag "$data/small.tmp.jpg" && mv "$data/small.tmp.jpg" "$data/small.jpg"
  }
  [[ -f $data/small.png ]] || {
    noise_png 200 200 "$data/small.tmp.png"
    tag "$data/small.tmp.png" && mv "$data/small.tmp.png" "$data/small.png"
  }
  [[ -f $data/small.webp ]] || {
    noise_ppm 400 400 "$scratch/w.ppm"
    $convert "$scratch/w.ppm" "$scratch/w.png"
    cwebp -quiet -q 90 -metadata all "$scratch/w.png" -o "$data/small.tmp.webp"
    exiftool -q -overwrite_original -Make=BenchCam -XMP-dc:Creator=Someone "$data/small.tmp.webp"
    mv "$data/small.tmp.webp" "$data/small.webp"
  }
}
make_inputs

# ---- measuring ---------------------------------------------------------------------

# bench NAME RUNS PREPARE COMMAND...: times COMMAND (no shell) into NAME.json
# and its peak resident memory into NAME.rss (kB).
bench() {
  local name=$1 n=$2 prepare=$3
  shift 3
  local args=(-N --style none --warmup 1 --runs "$n" --export-json "$out/$name.json" --command-name "$name")
  [[ -n $prepare ]] && args+=(--prepare "$prepare")
  local cmd
  printf -v cmd '%q ' "$@"
  if ! hyperfine "${args[@]}" "$cmd" >/dev/null 2>"$out/$name.err"; then
    echo "  $name: failed (see $out/$name.err)"
    rm -f "$out/$name.json"
    touch "$out/$name.failed"
    return
  fi
  [[ -n $prepare ]] && bash -c "$prepare"
  /usr/bin/time -f %M -o "$out/$name.rss" "$@" >/dev/null 2>&1 || true
  rm -f "$out/$name.err"
}

have() { command -v "$1" >/dev/null; }

for f in big.jpg big.png big.tif big.jxl small.jpg small.png small.webp; do
  in=$data/$f
  ext=${f##*.}
  base=${f%.*}
  o=$scratch/out.$ext
  slow=$runs
  [[ $base == big ]] && slow=2
  peers=1
  [[ $ext == jxl ]] && peers=0  # no ImageMagick or mat2 coder for JPEG XL here
  echo "=== $f ($(stat -c %s "$in") bytes)"
  bench "$base.$ext:quorlix" "$runs" "rm -f $o" "$bin" "$in" "$o"
  for other in ${QUORLIX_BENCH_OTHERS:-}; do
    bench "$base.$ext:quorlix-${other%%=*}" "$runs" "rm -f $o" "${other#*=}" "$in" "$o"
    bench "$base.$ext:info-${other%%=*}" "$runs" "" "${other#*=}" -info "$in"
  done
  bench "$base.$ext:exiftool" "$slow" "rm -f $o" exiftool -q -all= -o "$o" "$in"
  have exiv2 && bench "$base.$ext:exiv2" "$runs" "cp $in $o" exiv2 rm "$o"
  [[ $ext == jpg ]] && bench "$base.$ext:jpegtran" "$runs" "rm -f $o" jpegtran -copy none -outfile "$o" "$in"
  [[ $ext == webp ]] && bench "$base.$ext:webpmux" "$runs" "rm -f $o" \
    sh -c "webpmux -strip exif -o $o.1 $in && webpmux -strip xmp -o $o $o.1"
  ((peers)) && bench "$base.$ext:imagemagick" "$slow" "rm -f $o" "$convert" "$in" -strip "$o"
  ((peers)) && have mat2 && bench "$base.$ext:mat2" "$slow" "cp $in $scratch/m.$ext" mat2 --inplace "$scratch/m.$ext"
  bench "$base.$ext:cp" "$runs" "rm -f $o" cp "$in" "$o"
  bench "$base.$ext:dd-fsync" "$runs" "rm -f $o" dd if="$in" of="$o" bs=1M conv=fsync status=none
  bench "$base.$ext:cat" "$runs" "" cat "$in"
  bench "$base.$ext:info" "$runs" "" "$bin" -info "$in"
  bench "$base.$ext:info-v" "$runs" "" "$bin" -info -v "$in"
done
bench "start:quorlix-version" 200 "" "$bin" -version
for other in ${QUORLIX_BENCH_OTHERS:-}; do
  bench "start:quorlix-version-${other%%=*}" 200 "" "${other#*=}" -version
done
bench "start:true" 200 "" true

python3 - "$out" "$data" <<'EOF'
import glob, json, os, sys
out, data = sys.argv[1], sys.argv[2]
res = {}
for p in glob.glob(os.path.join(out, "*.json")):
    r = json.load(open(p))["results"][0]
    name = os.path.basename(p)[:-5]
    rss = os.path.join(out, name + ".rss")
    kb = open(rss).read().strip().splitlines()[-1] if os.path.exists(rss) else ""
    res[name] = (r["mean"] * 1000, r["stddev"] * 1000 if r.get("stddev") else 0.0, int(kb) if kb.isdigit() else None)
lines = ["| input | command | mean ms | ± ms | peak RSS MB |", "|---|---|---:|---:|---:|"]
order = ["quorlix", "quorlix-pieces", "quorlix-before", "exiftool", "exiv2", "jpegtran", "webpmux", "imagemagick", "mat2", "cp", "dd-fsync", "cat", "info", "info-pieces", "info-before", "info-v", "quorlix-version", "quorlix-version-pieces", "quorlix-version-before", "true"]
def key(n):
    f, c = n.split(":")
    return (f, order.index(c) if c in order else 99)
for n in sorted(res, key=key):
    f, c = n.split(":")
    m, s, kb = res[n]
    lines.append(f"| {f} | {c} | {m:.1f} | {s:.1f} | {'' if kb is None else f'{kb / 1024:.1f}'} |")
ratios = []
def ratio(label, a, b, target):
    if a in res and b in res:
        v = res[a][0] / res[b][0]
        ratios.append(f"| {label} | {v:.2f} | {target} | {'yes' if v <= target else 'NO'} |")
for f in ["big.jpg", "big.png"]:
    ratio(f"{f} clean / dd conv=fsync", f"{f}:quorlix", f"{f}:dd-fsync", 1.3)
    peers = [n for n in res if n.startswith(f + ":") and n.split(":")[1] in ("exiftool", "exiv2", "jpegtran", "imagemagick", "mat2")]
    if peers and f"{f}:quorlix" in res:
        best = min(peers, key=lambda n: res[n][0])
        ratio(f"{f} clean / fastest peer ({best.split(':')[1]})", f"{f}:quorlix", best, 1.0)
    if f"{f}:quorlix" in res and res[f"{f}:quorlix"][2]:
        v = res[f"{f}:quorlix"][2] * 1024 / os.path.getsize(os.path.join(data, f))
        ratios.append(f"| {f} clean peak RSS / input size | {v:.2f} | 1.2 | {'yes' if v <= 1.2 else 'NO'} |")
    ratio(f"{f} -info / cat", f"{f}:info", f"{f}:cat", 2.0)
    ratio(f"{f} -info -v / cat", f"{f}:info-v", f"{f}:cat", 2.0)
for f in ["big.tif", "big.jxl"]:
    ratio(f"{f} clean / dd conv=fsync", f"{f}:quorlix", f"{f}:dd-fsync", 1.3)
    ratio(f"{f} -info / cat", f"{f}:info", f"{f}:cat", 2.0)
ratio("small.jpg clean / dd conv=fsync", "small.jpg:quorlix", "small.jpg:dd-fsync", 1.3)
ratio("-version / true", "start:quorlix-version", "start:true", 1.5)
failed = sorted(os.path.basename(p)[:-7] for p in glob.glob(os.path.join(out, "*.failed")))
if failed:
    lines.append("")
    lines.append("Failed (the tool refused the input): " + ", ".join(failed))
host = os.uname()
lines.insert(0, f"Machine: {os.cpu_count()} CPUs, kernel {host.release}; load average at the end {os.getloadavg()[0]:.1f}\n")
text = "\n".join(lines) + "\n\n| ratio | value | target | met |\n|---|---:|---:|---|\n" + "\n".join(ratios) + "\n"
open(os.path.join(out, "summary.md"), "w").write(text)
print(text)
EOF
