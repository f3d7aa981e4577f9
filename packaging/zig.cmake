# Toolchain for the portable wheels: zig's clang for the target named by the
# environment variable VORLA_ZIG_TARGET (read by zig-c++ too, so it must be set for
# the build as well as the configuration):
#   x86_64-linux-gnu.2.17 (the default), aarch64-linux-gnu.2.17  manylinux2014
#   x86_64-windows-gnu                                           win_amd64
#   aarch64-macos.11.0, x86_64-macos.11.0                        macosx_11_0
set(VORLA_ZIG_TARGET "$ENV{VORLA_ZIG_TARGET}")
if(NOT VORLA_ZIG_TARGET)
  set(VORLA_ZIG_TARGET x86_64-linux-gnu.2.17)
endif()
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${VORLA_ZIG_TARGET}")
if(VORLA_ZIG_TARGET MATCHES "-linux-")
  set(CMAKE_SYSTEM_NAME Linux)
elseif(VORLA_ZIG_TARGET MATCHES "-windows-")
  set(CMAKE_SYSTEM_NAME Windows)
  # CPython and NumPy for Windows, as packaging/windows_python.sh prepares them in the
  # directory VORLA_WINDOWS_PYTHON names (the host's headers describe Linux: NumPy's
  # say a C long has 64 bits). FindPython also wants the DLL the import library
  # stands for. FORCE: scikit-build-core presets the host's.
  set(VORLA_WINDOWS_PYTHON "$ENV{VORLA_WINDOWS_PYTHON}")
  if(VORLA_WINDOWS_PYTHON)
    set(Python_INCLUDE_DIR "${VORLA_WINDOWS_PYTHON}/include" CACHE PATH "" FORCE)
    set(Python_SABI_LIBRARY "${VORLA_WINDOWS_PYTHON}/libs/python3.lib" CACHE FILEPATH "" FORCE)
    set(_Python_RUNTIME_SABI_LIBRARY_RELEASE "${VORLA_WINDOWS_PYTHON}/python/python3.dll" CACHE FILEPATH "" FORCE)
    set(Python_NumPy_INCLUDE_DIR "${VORLA_WINDOWS_PYTHON}/numpy/include" CACHE PATH "" FORCE)
  endif()
elseif(VORLA_ZIG_TARGET MATCHES "-macos")
  set(CMAKE_SYSTEM_NAME Darwin)
  # Without the version in the target zig builds for its newest macOS.
  string(REGEX MATCH "[0-9]+\\.[0-9]+$" CMAKE_OSX_DEPLOYMENT_TARGET "${VORLA_ZIG_TARGET}")
  set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)  # zig's -target says it
else()
  message(FATAL_ERROR "VORLA_ZIG_TARGET=${VORLA_ZIG_TARGET}: no wheel is built for it")
endif()
# The Python that runs zig (it has the ziglang package) runs the build's scripts too.
set(VORLA_ZIG_PYTHON "$ENV{VORLA_ZIG_PYTHON}")
if(NOT VORLA_ZIG_PYTHON)
  set(VORLA_ZIG_PYTHON python3)
endif()
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-c++)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/zig-ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/zig-ranlib CACHE FILEPATH "" FORCE)

# zig ships no clang-scan-deps, and the project has no C++ modules to scan.
set(CMAKE_CXX_SCAN_FOR_MODULES OFF)

# zig links its libc++ statically; its linker has no --exclude-libs.
set(VORLA_STATIC_RUNTIME OFF CACHE BOOL "" FORCE)

if(CMAKE_SYSTEM_NAME STREQUAL Linux)
  # __builtin_cpu_supports and the like call into the compiler's runtime. zig's
  # (compiler_rt) is one object that also defines expf, logf, sincosf, exp, log, cos
  # and more, and once it is linked those replace the C library's inside the module:
  # results then differ from a GCC build in the last bit and run slower. GCC's
  # libgcc.a for the same CPU defines the same helpers and no mathematical function,
  # so it goes first and compiler_rt is never pulled in.
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL x86_64)
    execute_process(COMMAND gcc -print-libgcc-file-name OUTPUT_VARIABLE VORLA_LIBGCC
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    set(VORLA_LIBGCC_GLOB /usr/lib/gcc/x86_64-linux-gnu/*/libgcc.a)
    set(VORLA_LIBGCC_PACKAGE libgcc-12-dev)
  else()
    set(VORLA_LIBGCC "")
    set(VORLA_LIBGCC_GLOB /usr/lib/gcc-cross/${CMAKE_SYSTEM_PROCESSOR}-linux-gnu/*/libgcc.a)
    set(VORLA_LIBGCC_PACKAGE libgcc-12-dev-arm64-cross)
  endif()
  if(NOT EXISTS "${VORLA_LIBGCC}")
    file(GLOB VORLA_LIBGCC_FOUND ${VORLA_LIBGCC_GLOB})
    if(VORLA_LIBGCC_FOUND)
      list(SORT VORLA_LIBGCC_FOUND COMPARE NATURAL ORDER DESCENDING)
      list(GET VORLA_LIBGCC_FOUND 0 VORLA_LIBGCC)
    endif()
  endif()
  if(NOT EXISTS "${VORLA_LIBGCC}")
    message(FATAL_ERROR "The portable build links GCC's libgcc.a (Debian: ${VORLA_LIBGCC_PACKAGE}), and none was found")
  endif()
  set(CMAKE_MODULE_LINKER_FLAGS_INIT "${VORLA_LIBGCC}")
endif()
# Link rules that must replace CMake's platform defaults (read after them).
set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX ${CMAKE_CURRENT_LIST_DIR}/zig-rules.cmake)
