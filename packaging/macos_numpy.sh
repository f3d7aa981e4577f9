#!/bin/sh
# NumPy's C headers for a macOS wheel:
#   macos_numpy.sh DIR PLATFORM     (PLATFORM: macosx_11_0_arm64 or macosx_11_0_x86_64)
# prints DIR/PLATFORM/include, the include directory of the NumPy wheel for that
# platform (the version the running Python has), downloaded from PyPI. The build
# machine's own headers describe Linux (_numpyconfig.h asks for <endian.h>, and its
# long double is 16 bytes where arm64 macOS has 8). Needs pip in the running Python
# (the build tools' venv). Done once per platform: a later call finds the headers.
set -eu
dir=$(realpath -m "$1/$2")
version=$(python -c 'import numpy; print(numpy.__version__)')
if [ ! -f "$dir/.ready-$version" ]; then
    rm -rf "$dir"
    mkdir -p "$dir/dl"
    python -m pip download --quiet --no-deps --only-binary=:all: --platform "$2" \
        --python-version 3.11 --implementation cp -d "$dir/dl" "numpy==$version" >&2
    python -m zipfile -e "$dir"/dl/numpy-*.whl "$dir/dl/wheel"
    mv "$dir/dl/wheel/numpy/_core/include" "$dir/include"
    rm -rf "$dir/dl"
    touch "$dir/.ready-$version"
fi
echo "$dir/include"
