# Platform rules for zig.cmake, read after CMake's own for the target.
if(APPLE)
  # CMake links a MODULE on macOS with -bundle, on which zig's linker crashes; a
  # dylib loads into CPython the same way.
  set(CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS "-shared")
endif()
