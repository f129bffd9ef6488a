# Install rules. Three components, which the Debian packages follow:
#   runtime      the program, the manual page, shell completions and the
#                documentation
#   library      the shared library
#   development  headers, the static library, the shared library's link
#                name, the CMake package, the pkg-config file, the example
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUORLIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quorlix)

# Completion folders. Debian's zsh reads packaged completions from
# vendor-completions and only /usr/local's site-functions, so a /usr install
# goes to the former.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(quorlix_zsh_dir ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
else()
  set(quorlix_zsh_dir ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
endif()
set(QUORLIX_BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    CACHE STRING "Where the bash completion is installed")
set(QUORLIX_ZSH_COMPLETION_DIR ${quorlix_zsh_dir} CACHE STRING "Where the zsh completion is installed")
set(QUORLIX_FISH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
    CACHE STRING "Where the fish completion is installed")

# ---- libraries, program, headers ---------------------------------------------
set_target_properties(quorlix PROPERTIES EXPORT_NAME quorlix_static)
install(TARGETS quorlix EXPORT quorlixTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
if(TARGET quorlix_shared)
  install(TARGETS quorlix_shared EXPORT quorlixTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development)
endif()
install(TARGETS quorlix_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(DIRECTORY include/quorlix DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# ---- CMake package: quorlix::quorlix, quorlix::quorlix_shared, quorlix::quorlix_static
install(EXPORT quorlixTargets NAMESPACE quorlix:: DESTINATION ${QUORLIX_CMAKE_DIR} COMPONENT development)
configure_package_config_file(cmake/quorlixConfig.cmake.in ${PROJECT_BINARY_DIR}/quorlixConfig.cmake
                              INSTALL_DESTINATION ${QUORLIX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quorlixConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quorlixConfig.cmake ${PROJECT_BINARY_DIR}/quorlixConfigVersion.cmake
        DESTINATION ${QUORLIX_CMAKE_DIR} COMPONENT development)

# ---- pkg-config ----------------------------------------------------------------
# A /usr install names its folders plainly; any other prefix is found from
# the file's own place, so a tree installed with `cmake --install --prefix`
# can be moved.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QUORLIX_PC_PREFIX "/usr")
else()
  file(RELATIVE_PATH quorlix_pc_up ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" quorlix_pc_up "${quorlix_pc_up}")
  set(QUORLIX_PC_PREFIX "\${pcfiledir}/${quorlix_pc_up}")
endif()
set(QUORLIX_PC_BROTLI "")
if(QUORLIX_BROTLI)
  set(QUORLIX_PC_BROTLI " libbrotlidec")
endif()
if(QUORLIX_OFFICE)
  string(APPEND QUORLIX_PC_BROTLI " pugixml")
endif()
if(QUORLIX_PDF)
  # libqpdf.pc leaves out GnuTLS, which its archive needs.
  string(APPEND QUORLIX_PC_BROTLI " libqpdf gnutls")
endif()
configure_file(cmake/quorlix.pc.in ${PROJECT_BINARY_DIR}/quorlix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorlix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# ---- manual page, completions, documents -----------------------------------------
find_program(QUORLIX_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/quorlix.1.gz
                   COMMAND ${QUORLIX_GZIP} -9nc ${PROJECT_SOURCE_DIR}/docs/quorlix.1 > ${PROJECT_BINARY_DIR}/quorlix.1.gz
                   DEPENDS ${PROJECT_SOURCE_DIR}/docs/quorlix.1
                   COMMENT "Compressing the manual page")
add_custom_target(quorlix_manual ALL DEPENDS ${PROJECT_BINARY_DIR}/quorlix.1.gz)
install(FILES ${PROJECT_BINARY_DIR}/quorlix.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

install(FILES completions/quorlix.bash DESTINATION ${QUORLIX_BASH_COMPLETION_DIR} RENAME quorlix COMPONENT runtime)
install(FILES completions/_quorlix DESTINATION ${QUORLIX_ZSH_COMPLETION_DIR} COMPONENT runtime)
install(FILES completions/quorlix.fish DESTINATION ${QUORLIX_FISH_COMPLETION_DIR} COMPONENT runtime)

install(FILES README.md docs/what-is-removed.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
install(FILES examples/clean_in_memory.cpp examples/CMakeLists.txt
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT development)
