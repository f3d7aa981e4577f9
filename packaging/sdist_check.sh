#!/bin/sh
# Builds the sdist the way pip does on a machine without a matching wheel (an
# isolated build, the compiler from CXX), once with GCC and once with clang, and
# compares each build's outputs with REFERENCE, a digest from compare_builds.py.
#   sdist_check.sh SDIST REFERENCE WORKDIR     (uv and pip from the tools' venv on PATH)
set -eu
sdist=$(realpath "$1")
reference=$(realpath "$2")
work=$3
here=$(dirname "$(realpath "$0")")
status=0
for cxx in g++ clang++; do
    dir="$work/$cxx"
    rm -rf "$dir"
    mkdir -p "$dir"
    echo "+ CXX=$cxx pip wheel $sdist"
    CXX=$cxx python -m pip wheel --quiet --no-deps -w "$dir" "$sdist"
    UV_PYTHON_DOWNLOADS=never uv venv -q -p "$(command -v python)" "$dir/venv"
    uv pip install -q --python "$dir/venv/bin/python" "$dir"/vorla-*.whl
    "$dir/venv/bin/python" "$here/compare_builds.py" run "$dir/digest.txt"
    if ! python "$here/compare_builds.py" diff "$reference" "$dir/digest.txt"; then
        status=1
    fi
done
exit $status
