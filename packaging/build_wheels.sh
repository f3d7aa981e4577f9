#!/bin/sh
# Builds the sdist and, from it, one abi3 wheel per platform with zig's clang
# (packaging/zig.cmake), all on this Linux machine:
#   build_wheels.sh OUTDIR WORKDIR [TARGET...]
# TARGET is a zig target (default: all five below). Run with the build tools' venv
# first on PATH and VORLA_ZIG_PYTHON set (the Makefile's `make wheel` does both).
# Windows needs CPython's headers and import library for that platform, which
# packaging/windows_python.sh prepares in WORKDIR/windows-python; macOS needs NumPy's
# headers for that platform (packaging/target_numpy.sh, in WORKDIR/target-numpy).
set -eu
out=$(realpath -m "$1")
work=$(realpath -m "$2")
shift 2
here=$(dirname "$(realpath "$0")")
targets=${*:-"x86_64-linux-gnu.2.17 aarch64-linux-gnu.2.17 x86_64-windows-gnu aarch64-macos.11.0 x86_64-macos.11.0"}

rm -rf "$out" "$work/raw" "$work/sdist"
mkdir -p "$out" "$work/raw" "$work/sdist" "$work/src"
python -m build --sdist --no-isolation --outdir "$out" "$here/.."
sdist=$(ls "$out"/vorla-*.tar.gz)
tar -xzf "$sdist" -C "$work/sdist"
unpacked=$(ls -d "$work"/sdist/vorla-*)
src="$work/src/$(basename "$unpacked")"
# Every file of the sdist carries one fixed date, so unpacking it over the sources of
# the last build would leave all their objects up to date. Only the files whose
# content differs are copied (dated now), and the ones gone are removed: each target's
# build directory then recompiles exactly what changed.
(cd "$unpacked" && find . -type f) | while read -r f; do
    cmp -s "$unpacked/$f" "$src/$f" || { mkdir -p "$(dirname "$src/$f")" && cp "$unpacked/$f" "$src/$f"; }
done
[ ! -d "$src" ] || (cd "$src" && find . -type f) | while read -r f; do
    [ -e "$unpacked/$f" ] || rm "$src/$f"
done
rm -rf "$work/sdist"

# One target's wheel into $out; a failed target is reported and the others still built.
build() {
    target=$1
    extra=""
    case $target in
        x86_64-linux-*) host=linux-x86_64 ;;
        aarch64-linux-*) host=linux-aarch64 ;;
        x86_64-windows-*)
            host=win-amd64
            "$here/windows_python.sh" "$work/windows-python" || return 1
            # zig.cmake takes CPython's and NumPy's Windows files from there.
            export VORLA_WINDOWS_PYTHON="$work/windows-python" ;;
        aarch64-macos*|x86_64-macos*)
            case $target in aarch64-*) arch=arm64 ;; *) arch=x86_64 ;; esac
            host=macosx-11.0-$arch
            numpy=$("$here/target_numpy.sh" "$work/target-numpy" "macosx_11_0_$arch")
            extra="-Ccmake.define.Python_NumPy_INCLUDE_DIR=$numpy" ;;
        *) echo "build_wheels: no platform tag known for $target" >&2; return 1 ;;
    esac
    echo "+ wheel for $target ($host)"
    # shellcheck disable=SC2086  # extra is a list of arguments
    VORLA_ZIG_TARGET=$target _PYTHON_HOST_PLATFORM=$host \
        python -m build --wheel --no-isolation --outdir "$work/raw/$target" \
        -Cbuild-dir="$work/build/$target" -Ccmake.define.CMAKE_TOOLCHAIN_FILE="$here/zig.cmake" \
        -Ccmake.define.Python_EXECUTABLE="$(command -v python)" $extra "$src"
    wheel=$(ls "$work/raw/$target"/vorla-*.whl)
    case $target in
        x86_64-linux-*) auditwheel repair --plat manylinux2014_x86_64 -w "$out" "$wheel" ;;
        # auditwheel names only the host's CPU in --plat; auto finds manylinux2014_aarch64.
        aarch64-linux-*) auditwheel repair --plat auto -w "$out" "$wheel" ;;
        *) cp "$wheel" "$out/" ;;
    esac
}

failed=""
for target in $targets; do
    start=$(date +%s)
    if (build "$target"); then
        echo "+ $target: built in $(( $(date +%s) - start )) s"
    else
        echo "+ $target: FAILED after $(( $(date +%s) - start )) s" >&2
        failed="$failed $target"
    fi
done
ls -l "$out"
[ -z "$failed" ] || { echo "build_wheels: no wheel for$failed" >&2; exit 1; }
