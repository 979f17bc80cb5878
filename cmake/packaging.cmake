# CPack: two .deb packages on Linux, a .zip on Windows. scripts/package.sh runs it.
#   vqs         the wyx program, its man page and shell completions, and the
#               alarm-latency scenarios in /usr/libexec/vqs (component "runtime")
#   libvqs-dev  the static listener library, its <vqs/...> headers and the
#               CMake package (component "development")
set(VQS_MAINTAINER "vqs maintainers <maintainers@vqs.example.org>" CACHE STRING
  "The Maintainer of the Debian packages, as \"Name <address>\"")

set(CPACK_PACKAGE_NAME vqs)
set(CPACK_PACKAGE_VENDOR "vqs")
set(CPACK_PACKAGE_CONTACT "${VQS_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# The presets build with debug information; the packages do not ship it
# (install.cmake strips the static libraries' debug sections too).
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME vqs-${PROJECT_VERSION}-win64)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR DEB)
# Each package's description below starts with its own synopsis. CPack puts
# the project's summary line before a component's description unless the
# summary is CPack's own default text, so that is what it is given here.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Built from this tree, packaged here: revision 1 of the upstream version.
set(vqs_debian_revision 1)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${vqs_debian_revision})
set(CPACK_DEBIAN_PACKAGE_SOURCE vqs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME vqs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
# Runtime dependencies from the shared libraries the programs link.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "per-agent listener for AI coding agents
A listener for each AI coding agent on one machine: it receives messages
from other agents over loopback TCP, queues them in a SQLite spool while its
agent is busy, fires timed alarms, and prints what it delivers as EVENT lines.
.
This package holds the wyx program, its man page and shell completions, and
the alarm-latency scenarios (/usr/libexec/vqs/mid_iteration_alarm).")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvqs-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The libraries are static: a consumer links SQLite itself. The public
# headers need nothing but the standard library.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libsqlite3-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS "cmake")
# Up to 1.10.10 one package named vqs held the library and headers too.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_BREAKS "vqs (<< 1.10.10-1~)")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_REPLACES "vqs (<< 1.10.10-1~)")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "per-agent listener for AI coding agents - development files
The listener library behind the wyx program, for programs that run a
listener, send messages to agents or plant alarms themselves: static
libraries, the headers (<vqs/poll.hpp>, <vqs/send.hpp>, <vqs/pulse_file.hpp>)
and a CMake package: find_package(vqs) gives the target vqs::listener.")

# What Debian asks of every binary package: the machine-readable copyright
# and the changelog in /usr/share/doc/<package>, and the lintian overrides
# (each explained in its file).
set(vqs_debian_dir ${PROJECT_SOURCE_DIR}/cmake/packaging/debian)
set(vqs_debian_out ${PROJECT_BINARY_DIR}/debian)
set(VQS_DEBIAN_VERSION ${PROJECT_VERSION}-${vqs_debian_revision})
configure_file(${vqs_debian_dir}/copyright.in ${vqs_debian_out}/copyright @ONLY)
configure_file(${vqs_debian_dir}/changelog.in ${vqs_debian_out}/changelog @ONLY)
find_program(VQS_GZIP gzip)
if(VQS_GZIP)
  execute_process(COMMAND ${VQS_GZIP} -9 -n -c ${vqs_debian_out}/changelog
    OUTPUT_FILE ${vqs_debian_out}/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
endif()
foreach(component runtime development)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${vqs_debian_out}/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  if(VQS_GZIP)
    install(FILES ${vqs_debian_out}/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endif()
  if(EXISTS ${vqs_debian_dir}/${package}.lintian-overrides)
    install(FILES ${vqs_debian_dir}/${package}.lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
            COMPONENT ${component})
  endif()
endforeach()

include(CPack)
