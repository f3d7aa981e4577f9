"""The fixed-input table that compares builds bit for bit (packaging/compare_builds.py)
calls every export, every public method and static factory, and reads every property:
a member it never reaches would be a member two builds are never compared on."""

import importlib.util
import pathlib

import pytest

import vorla

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "packaging" / "compare_builds.py"


def test_every_member_of_every_export_is_exercised():
    if not SCRIPT.is_file():
        pytest.skip("the tests run outside a source checkout")
    spec = importlib.util.spec_from_file_location("compare_builds", SCRIPT)
    compare_builds = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(compare_builds)
    recorder, problems = compare_builds.exercise(vorla)
    assert problems == []
    assert len(recorder.lines) > len(vorla.__all__)
