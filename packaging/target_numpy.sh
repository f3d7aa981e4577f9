#!/bin/sh
# NumPy's C headers for a wheel of another platform:
#   target_numpy.sh DIR PLATFORM [VERSION]
# (PLATFORM a wheel tag: macosx_11_0_arm64, macosx_11_0_x86_64, win_amd64) prints
# DIR/PLATFORM/include, the include directory of the NumPy wheel for that platform
# (VERSION, by default the version the running Python has), downloaded from PyPI.
# The build machine's own headers describe Linux (_numpyconfig.h asks for
# <endian.h>, a C long has 64 bits where Windows has 32, and long double is 16
# bytes where arm64 macOS has 8). Needs pip in the running Python (the build
# tools' venv). Done once per platform and version: a later call finds the headers.
set -eu
dir=$(realpath -m "$1/$2")
version=${3:-$(python -c 'import numpy; print(numpy.__version__)')}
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
