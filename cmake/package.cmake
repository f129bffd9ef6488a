# Debian packages with CPack (one summary line, the project's description,
# heads each), from a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr (scripts/package.sh does that):
#   quorlix          the program, its manual page and shell completions
#   libquorlix1      the shared library (named after its soname)
#   libquorlix-dev   headers, static library, CMake package, pkg-config file
# The program's and the library's dependencies come from dpkg-shlibdeps; the
# program links the library statically, so it does not need libquorlix1.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorlix)
set(CPACK_PACKAGE_VENDOR "The quorlix developers")
set(CPACK_PACKAGE_CONTACT "The quorlix developers <maintainers@quorlix.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://quorlix.invalid")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime library development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME quorlix)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "quorlix removes EXIF, XMP, IPTC, comments, C2PA provenance, ICC profiles and
text chunks from JPEG, PNG and WebP files. Kept segments and chunks are copied
byte for byte, the output is written atomically, read back and cleaned again
as a check. It also reports what a file carries, as text or JSON.
This package holds the program.")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libquorlix${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
    "Shared library. The quorlix library cleans and inspects JPEG, PNG and WebP
images held in memory or in files, without decoding the picture.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquorlix-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libquorlix${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION}), libutf8proc-dev, zlib1g-dev, libbrotli-dev, libpugixml-dev, libqpdf-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS "pkg-config, cmake")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "Development files for C++20. The quorlix library cleans and inspects JPEG,
PNG and WebP images held in memory or in files. This package holds the
headers, the static library, the CMake package (find_package(quorlix), target
quorlix::quorlix) and the pkg-config file.")

include(CPack)
