# The shared library beside the static one. It is linked from the whole
# static archive, so every source is compiled once; the static library is
# therefore built position-independent. Targets inside this build (the tool,
# the tests) keep linking the static library `quorlix`.
option(QUORLIX_BUILD_SHARED "Build the shared library beside the static one" ON)
if(NOT QUORLIX_BUILD_SHARED)
  return()
endif()

include(GNUInstallDirs)
set_target_properties(quorlix PROPERTIES POSITION_INDEPENDENT_CODE ON)

# add_library needs one source; the code itself comes from the archive.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/quorlix_shared.cpp
     CONTENT "// The code of the shared library comes whole from the static library.\n")
add_library(quorlix_shared SHARED ${PROJECT_BINARY_DIR}/quorlix_shared.cpp)
set_target_properties(quorlix_shared PROPERTIES
  OUTPUT_NAME quorlix
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  EXPORT_NAME quorlix_shared)
target_include_directories(quorlix_shared PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(quorlix_shared PUBLIC cxx_std_20)
target_link_libraries(quorlix_shared PRIVATE "$<BUILD_INTERFACE:$<LINK_LIBRARY:WHOLE_ARCHIVE,quorlix>>")
# The C interface's symbols carry the version node QUORLIX_1; the C++
# interface stays exported as it was.
target_link_options(quorlix_shared PRIVATE LINKER:--version-script=${PROJECT_SOURCE_DIR}/src/c_api/quorlix.map)
set_property(TARGET quorlix_shared APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/c_api/quorlix.map)
# A symbol the library needs but does not link (utf8proc, zlib) fails the build
# here rather than a user's link later. Sanitizer builds leave their runtime
# to the executable, so their libraries have undefined symbols by design.
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  target_link_options(quorlix_shared PRIVATE LINKER:--no-undefined)
endif()
