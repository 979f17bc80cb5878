# Cross-compiling for Windows x86-64 with Debian's MinGW-w64 (posix threads
# variant, so std::thread and std::mutex work). The runtime is linked
# statically: the .exe files need no MinGW DLLs beside them, under Wine or on
# a real Windows machine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VQS_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VQS_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VQS_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VQS_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VQS_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC 12 at -O3 (the Release preset) reports -Wrestrict inside libstdc++'s
# char_traits for plain `"literal" + std::string` (GCC bug 105651); with
# warnings as errors that false positive would stop the build.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest (and CMake's own checks that run programs) start the .exe files
# through Wine's 64-bit loader, which Debian keeps off PATH.
find_program(VQS_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT VQS_WINE64)
  find_program(VQS_WINE64 NAMES wine64 wine)
endif()
if(VQS_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VQS_WINE64})
endif()
