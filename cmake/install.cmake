# What `cmake --install` puts under the prefix, and the CMake package that
# lets another project use the listener library:
#
#   find_package(vqs REQUIRED)
#   target_link_libraries(app PRIVATE vqs::listener)
#
# Components: "runtime" (wyx, its man page and completions, the scenario
# runner) and "development" (the static libraries, the public headers, the
# package files). packaging.cmake makes one Debian package of each.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(WIN32)
  # The Windows .zip is flat: the .exe files beside a short README and the license.
  install(TARGETS wyx mid_iteration_alarm RUNTIME DESTINATION . COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/packaging/README-windows.txt DESTINATION .
          RENAME README.txt COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt
          COMPONENT runtime)
  # The MinGW build takes SQLite from an amalgamation built in the tree, which
  # a consumer could not find again; the library is offered on Linux only.
  return()
endif()

install(TARGETS wyx RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
# The scenario runner is no user command: it goes with the programs the
# package runs itself, not on PATH.
install(TARGETS mid_iteration_alarm RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vqs
        COMPONENT runtime)
# The program `wyx bridge` runs in its place (src/bridge/CMakeLists.txt): no
# command of its own either.
if(TARGET wyx-bridge)
  install(TARGETS wyx-bridge RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vqs
          COMPONENT runtime)
endif()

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

# Shell completions for wyx, each where its shell looks for a package's
# completions, when the tree has it.
set(vqs_completions ${PROJECT_SOURCE_DIR}/completions)
foreach(completion
    "wyx.bash|${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions|wyx"
    "_wyx|${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions|_wyx"
    "wyx.fish|${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d|wyx.fish")
  string(REPLACE "|" ";" completion "${completion}")
  list(GET completion 0 source)
  list(GET completion 1 destination)
  list(GET completion 2 name)
  if(EXISTS ${vqs_completions}/${source})
    install(FILES ${vqs_completions}/${source} DESTINATION ${destination} RENAME ${name}
            COMPONENT runtime)
  endif()
endforeach()

# The listener library is four static libraries; vqs::listener (vqs_wyx)
# brings the other three along as link dependencies.
set(vqs_libraries vqs_support vqs_platform vqs_common vqs_wyx)
set_target_properties(vqs_support PROPERTIES EXPORT_NAME support)
set_target_properties(vqs_platform PROPERTIES EXPORT_NAME platform)
set_target_properties(vqs_common PROPERTIES EXPORT_NAME common)
set_target_properties(vqs_wyx PROPERTIES EXPORT_NAME listener)
install(TARGETS ${vqs_libraries}
        EXPORT vqsTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
# A stripped install (cmake --install --strip, and CPack) strips the
# programs; CMake leaves static libraries as they are, so their debug
# sections (and the compiler's notes) are taken out here, as Debian's
# dh_strip does. Their symbols stay: they are what links.
if(CMAKE_STRIP)
  foreach(library ${vqs_libraries})
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment
          --remove-section=.note --enable-deterministic-archives
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${library}>\"
          COMMAND_ERROR_IS_FATAL ANY)
      endif()" COMPONENT development)
  endforeach()
endif()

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
