"""The stub ships with the module, and the typed usage file runs as mypy reads it."""

import importlib.metadata
import pathlib
import runpy


def test_the_distribution_installs_the_stub_package():
    files = {str(f) for f in importlib.metadata.files("vorla") or []}
    assert "vorla-stubs/__init__.pyi" in files


def test_typed_usage_runs_and_every_result_has_its_declared_type():
    runpy.run_path(str(pathlib.Path(__file__).parent / "typecheck" / "usage.py"), run_name="usage")
