"""Every export survives odd arguments: each runs in its own process, so a crash
names its culprit."""

import pathlib
import subprocess
import sys

import pytest

import vorla

DRIVER = pathlib.Path(__file__).parent / "fuzz" / "fuzz_export.py"


@pytest.mark.parametrize("name", [n for n in vorla.__all__ if n != "__version__"])
def test_export_survives_odd_arguments(name):
    proc = subprocess.run([sys.executable, str(DRIVER), name], capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr[-4000:]}"
    assert "internal check" not in proc.stderr, proc.stderr[-4000:]
