# Platform rules for zig.cmake, read after CMake's own for the target.
if(APPLE)
  # CMake links a MODULE on macOS with -bundle, on which zig's linker crashes; a
  # dylib loads into CPython the same way.
  set(CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS "-shared")
  # zig's linker ignores -exported_symbols_list, and its static libc++ exports weak
  # operator new and delete: once linked, the module is left exporting only its
  # PyInit_ function (its ad-hoc signature renewed).
  list(APPEND CMAKE_CXX_CREATE_SHARED_MODULE
       "${VORLA_ZIG_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/macho_exports.py <TARGET>")
endif()
