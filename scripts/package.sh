#!/usr/bin/env bash
# Builds the Debian packages into build/package:
#   quorlix_<version>_<arch>.deb         the program, its manual page, completions
#   libquorlix1_<version>_<arch>.deb     the shared library
#   libquorlix-dev_<version>_<arch>.deb  headers, static library, CMake and pkg-config files
# A build of its own, installed under /usr, in release mode and without tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh build package
# The packaged program links the system's shared libraries, as Debian
# expects, instead of carrying its own static copies.
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DQUORLIX_BUILD_TESTS=OFF -DQUORLIX_STATIC_TOOL=OFF >/dev/null
cmake --build build/package -j "$(nproc)"
rm -f build/package/*.deb
(cd build/package && cpack -G DEB >/dev/null)
for deb in build/package/*.deb; do
  echo "$deb: $(stat -c %s "$deb") bytes"
  dpkg-deb -f "$deb" Package Version Installed-Size Depends | sed 's/^/  /'
done
