"""Running the programs of examples/ as a user would: in a subprocess, from a
scratch directory, judged by exit status, output and the files they write."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
# A guard against a program that hangs, far beyond any run's length: no speed limit.
HANG_GUARD_S = 900

# The examples' own modules (recordings, chain, ...) for writing test inputs.
sys.path.insert(0, str(EXAMPLES))


def run_in(directory, name, *args):
    """Runs examples/<name> with `args` in `directory` -> CompletedProcess."""
    env = dict(os.environ, MPLBACKEND="Agg")
    return subprocess.run([sys.executable, str(EXAMPLES / name), *map(str, args)], cwd=directory,
                          capture_output=True, text=True, env=env, timeout=HANG_GUARD_S)


@pytest.fixture(scope="session", name="run_in")
def run_in_fixture():
    """run_in(directory, "batch.py", *args) -> CompletedProcess."""
    return run_in


@pytest.fixture
def run_example(tmp_path):
    """run_example("demo.py", *args) -> CompletedProcess, run in tmp_path."""
    return lambda name, *args: run_in(tmp_path, name, *args)
