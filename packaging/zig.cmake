# Toolchain for the portable wheel: zig's clang targeting glibc 2.17 (manylinux2014).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-c++)

# zig ships no clang-scan-deps, and the project has no C++ modules to scan.
set(CMAKE_CXX_SCAN_FOR_MODULES OFF)

# zig links its libc++ statically; its linker has no --exclude-libs.
set(VORLA_STATIC_RUNTIME OFF CACHE BOOL "" FORCE)

# __builtin_cpu_supports and double complex products call into the compiler's
# runtime. zig's (compiler_rt) is one object that also defines expf, logf, sincosf,
# exp, log, cos and more, and once it is linked those replace the C library's inside
# the module: results then differ from a GCC build in the last bit and run slower.
# GCC's libgcc.a defines the same helpers and no mathematical function, so it goes
# first and compiler_rt is never pulled in.
execute_process(COMMAND gcc -print-libgcc-file-name OUTPUT_VARIABLE VORLA_LIBGCC
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT EXISTS "${VORLA_LIBGCC}")
  file(GLOB VORLA_LIBGCC_FOUND /usr/lib/gcc/x86_64-linux-gnu/*/libgcc.a)
  if(VORLA_LIBGCC_FOUND)
    list(SORT VORLA_LIBGCC_FOUND COMPARE NATURAL ORDER DESCENDING)
    list(GET VORLA_LIBGCC_FOUND 0 VORLA_LIBGCC)
  endif()
endif()
if(NOT EXISTS "${VORLA_LIBGCC}")
  message(FATAL_ERROR "The portable build links GCC's libgcc.a (Debian: libgcc-12-dev), and none was found")
endif()
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${VORLA_LIBGCC}")
