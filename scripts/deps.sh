#!/usr/bin/env bash
# Installs the Debian packages a task needs, when they are missing.
#   scripts/deps.sh build         compilers, CMake, Ninja, utf8proc
#   scripts/deps.sh test          GoogleTest, Google Benchmark, sanitizer runtime
#   scripts/deps.sh integration   real image tools used as oracles
#   scripts/deps.sh bench         peer tools to compare against
#   scripts/deps.sh package       Debian packaging, manual page linters, shells for completions
#   scripts/deps.sh python        the Python package's build (cffi, headers, venv) and tests (pytest, Dask)
#   scripts/deps.sh wasm          emscripten, Node.js and npm, Chromium for the page tests
set -euo pipefail

declare -A groups=(
  [build]="cmake ninja-build g++ pkg-config libutf8proc-dev zlib1g-dev libbrotli-dev libpugixml-dev libqpdf-dev libunistring-dev"
  [test]="clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev"
  [bench]="hyperfine libimage-exiftool-perl webp libjpeg-turbo-progs imagemagick exiv2 mat2 time python3 libjxl-tools libzip-dev pkg-config gcc"
  [package]="dpkg-dev file groff-base mandoc man-db bash-completion zsh fish"
  [python]="python3 python3-dev python3-venv python3-cffi python3-pycparser python3-setuptools python3-wheel python3-pytest python3-dask python3-distributed python3-fsspec"
  [wasm]="emscripten nodejs npm chromium"
  [integration]="libimage-exiftool-perl webp netpbm pngcheck libjpeg-turbo-progs imagemagick python3 libheif-examples libavif-bin gifsicle ffmpeg libjxl-tools libtiff-tools mediainfo libraw-bin flac vorbis-tools opus-tools id3v2 python3-mutagen sox unzip libarchive-zip-perl python3-docx python3-openpyxl python3-pil qpdf poppler-utils libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui fonts-dejavu-core"
)

# Packages another installed package may provide under another name (a
# Node.js build that carries its own npm conflicts with Debian's): present
# when their command is.
declare -A commands=([npm]=npm)

wanted=()
for group in "$@"; do
  [[ -n "${groups[$group]:-}" ]] || { echo "deps.sh: unknown group '$group'" >&2; exit 2; }
  for pkg in ${groups[$group]}; do
    [[ -n "${commands[$pkg]:-}" ]] && command -v "${commands[$pkg]}" >/dev/null && continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || wanted+=("$pkg")
  done
done
[[ ${#wanted[@]} -eq 0 ]] && exit 0

echo "Installing: ${wanted[*]}"
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${wanted[@]}" >/dev/null
