#!/usr/bin/env bash
# Cleaning a large movie: quorlix against cp + sync of the same file on the
# same file system, peak memory, and exiftool beside them, all in one run;
# then, where the machine allows a loop device, the same on XFS, where
# quorlix shares the file's extents and writes only the blanks.
#
#   bench/video.sh [quorlix-binary]      default build/release/quorlix
#
# The input is made once in $QUORLIX_BENCH_DATA (default build/bench-data): a
# short ffmpeg clip carrying a location, make and model in its user data,
# followed by a `free` box that brings it to $QUORLIX_BENCH_VIDEO_MB megabytes
# (default 2048) of random bytes, so nothing compresses or dedupes. Results:
# one line per measurement on standard output (median seconds of
# $QUORLIX_BENCH_RUNS runs, default 3; peak resident memory from GNU time) and
# the ratios the targets are about.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/release/quorlix}")
data=$(realpath -m "${QUORLIX_BENCH_DATA:-build/bench-data}")
mb=${QUORLIX_BENCH_VIDEO_MB:-2048}
runs=${QUORLIX_BENCH_RUNS:-3}
mkdir -p "$data"
input=$data/movie-${mb}M.mp4

for tool in ffmpeg python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "video bench: skipped ($tool missing)"; exit 0; }
done

if [[ ! -f $input ]]; then
  ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=15:duration=2 -c:v libx264 -preset ultrafast \
    -metadata location=+37.7749-122.4194/ -metadata make=Maker -metadata model=Camera -fflags +bitexact \
    "$data/clip.mov"
  python3 - "$data/clip.mov" "$input" "$mb" <<'EOF'
import os, struct, sys
clip, out, mb = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(clip, "rb").read()
pad = mb * 1024 * 1024 - len(data)
with open(out, "wb") as f:
    f.write(data)
    f.write(struct.pack(">I4sQ", 1, b"free", pad))
    left = pad - 16
    block = os.urandom(1 << 20)
    while left > 0:
        n = min(left, len(block))
        f.write(block[:n])
        left -= n
EOF
fi

# median of N timed runs of "$@" (seconds)
median() {
  local times=()
  for ((i = 0; i < runs; i++)); do
    local s e
    s=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    e=$(date +%s.%N)
    times+=("$(echo "$e - $s" | bc -l)")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

peak_kb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

measure() {  # label dir
  local label=$1 dir=$2 in=$2/in.mp4
  [[ $in == "$input" ]] || cp --reflink=never "$input" "$in"
  sync
  local q c
  q=$(median sh -c "rm -f '$dir/out.mp4'; '$bin' '$in' '$dir/out.mp4'")
  c=$(median sh -c "rm -f '$dir/copy.mp4'; cp --reflink=never '$in' '$dir/copy.mp4' && sync '$dir/copy.mp4'")
  local mem
  mem=$(peak_kb sh -c "rm -f '$dir/out.mp4'; exec '$bin' '$in' '$dir/out.mp4'")
  echo "$label quorlix clean:   ${q} s   peak ${mem} KiB"
  echo "$label cp + sync:       ${c} s"
  echo "$label ratio quorlix / (cp + sync): $(echo "$q / $c" | bc -l | cut -c1-5) (target <= 1.1)"
  if command -v exiftool >/dev/null; then
    local x
    x=$(median sh -c "rm -f '$dir/exif.mp4'; exiftool -q -all= -o '$dir/exif.mp4' '$in'")
    echo "$label exiftool -all=:  ${x} s"
  fi
  rm -f "$dir/out.mp4" "$dir/copy.mp4" "$dir/exif.mp4" "$in"
}

echo "input: $input ($(stat -c %s "$input") bytes)"
measure "same fs:" "$data"

# XFS on a loop device: extents are shared, only the blanks are written.
if command -v mkfs.xfs >/dev/null && [[ $(id -u) -eq 0 ]]; then
  img=$data/xfs.img mnt=$data/xfs
  truncate -s $((mb * 3 + 1024))M "$img"
  if mkfs.xfs -q -f -m reflink=1 "$img" 2>/dev/null && mkdir -p "$mnt" && mount -o loop "$img" "$mnt" 2>/dev/null; then
    trap 'umount "$mnt" 2>/dev/null; rm -f "$img"' EXIT
    measure "xfs:" "$mnt"
    cp --reflink=never "$input" "$mnt/in.mp4"
    sync
    q=$(median sh -c "rm -f '$mnt/out.mp4'; '$bin' '$mnt/in.mp4' '$mnt/out.mp4'")
    c=$(median sh -c "rm -f '$mnt/copy.mp4'; cp --reflink=never '$mnt/in.mp4' '$mnt/copy.mp4' && sync")
    echo "xfs: reflink clean / copy: $(echo "$q / $c" | bc -l | cut -c1-6) (target < 0.01)"
  else
    echo "xfs: skipped (no loop device here)"
  fi
else
  echo "xfs: skipped (mkfs.xfs missing or not root)"
fi
