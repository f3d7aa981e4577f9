"""Installs the wheel into a fresh virtual environment of every CPython >= 3.11 on
this machine and runs the test suite there, from a copy of tests/ away from the
source tree (so the installed module is the one imported).

    python wheel_test.py WHEEL KIT_PROBE WORKDIR

KIT_PROBE is the binding-kit probe module some tests import, built with the wheel's
toolchain; it is placed beside the copied tests. Interpreters are looked for in
pyenv's versions and on PATH; environments are made by uv, which never downloads an
interpreter here.
"""

import glob
import os
import pathlib
import shutil
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
TESTS = HERE.parent / "tests"
OLDEST = (3, 11)


def version_of(python):
    """(major, minor) of a CPython interpreter, None for anything else."""
    code = "import sys; print(sys.implementation.name, *sys.version_info[:2])"
    try:
        out = subprocess.run([python, "-c", code], capture_output=True, text=True, timeout=60)
    except OSError:
        return None
    parts = out.stdout.split()
    if out.returncode != 0 or len(parts) != 3 or parts[0] != "cpython":
        return None
    return int(parts[1]), int(parts[2])


def interpreters():
    """One interpreter per CPython version >= 3.11: pyenv's first, then PATH's."""
    pyenv = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates = sorted(glob.glob(os.path.join(pyenv, "versions", "*", "bin", "python3")))
    for minor in range(OLDEST[1], 30):
        found = shutil.which(f"python3.{minor}")
        if found:
            candidates.append(found)
    found = {}
    for python in candidates:
        real = os.path.realpath(python)
        if "shims" in real:
            continue
        v = version_of(real)
        if v and v >= OLDEST and v not in found:
            found[v] = real
    return dict(sorted(found.items()))


def run(cmd, **kwargs):
    print("+", " ".join(str(c) for c in cmd), flush=True)
    return subprocess.run([str(c) for c in cmd], **kwargs).returncode


def main(wheel, probe, workdir):
    wheel = pathlib.Path(wheel).resolve()
    probe = pathlib.Path(probe).resolve()
    workdir = pathlib.Path(workdir).resolve()
    uv = shutil.which("uv")
    if uv is None:
        sys.exit("wheel_test: uv is not on PATH")
    env = dict(os.environ, UV_PYTHON_DOWNLOADS="never")
    found = interpreters()
    if not found:
        sys.exit("wheel_test: no CPython >= 3.11 found")
    results = {}
    for (major, minor), python in found.items():
        name = f"py{major}.{minor}"
        venv = workdir / name
        shutil.rmtree(venv, ignore_errors=True)
        where = workdir / f"{name}-run"
        shutil.rmtree(where, ignore_errors=True)
        py = venv / "bin" / "python"
        ok = (run([uv, "venv", "-q", "-p", python, venv], env=env) == 0
              and run([uv, "pip", "install", "-q", "--python", py, f"vorla[test] @ {wheel.as_uri()}"], env=env) == 0)
        if ok:
            # The example programs beside the tests, as in the checkout: tests/examples runs them.
            for folder in (TESTS, TESTS.parent / "examples"):
                shutil.copytree(folder, where / folder.name, ignore=shutil.ignore_patterns("__pycache__"))
            shutil.copy2(probe, where / probe.name)
            # Where the module comes from, for the log: the venv, not a source tree.
            ok = run([py, "-c", "import vorla; print(vorla.__file__)"], cwd=where) == 0
            ok = ok and run([py, "-m", "pytest", "-q", "-p", "no:cacheprovider", "tests"], cwd=where) == 0
        results[name] = ok
    print()
    for name, ok in results.items():
        print(f"{name}: {'passed' if ok else 'FAILED'} ({found[tuple(map(int, name[2:].split('.')))]})")
    sys.exit(0 if all(results.values()) else 1)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
