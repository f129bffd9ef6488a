# The WebAssembly build (emcmake cmake ... -DQUORLIX_FILE_LAYER=OFF; see
# scripts/wasm.sh): the in-memory library with its own CRC-32, inflater and
# Unicode tables in place of zlib and utf8proc, linked with the C interface
# into an ES module for browsers, workers and Node (js/). No threads, no eval,
# no file system; the memory grows as inputs need.
if(QUORLIX_FILE_LAYER)
  message(FATAL_ERROR "the WebAssembly build has no file layer: configure with -DQUORLIX_FILE_LAYER=OFF")
endif()

target_sources(quorlix PRIVATE src/portable/unicode.cpp src/portable/inflate.cpp)
target_compile_definitions(quorlix PRIVATE QUORLIX_PORTABLE)
# WebAssembly SIMD (every current browser, Node 16.4 and later): the JPEG scan
# passes over entropy-coded data in 16-byte lanes, which without it become
# byte-by-byte code about four times slower.
target_compile_options(quorlix PRIVATE -msimd128)
target_link_libraries(quorlix PRIVATE quorlix_warnings)

# The module the package loads: js/build.mjs copies quorlix-glue.js and
# quorlix-glue.wasm into js/dist/. The .wasm is always handed over by the
# package (instantiateWasm), so the glue never fetches or reads files itself.
set(QUORLIX_WASM_EXPORTS
  _malloc _free
  _quorlix_clean _quorlix_info _quorlix_findings _quorlix_code_name
  _quorlix_result_code _quorlix_result_data _quorlix_result_message _quorlix_result_json _quorlix_result_free
  _quorlix_version_string _quorlix_formats)
list(JOIN QUORLIX_WASM_EXPORTS "," QUORLIX_WASM_EXPORT_LIST)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/quorlix_wasm.cpp
     CONTENT "// The module's code comes whole from the library.\n")
add_executable(quorlix_wasm ${PROJECT_BINARY_DIR}/quorlix_wasm.cpp)
set_target_properties(quorlix_wasm PROPERTIES OUTPUT_NAME quorlix-glue SUFFIX .js)
target_link_libraries(quorlix_wasm PRIVATE quorlix)
target_link_options(quorlix_wasm PRIVATE
  --no-entry
  -msimd128
  -sMODULARIZE=1
  -sEXPORT_ES6=1
  -sEXPORT_NAME=createQuorlix
  -sENVIRONMENT=web,worker
  -sFILESYSTEM=0
  -sDYNAMIC_EXECUTION=0
  -sALLOW_MEMORY_GROWTH=1
  -sMAXIMUM_MEMORY=4GB
  -sTEXTDECODER=2
  -sEXPORTED_FUNCTIONS=${QUORLIX_WASM_EXPORT_LIST}
  -sEXPORTED_RUNTIME_METHODS=UTF8ToString)
