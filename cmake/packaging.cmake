# CPack: a .deb on Linux, a .zip on Windows. scripts/package.sh runs it.
set(CPACK_PACKAGE_NAME vqs)
set(CPACK_PACKAGE_VENDOR "vqs")
set(CPACK_PACKAGE_CONTACT "vqs maintainers <vqs@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
# The presets build with debug information; the packages do not ship it.
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME vqs-${PROJECT_VERSION}-win64)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A listener for each AI coding agent on one machine: it receives messages from
other agents over loopback TCP, queues them in a SQLite spool while its agent
is busy, fires timed alarms, and prints what it delivers as EVENT lines.
Includes the wyx program, its man page, the alarm-latency scenarios and the
static listener library with its CMake package (find_package(vqs)).")
  # Runtime dependencies from the shared libraries the programs link.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # A consumer of the static library also needs these headers and libraries.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libsqlite3-dev, nlohmann-json3-dev, cmake")
endif()

include(CPack)
