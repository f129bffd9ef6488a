#!/usr/bin/env bash
# Builds the WebAssembly module with Debian's emscripten, the npm package in
# js/ (js/dist/) and the page in web/ (build/web/), installing what they need
# (Debian packages; npm packages into js/node_modules from js/package-lock.json).
#   scripts/wasm.sh          build
#   scripts/wasm.sh test     build, then run the Node tests, the type check of the package
#                            (tsc --strict) and the Chromium tests (the
#                            page, and cleaned movies played in a <video> element)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/deps.sh wasm

# emscripten writes into its cache; Debian's is read-only and prebuilt, so a
# cache of our own under build/ points at its libraries.
export EM_CACHE=$root/build/emcache
if [[ ! -e $EM_CACHE/sysroot_install.stamp ]]; then
  mkdir -p "$EM_CACHE"
  system_cache=$(dirname "$(readlink -f "$(command -v emcc)")")/cache
  [[ -d $system_cache/sysroot ]] || system_cache=/usr/share/emscripten/cache
  ln -sfn "$system_cache/sysroot" "$EM_CACHE/sysroot"
  cp "$system_cache/sysroot_install.stamp" "$EM_CACHE/"
fi
# emscripten's JavaScript tools load Debian's node modules (acorn), which a
# Node.js from elsewhere does not look for.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}

echo "==> wasm build"
emcmake cmake -S . -B build/wasm -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORLIX_FILE_LAYER=OFF -DQUORLIX_WERROR=ON >/dev/null
cmake --build build/wasm -j "$(nproc)"

echo "==> npm package"
(cd js && { [[ -d node_modules ]] && npm ls --silent >/dev/null 2>&1 || npm ci --no-audit --no-fund --loglevel=error; })
node js/build.mjs build/wasm

if [[ ${1:-} == test ]]; then
  echo "==> node tests"
  (cd js && node --test test/node.test.mjs)
  echo "==> types"
  (cd js && node_modules/.bin/tsc -p tsconfig.json)
  echo "==> browser tests"
  node --test web/test/serve.test.mjs
  node --test web/test/page.test.mjs
  node --test web/test/video.test.mjs
fi
