# Third-party libraries, found the ordinary way. Every target below is what
# the project links: SQLite::SQLite3, nlohmann_json::nlohmann_json,
# CLI11::CLI11, GTest::gtest and GTest::gtest_main.
if(CMAKE_CROSSCOMPILING AND WIN32)
  # The Windows cross-build brings its own SQLite, GoogleTest and header-only paths.
  include(${CMAKE_CURRENT_LIST_DIR}/windows_dependencies.cmake)
else()
  find_package(SQLite3 REQUIRED)
  find_package(nlohmann_json 3.10 REQUIRED)
  find_package(CLI11 REQUIRED)
  find_package(GTest REQUIRED)
  find_package(Threads REQUIRED)
endif()

# The NATS C client for `wyx bridge` (Debian's libnats-dev), found through
# pkg-config. VQS_BRIDGE defaults to whether it was found; the Windows
# cross-build has no such client and builds the command's stub.
if(NOT (CMAKE_CROSSCOMPILING AND WIN32))
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(LIBNATS QUIET IMPORTED_TARGET libnats)
  endif()
endif()
if(LIBNATS_FOUND)
  set(vqs_bridge_default ON)
else()
  set(vqs_bridge_default OFF)
endif()
option(VQS_BRIDGE "Build `wyx bridge` with the NATS C client" ${vqs_bridge_default})
if(VQS_BRIDGE AND NOT LIBNATS_FOUND)
  message(FATAL_ERROR "VQS_BRIDGE is on but the NATS C client (libnats-dev) was not found")
endif()
message(STATUS "wyx bridge: ${VQS_BRIDGE}")
