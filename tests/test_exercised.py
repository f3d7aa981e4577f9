"""The fixed-input table that compares builds (packaging/compare_builds.py)
calls every export, every public method and static factory, and reads every property:
a member it never reaches would be a member two builds are never compared on. Its rule:
bit for bit, a NaN equal to any NaN, and the exports that pass through the platform's
maths library within that library's rounding."""

import importlib.util
import pathlib

import numpy as np
import pytest

import vorla

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "packaging" / "compare_builds.py"


def load_script():
    if not SCRIPT.is_file():
        pytest.skip("the tests run outside a source checkout")
    spec = importlib.util.spec_from_file_location("compare_builds", SCRIPT)
    compare_builds = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(compare_builds)
    return compare_builds


def test_every_member_of_every_export_is_exercised():
    recorder, problems = load_script().exercise(vorla)
    assert problems == []
    assert len(recorder.lines) > len(vorla.__all__)


def nudged(value, dtype, ulps):
    """value moved by that many units in the last place of dtype."""
    a = np.array([value], dtype)
    step = np.array([np.inf if ulps > 0 else -np.inf], dtype)
    for _ in range(abs(ulps)):
        a = np.nextafter(a, step)
    return a


def test_a_nan_is_a_nan_whatever_its_sign_and_payload():
    # x86-64 makes negative quiet NaNs where ARM makes positive ones.
    cb = load_script()
    for dtype, bits in [(np.float32, np.uint32), (np.float64, np.uint64)]:
        signs = np.array([0x7FC00000, 0xFFC00000, 0x7FC00001], np.uint32) if dtype is np.float32 else \
            np.array([0x7FF8000000000000, 0xFFF8000000000000, 0x7FF8000000000001], np.uint64)
        nans = signs.astype(bits).view(dtype)
        encoded = {cb.encode(np.array([1.0, n, 2.0], dtype)) for n in nans}
        assert len(encoded) == 1
        assert cb.encode(nans[1:2].astype(np.complex128)) == cb.encode(nans[0:1].astype(np.complex128))
    assert cb.encode(float(np.float64(-np.nan))) == cb.encode(float("nan"))
    assert cb.encode(np.array([0.0], np.float32)) != cb.encode(np.array([-0.0], np.float32))


@pytest.mark.parametrize(("dtype", "ulps", "agrees"), [
    (np.float32, 1, True), (np.float32, 4, True), (np.float32, -4, True), (np.float32, 5, False),
    (np.float64, 4000, True), (np.float64, -4000, True), (np.float64, 10000, False),
])
def test_maths_library_outputs_agree_within_the_allowance(dtype, ulps, agrees):
    # 4 ulp in float32; 1e-12 relative in float64 (about 4500 ulp at 1.0).
    cb = load_script()
    theirs = (np.array([3.0, np.nan], dtype), nudged(1.0, dtype, ulps))
    ours = (np.array([3.0, -np.nan], dtype), np.array([1.0], dtype))
    a = write_digest(cb, "HilbertTransform", ours)
    b = write_digest(cb, "HilbertTransform", theirs)
    equal, close, differ = cb.compare(a, b)
    assert (list(close), differ) == ((["out"], []) if agrees else ([], ["out"]))


def write_digest(cb, export, value):
    """The digest entries compare_builds writes for one output of that export."""
    recorder = cb.Recorder(None)
    recorder.row = export
    recorder.put("out", value)
    return dict([cb.entry(recorder.lines[0])])


def test_outside_the_maths_library_one_bit_differs():
    cb = load_script()
    assert "FirFilter" not in cb.LIBM
    a = write_digest(cb, "FirFilter", np.array([1.0], np.float32))
    b = write_digest(cb, "FirFilter", nudged(1.0, np.float32, 1))
    assert cb.compare(a, b) == ([], {}, ["out"])
    # ... and in its class a change of anything but the numbers differs too.
    a = write_digest(cb, "Cwt", (np.ones(2, np.float32), "x"))
    b = write_digest(cb, "Cwt", (np.ones(2, np.float32), "y"))
    assert cb.compare(a, b)[2] == ["out"]
    b = write_digest(cb, "Cwt", (np.ones(3, np.float32), "x"))
    assert cb.compare(a, b)[2] == ["out"]
