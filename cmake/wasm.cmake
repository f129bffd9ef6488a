# The WebAssembly build (emcmake cmake, see scripts/wasm.sh): the library
# without the file layer, with its own CRC-32 and Unicode tables in place of
# zlib and utf8proc, linked with the C interface into an ES module for
# browsers, workers and Node. No threads, no eval, no file system.
set(QUORLIX_WASM_SOURCES
  src/c2pa.cpp
  src/context.cpp
  src/edit_plan.cpp
  src/errors.cpp
  src/format.cpp
  src/formats/box.cpp
  src/formats/gif.cpp
  src/formats/heif.cpp
  src/info.cpp
  src/jpeg.cpp
  src/metadata.cpp
  src/orientation.cpp
  src/png.cpp
  src/policy.cpp
  src/portable/unicode.cpp
  src/quorlix.cpp
  src/quote.cpp
  src/webp.cpp)

add_library(quorlix STATIC ${QUORLIX_WASM_SOURCES})
target_include_directories(quorlix PUBLIC include PRIVATE src)
target_compile_definitions(quorlix PRIVATE QUORLIX_PORTABLE QUORLIX_NO_FILE_LAYER)
target_compile_options(quorlix PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Werror)
