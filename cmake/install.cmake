# What `cmake --install` puts under the prefix, and the CMake package that
# lets another project use the listener library:
#
#   find_package(vqs REQUIRED)
#   target_link_libraries(app PRIVATE vqs::listener)
#
# Components: "runtime" (the programs, the man page) and "development" (the
# static libraries, the public headers, the package files).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(WIN32)
  # The Windows .zip is flat: the .exe files beside a short README.
  install(TARGETS wyx mid_iteration_alarm RUNTIME DESTINATION . COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/packaging/README-windows.txt DESTINATION .
          RENAME README.txt COMPONENT runtime)
  # The MinGW build takes SQLite from an amalgamation built in the tree, which
  # a consumer could not find again; the library is offered on Linux only.
  return()
endif()

install(TARGETS wyx mid_iteration_alarm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT runtime)

# wyx(1), compressed as Debian's policy asks when gzip is at hand.
set(vqs_man_page ${PROJECT_SOURCE_DIR}/docs/wyx.1)
find_program(VQS_GZIP gzip)
if(VQS_GZIP)
  set(vqs_man_gz ${PROJECT_BINARY_DIR}/man/wyx.1.gz)
  add_custom_command(OUTPUT ${vqs_man_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${VQS_GZIP} -9 -n -c ${vqs_man_page} > ${vqs_man_gz}
    DEPENDS ${vqs_man_page}
    VERBATIM)
  add_custom_target(vqs_man_page ALL DEPENDS ${vqs_man_gz})
  install(FILES ${vqs_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
else()
  install(FILES ${vqs_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
endif()

# The listener library is four static libraries; vqs::listener (vqs_wyx)
# brings the other three along as link dependencies.
set_target_properties(vqs_support PROPERTIES EXPORT_NAME support)
set_target_properties(vqs_platform PROPERTIES EXPORT_NAME platform)
set_target_properties(vqs_common PROPERTIES EXPORT_NAME common)
set_target_properties(vqs_wyx PROPERTIES EXPORT_NAME listener)
install(TARGETS vqs_support vqs_platform vqs_common vqs_wyx
        EXPORT vqsTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)

# The public headers: what a caller of run_poll, send_to_agent and
# plant_alarm includes, as <vqs/...>. They include nothing else of the
# project's.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vqs DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT development FILES_MATCHING PATTERN "*.hpp")
install(FILES ${PROJECT_BINARY_DIR}/generated/vqs/version.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vqs COMPONENT development)

set(vqs_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vqs)
install(EXPORT vqsTargets NAMESPACE vqs:: DESTINATION ${vqs_cmake_dir} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/packaging/vqsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/vqsConfig.cmake
  INSTALL_DESTINATION ${vqs_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/vqsConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/vqsConfig.cmake
              ${PROJECT_BINARY_DIR}/package/vqsConfigVersion.cmake
        DESTINATION ${vqs_cmake_dir} COMPONENT development)
