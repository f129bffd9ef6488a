#!/usr/bin/env bash
# Recordings, side by side in one run:
#   a large WAV (bext, iXML, LIST INFO) and a large FLAC (tags, a picture)
#       quorlix IN OUT        vs  dd conv=fsync of the same file
#   a folder of MP3s (ID3v2 with a picture, ID3v1) cleaned in place
#       quorlix -inplace -r   vs  cp -r + rm -rf of the old folder + sync
#                             vs  ffmpeg -map_metadata -1 -c copy, per file
#                                 (on FFMPEG_FILES of them, scaled to all)
#                             vs  mutagen's delete, in one Python process
# and the peak memory of each, which must not grow with the file's size.
#
#   bench/audio.sh [quorlix-binary]      default build/release/quorlix
#
# WAV_MB (default 1024), FLAC_MB (default 500), MP3S (default 2000) and
# ROUNDS (default 3; the median is shown) change the run. The large inputs
# are made once in $QUORLIX_BENCH_DATA (default build/bench-data) and kept.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/release/quorlix}")
data=$(realpath -m "${QUORLIX_BENCH_DATA:-build/bench-data}")
wav_mb=${WAV_MB:-1024}
flac_mb=${FLAC_MB:-500}
mp3s=${MP3S:-2000}
rounds=${ROUNDS:-3}
[[ -x $bin ]] || { echo "audio.sh: $bin not built (cmake --build --preset release)" >&2; exit 2; }
for tool in ffmpeg sox /usr/bin/time /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "audio bench: skipped ($tool missing)"; exit 0; }
done
mkdir -p "$data"
work=$(mktemp -d "$data/audio-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# ---- inputs

wav=$data/recording-${wav_mb}M.wav
if [[ ! -f $wav ]]; then
  # A broadcast WAV header as a field recorder writes it, then random
  # samples: nothing here is decoded, so their values do not matter.
  /usr/bin/python3 - "$wav" "$wav_mb" <<'EOF'
import os, struct, sys
out, mb = sys.argv[1], int(sys.argv[2])
def chunk(cid, body):
    return cid + struct.pack("<I", len(body)) + body + (b"\0" if len(body) % 2 else b"")
fmt = struct.pack("<HHIIHH", 1, 2, 48000, 48000 * 4, 4, 16)
bext = (b"Interview at the harbour".ljust(256, b"\0") + b"Jane Roe".ljust(32, b"\0") +
        b"GBABCREC123456789".ljust(32, b"\0") + b"2026-12-17" + b"09:30:00" + bytes(602 - 338))
ixml = b"<BWFXML><PROJECT>Leak</PROJECT><NOTE>at home</NOTE></BWFXML>"
info = b"INFO" + chunk(b"IART", b"Jane Roe\0") + chunk(b"ISFT", b"Recorder 1.0\0")
head = chunk(b"fmt ", fmt) + chunk(b"bext", bext) + chunk(b"iXML", ixml) + chunk(b"LIST", info)
size = mb * 1024 * 1024 - 12 - len(head) - 8
size -= size % 4
with open(out, "wb") as f:
    f.write(b"RIFF" + struct.pack("<I", 4 + len(head) + 8 + size) + b"WAVE" + head)
    f.write(b"data" + struct.pack("<I", size))
    block = os.urandom(1 << 20)
    left = size
    while left > 0:
        n = min(left, len(block))
        f.write(block[:n])
        left -= n
EOF
fi

flac=$data/recording-${flac_mb}M.flac
if [[ ! -f $flac ]]; then
  # Loud white noise at 96 kHz, 24 bits, stereo barely compresses; ten
  # seconds of it tell how long the recording must be.
  noise=(-r 96000 -b 24 -c 2)
  sox -V1 -q -n "${noise[@]}" "$work/probe.flac" synth 10 whitenoise
  seconds=$((flac_mb * 1024 * 1024 * 10 / $(stat -c %s "$work/probe.flac") + 1))
  sox -V1 -q -n "${noise[@]}" "$work/noise.flac" synth "$seconds" whitenoise
  ffmpeg -v error -y -f lavfi -i color=c=red:s=64x64 -frames:v 1 "$work/cover.jpg"
  command -v exiftool >/dev/null &&
    exiftool -q -overwrite_original -GPSLatitude=48.85 -GPSLatitudeRef=N -GPSLongitude=2.29 -GPSLongitudeRef=E \
      "$work/cover.jpg"
  if command -v metaflac >/dev/null; then
    metaflac --set-tag=ARTIST="Jane Roe" --set-tag=LOCATION="Harbour" --import-picture-from="$work/cover.jpg" \
      "$work/noise.flac"
  fi
  mv "$work/noise.flac" "$flac"
fi

# A folder of MP3s: one short recording tagged as a tagger leaves it, copied.
ffmpeg -v error -y -f lavfi -i "sine=frequency=440:duration=20" -c:a libmp3lame -b:a 128k \
  -metadata artist="Jane Roe" -metadata title="Voice memo" -metadata date=2026 -write_id3v1 1 "$work/base.mp3"
if /usr/bin/python3 -c 'import mutagen' 2>/dev/null; then
  /usr/bin/python3 - "$work/base.mp3" <<'EOF'
import sys
from mutagen.id3 import ID3, APIC, TXXX
tags = ID3(sys.argv[1])
tags.add(APIC(mime="image/jpeg", type=3, desc="cover", data=b"\xff\xd8\xff\xe0" + bytes(20000) + b"\xff\xd9"))
tags.add(TXXX(desc="LOCATION", text="Harbour"))
tags.save(sys.argv[1], v1=1)
EOF
fi
mkdir -p "$work/source"
for ((i = 0; i < mp3s; i++)); do
  dir="$work/source/d$((i % 20))"
  mkdir -p "$dir"
  cp "$work/base.mp3" "$dir/memo$i.mp3"
done

echo "wav:  $wav ($(stat -c %s "$wav") bytes)"
echo "flac: $flac ($(stat -c %s "$flac") bytes)"
echo "mp3:  $mp3s files of $(stat -c %s "$work/base.mp3") bytes ($(du -sh "$work/source" | cut -f1))"

# ---- timing: GNU time gives seconds and peak KiB; the median of the rounds.
measure() {  # name command...: appends "seconds kib" to $work/name.times
  local name=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/t" "$@" >/dev/null 2>"$work/err" || {
    echo "audio.sh: $name failed:" >&2; cat "$work/err" >&2; exit 1; }
  cat "$work/t" >>"$work/$name.times"
}
median() { cut -d' ' -f1 "$work/$1.times" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
peak() { cut -d' ' -f2 "$work/$1.times" | sort -n | tail -1; }

# Outputs go beside the inputs' folder, on the same file system.
for ((r = 0; r < rounds; r++)); do
  for f in wav flac; do
    in=${!f}
    rm -f "$work/out.$f" "$work/copy.$f"; sync
    measure "q$f" "$bin" "$in" "$work/out.$f"
    rm -f "$work/out.$f"; sync
    measure "d$f" dd if="$in" of="$work/copy.$f" bs=1M conv=fsync status=none
    rm -f "$work/copy.$f"
  done
  rm -rf "$work/run"; cp -r "$work/source" "$work/run"; sync
  measure qmp3 "$bin" -inplace -r -j 2 -q "$work/run"
  "$bin" -check -r -q "$work/run" >/dev/null || { echo "audio.sh: tags left after quorlix" >&2; exit 1; }
  rm -rf "$work/new"; sync
  measure replace sh -c 'cp -r "$1" "$2" && rm -rf "$3" && sync' sh "$work/source" "$work/new" "$work/run"
  rm -rf "$work/new"
done

# The peers once each: they are far slower, and the ratio is what matters.
# ffmpeg starts once per file, so it runs on the first FFMPEG_FILES (default
# 200) and its time is scaled to the whole folder.
ffmpeg_files=$((${FFMPEG_FILES:-200} < mp3s ? ${FFMPEG_FILES:-200} : mp3s))
rm -rf "$work/run"; cp -r "$work/source" "$work/run"; sync
measure ffmpeg sh -c 'find "$1" -name "*.mp3" | head -n "$2" | while read -r f; do
  ffmpeg -v error -y -i "$f" -map_metadata -1 -c copy "$f.tmp.mp3" && mv "$f.tmp.mp3" "$f"; done; sync' \
  sh "$work/run" "$ffmpeg_files"
awk -v n="$ffmpeg_files" -v all="$mp3s" '{ printf "%.2f %s\n", $1 * all / n, $2 }' "$work/ffmpeg.times" >"$work/t"
mv "$work/t" "$work/ffmpeg.times"
if /usr/bin/python3 -c 'import mutagen' 2>/dev/null; then
  rm -rf "$work/run"; cp -r "$work/source" "$work/run"; sync
  measure mutagen /usr/bin/python3 -c '
import os, sys, mutagen
from mutagen import apev2
for root, _, names in os.walk(sys.argv[1]):
    for n in names:
        p = os.path.join(root, n)
        f = mutagen.File(p)
        if f is not None: f.delete()
        try: apev2.delete(p)
        except Exception: pass
os.sync()' "$work/run"
fi

row() { printf '%-52s %9s s   peak %8s KiB\n' "$1" "$(median "$2")" "$(peak "$2")"; }
row "quorlix, ${wav_mb} MB WAV" qwav
row "dd conv=fsync, ${wav_mb} MB WAV" dwav
row "quorlix, ${flac_mb} MB FLAC" qflac
row "dd conv=fsync, ${flac_mb} MB FLAC" dflac
row "quorlix -inplace -r -j 2, $mp3s MP3s" qmp3
row "cp -r + rm -rf of the old folder + sync" replace
row "ffmpeg -map_metadata -1 -c copy, per file (scaled)" ffmpeg
[[ -f $work/mutagen.times ]] && row "mutagen delete, one process" mutagen
awk -v qw="$(median qwav)" -v dw="$(median dwav)" -v qf="$(median qflac)" -v df="$(median dflac)" \
  -v qm="$(median qmp3)" -v rp="$(median replace)" -v ff="$(median ffmpeg)" \
  -v mu="$( [[ -f $work/mutagen.times ]] && median mutagen || echo 0)" 'BEGIN {
  printf "WAV:  quorlix / dd = %.2fx (target <= 1.1)\n", qw / dw
  printf "FLAC: quorlix / dd = %.2fx (target <= 1.1)\n", qf / df
  printf "MP3s: quorlix / (cp + rm + sync) = %.2fx (target <= 1.2)\n", qm / rp
  printf "MP3s: ffmpeg / quorlix = %.1fx\n", ff / qm
  if (mu > 0) printf "MP3s: mutagen / quorlix = %.1fx\n", mu / qm }'
