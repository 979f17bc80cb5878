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
