# Dependencies of the MinGW-w64 cross-build (filled in by the Windows build work).
message(FATAL_ERROR "The Windows cross-build is not set up yet")
