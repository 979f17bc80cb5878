# Dependencies of the MinGW-w64 cross-build. Debian ships no MinGW builds of
# SQLite, GoogleTest, nlohmann JSON or CLI11, so they come from sources and
# headers already on the build machine (scripts/test-windows.sh prepares the
# SQLite amalgamation). Targets provided: SQLite::SQLite3, GTest::gtest,
# GTest::gtest_main, nlohmann_json::nlohmann_json, CLI11::CLI11 and
# Threads::Threads.

# --- SQLite: the amalgamation generated from Debian's sqlite3 source package.
set(VQS_SQLITE_AMALGAMATION_DIR "${PROJECT_SOURCE_DIR}/build/_deps" CACHE PATH
    "Folder holding sqlite3.c and sqlite3.h for the Windows build")
if(NOT EXISTS "${VQS_SQLITE_AMALGAMATION_DIR}/sqlite3.c"
   OR NOT EXISTS "${VQS_SQLITE_AMALGAMATION_DIR}/sqlite3.h")
  message(FATAL_ERROR "No SQLite amalgamation in ${VQS_SQLITE_AMALGAMATION_DIR}; "
                      "scripts/test-windows.sh generates it")
endif()
# Only the header is exposed, from a folder of its own.
set(vqs_sqlite_include "${CMAKE_BINARY_DIR}/_deps_include/sqlite")
file(MAKE_DIRECTORY "${vqs_sqlite_include}")
configure_file("${VQS_SQLITE_AMALGAMATION_DIR}/sqlite3.h" "${vqs_sqlite_include}/sqlite3.h" COPYONLY)
add_library(vqs_sqlite3 STATIC "${VQS_SQLITE_AMALGAMATION_DIR}/sqlite3.c")
target_include_directories(vqs_sqlite3 SYSTEM PUBLIC "${vqs_sqlite_include}")
# Serialized threading as in Debian's libsqlite3; the project never loads
# extensions, so that code (LoadLibrary) is left out.
target_compile_definitions(vqs_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
# Third-party code: its warnings are not ours to fix.
target_compile_options(vqs_sqlite3 PRIVATE -w)
add_library(SQLite::SQLite3 ALIAS vqs_sqlite3)

# --- GoogleTest from Debian's source tree, built with the cross compiler.
set(vqs_googletest_dir /usr/src/googletest CACHE PATH "GoogleTest source tree")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
add_subdirectory("${vqs_googletest_dir}" "${CMAKE_BINARY_DIR}/_deps/googletest" EXCLUDE_FROM_ALL)
if(NOT TARGET GTest::gtest)
  add_library(GTest::gtest ALIAS gtest)
endif()
if(NOT TARGET GTest::gtest_main)
  add_library(GTest::gtest_main ALIAS gtest_main)
endif()

# --- Header-only libraries. Their include folder must not be /usr/include
# itself (that would pull in the build machine's Linux headers), so each one
# gets a folder in the build tree holding a single link to its header folder.
function(vqs_header_only_target target link_name header_dir)
  if(NOT IS_DIRECTORY "${header_dir}")
    message(FATAL_ERROR "${header_dir} not found (install the Debian package)")
  endif()
  set(folder "${CMAKE_BINARY_DIR}/_deps_include/${link_name}")
  file(MAKE_DIRECTORY "${folder}")
  if(NOT EXISTS "${folder}/${link_name}")
    file(CREATE_LINK "${header_dir}" "${folder}/${link_name}" SYMBOLIC)
  endif()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} SYSTEM INTERFACE "${folder}")
endfunction()
vqs_header_only_target(nlohmann_json::nlohmann_json nlohmann /usr/include/nlohmann)
vqs_header_only_target(CLI11::CLI11 CLI /usr/include/CLI)

# --- Threads: the posix-threads MinGW variant provides winpthreads.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# --- UTF-8 as the process code page. Every executable carries a manifest with
# activeCodePage UTF-8 (Windows 10 1903 and later; Wine honours it too), so
# main's char** argv and every narrow C-runtime call see UTF-8 rather than the
# machine's ANSI code page, in which "ü" or "✓" would not survive. It also
# declares longPathAware: where the system allows long paths
# (LongPathsEnabled), calls given plain paths past MAX_PATH work too; the
# platform layer gives its own calls and SQLite the "\\?\" form anyway.
find_program(VQS_WINDRES NAMES ${CMAKE_RC_COMPILER} x86_64-w64-mingw32-windres REQUIRED)
set(vqs_manifest_dir "${CMAKE_BINARY_DIR}/_deps/manifest")
file(MAKE_DIRECTORY "${vqs_manifest_dir}")
file(WRITE "${vqs_manifest_dir}/utf8.manifest"
[=[<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly manifestVersion="1.0" xmlns="urn:schemas-microsoft-com:asm.v1">
  <application xmlns="urn:schemas-microsoft-com:asm.v3">
    <windowsSettings>
      <activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>
      <longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>
    </windowsSettings>
  </application>
</assembly>
]=])
file(WRITE "${vqs_manifest_dir}/utf8_manifest.rc"
  "#include <winuser.h>\nCREATEPROCESS_MANIFEST_RESOURCE_ID RT_MANIFEST \"utf8.manifest\"\n")
execute_process(
  COMMAND "${VQS_WINDRES}" utf8_manifest.rc -O coff -o utf8_manifest.o
  WORKING_DIRECTORY "${vqs_manifest_dir}"
  RESULT_VARIABLE vqs_windres_result)
if(NOT vqs_windres_result EQUAL 0)
  message(FATAL_ERROR "windres could not compile the UTF-8 manifest")
endif()
# An object file on the link line is always linked whole, so its manifest
# resource lands in every executable without naming each target.
string(APPEND CMAKE_EXE_LINKER_FLAGS " \"${vqs_manifest_dir}/utf8_manifest.o\"")

# --- Version resource. vqs_add_version_resource(<target> <description>)
# gives an executable a VERSIONINFO resource (file and product version from
# the project, shown by Explorer's Details tab and PowerShell's VersionInfo)
# compiled from cmake/version.rc.in by windres. Only the Windows build
# defines it: callers guard with if(COMMAND vqs_add_version_resource).
set(vqs_version_template "${CMAKE_CURRENT_LIST_DIR}/version.rc.in")
function(vqs_add_version_resource target description)
  set(VQS_RC_NAME "${target}")
  set(VQS_RC_DESCRIPTION "${description}")
  set(folder "${CMAKE_BINARY_DIR}/_deps/version")
  configure_file("${vqs_version_template}" "${folder}/${target}.rc" @ONLY)
  add_custom_command(
    OUTPUT "${folder}/${target}_version.o"
    COMMAND "${VQS_WINDRES}" "${target}.rc" -O coff -o "${target}_version.o"
    WORKING_DIRECTORY "${folder}"
    DEPENDS "${folder}/${target}.rc"
    COMMENT "Compiling the version resource of ${target}"
    VERBATIM)
  set_source_files_properties("${folder}/${target}_version.o" PROPERTIES
    EXTERNAL_OBJECT TRUE GENERATED TRUE)
  target_sources(${target} PRIVATE "${folder}/${target}_version.o")
endfunction()
