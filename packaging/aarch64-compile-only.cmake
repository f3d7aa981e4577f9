# CI's portability check: Debian's GCC cross-compiler for aarch64 Linux compiles the
# module and the core tests, and links nothing (the host has no aarch64 Python or
# GoogleTest to link against). Python's and NumPy's headers are the host's: the
# limited API and NumPy's C API declare the same things on both 64-bit Linuxes.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Every link and archive step only marks its output done.
foreach(rule CMAKE_CXX_LINK_EXECUTABLE CMAKE_CXX_CREATE_SHARED_MODULE CMAKE_CXX_CREATE_SHARED_LIBRARY
             CMAKE_CXX_CREATE_STATIC_LIBRARY CMAKE_CXX_ARCHIVE_CREATE CMAKE_CXX_ARCHIVE_APPEND
             CMAKE_CXX_ARCHIVE_FINISH)
  set(${rule} "<CMAKE_COMMAND> -E touch <TARGET>")
endforeach()
