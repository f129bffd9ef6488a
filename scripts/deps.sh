#!/usr/bin/env bash
# Installs the Debian packages a task needs, when they are missing.
#   scripts/deps.sh build         compilers, CMake, Ninja, utf8proc
#   scripts/deps.sh test          GoogleTest, Google Benchmark, sanitizer runtime
#   scripts/deps.sh integration   real image tools used as oracles
#   scripts/deps.sh bench         peer tools to compare against
#   scripts/deps.sh package       Debian packaging, manual page linters, shells for completions
set -euo pipefail

declare -A groups=(
  [build]="cmake ninja-build g++ pkg-config libutf8proc-dev zlib1g-dev"
  [test]="clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev"
  [bench]="hyperfine libimage-exiftool-perl webp libjpeg-turbo-progs imagemagick exiv2 mat2 time python3 libjxl-tools"
  [package]="dpkg-dev file groff-base mandoc man-db bash-completion zsh fish"
  [integration]="libimage-exiftool-perl webp netpbm pngcheck libjpeg-turbo-progs imagemagick python3 libheif-examples libavif-bin gifsicle libjxl-tools libtiff-tools"
)

wanted=()
for group in "$@"; do
  [[ -n "${groups[$group]:-}" ]] || { echo "deps.sh: unknown group '$group'" >&2; exit 2; }
  for pkg in ${groups[$group]}; do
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
