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
