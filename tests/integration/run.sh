#!/usr/bin/env bash
# Integration stage: real encoders and metadata writers make images, the given
# quorlix binary cleans them and the shared corpus, and independent tools
# (exiftool, djpeg, pngtopam, dwebp, pngcheck, webpmux, webpinfo) judge the
# result. The tools come from Debian's packages: bash scripts/deps.sh integration.
#
#   tests/integration/run.sh build/release/quorlix
#
# QUORLIX_CORPUS names another corpus folder (default: ../shared/corpus beside
# the repository). Everything is made in a temporary folder that is removed on
# exit. Prints one "ok"/"FAIL" line per check and ends with
# "integration: N passed, M failed"; exits non-zero on any failure.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

setup_failed() {
  echo "FAIL setup: $1"
  echo "integration: 0 passed, 1 failed"
  exit 1
}

[[ $# -eq 1 ]] || { echo "usage: $0 path/to/quorlix" >&2; exit 2; }
quorlix=$1
[[ -x $quorlix && -f $quorlix ]] || setup_failed "$quorlix is not an executable file"
quorlix=$(cd "$(dirname "$quorlix")" && pwd)/$(basename "$quorlix")

# ImageMagick from the distribution: another "convert" may come first on PATH
convert=""
for candidate in /usr/bin/convert-im6.q16 /usr/bin/convert /usr/bin/magick; do
  if [[ -x $candidate ]] && "$candidate" -version 2>/dev/null | grep -q ImageMagick; then
    convert=$candidate
    break
  fi
done
[[ -n $convert ]] || setup_failed "ImageMagick is missing (bash scripts/deps.sh integration)"

missing=()
for tool in python3 exiftool cjpeg djpeg cwebp dwebp webpmux webpinfo img2webp pngtopam pnmtopng pngcheck; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
[[ ${#missing[@]} -eq 0 ]] || setup_failed "missing tools: ${missing[*]} (bash scripts/deps.sh integration)"

corpus=${QUORLIX_CORPUS:-$(dirname "$root")/shared/corpus}

work=$(mktemp -d "${TMPDIR:-/tmp}/quorlix-integration.XXXXXX")
trap 'rm -rf "$work"' EXIT

# a private copy, so that a rebuild running beside the stage cannot disturb it
cp "$quorlix" "$work/quorlix"

status=0
python3 "$here/stage.py" --quorlix "$work/quorlix" --work "$work" --corpus "$corpus" --convert "$convert" || status=$?
python3 "$here/formats_stage.py" --quorlix "$work/quorlix" --work "$work" --corpus "$corpus" --convert "$convert" || status=$?
python3 "$here/video_stage.py" --quorlix "$work/quorlix" --work "$work" --corpus "$corpus" || status=$?
python3 "$here/stills_stage.py" --quorlix "$work/quorlix" --work "$work" --corpus "$corpus" --convert "$convert" || status=$?
python3 "$here/audio_stage.py" --quorlix "$work/quorlix" --work "$work" --corpus "$corpus" || status=$?
# Debian's interpreter, where python-docx, openpyxl and Pillow are installed.
python=/usr/bin/python3
[[ -x $python ]] || python=python3
"$python" "$here/office_stage.py" --quorlix "$work/quorlix" --work "$work" --corpus "$corpus" --convert "$convert" || status=$?
"$python" "$here/pdf_stage.py" --quorlix "$work/quorlix" --work "$work" --corpus-docs "$(dirname "$root")/shared/corpus-docs" || status=$?
exit "$status"