echo "file system: $(findmnt -no FSTYPE,OPTIONS -T "$work")"

# Shared extents: on XFS the clean shares the recording's blocks and writes
# only the blanked metadata, so it costs a small part of a copy.
if command -v mkfs.xfs >/dev/null && [[ $(id -u) -eq 0 ]]; then
  img=$work/xfs.img mnt=$work/xfs
  truncate -s $((wav_mb * 3 + 1024))M "$img"
  if mkfs.xfs -q -f -m reflink=1 "$img" 2>/dev/null && mkdir -p "$mnt" && mount -o loop "$img" "$mnt" 2>/dev/null; then
    trap 'umount "$mnt" 2>/dev/null; rm -rf "$work"' EXIT
    cp "$wav" "$mnt/in.wav"; sync
    : >"$work/xq.times"; : >"$work/xd.times"
    for ((r = 0; r < rounds; r++)); do
      rm -f "$mnt/out.wav"; sync; measure xq "$bin" "$mnt/in.wav" "$mnt/out.wav"
      rm -f "$mnt/copy.wav"; sync; measure xd dd if="$mnt/in.wav" of="$mnt/copy.wav" bs=1M conv=fsync status=none
    done
    row "xfs: quorlix, ${wav_mb} MB WAV" xq
    row "xfs: dd conv=fsync" xd
    awk -v q="$(median xq)" -v d="$(median xd)" 'BEGIN { printf "xfs: quorlix / dd = %.4f (target < 0.01)\n", q / d }'
  else
    echo "xfs: skipped (no loop device here)"
  fi
else
  echo "xfs: skipped (mkfs.xfs missing or not root)"
fi
