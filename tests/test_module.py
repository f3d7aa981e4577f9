"""What the module registers and how its classes behave as Python types."""

import inspect
import pathlib
import subprocess
import sys
import weakref

import numpy as np
import pytest

import vorla

EXPECTED_ORDER = [
    "IirFilter",
    "OnlineStats",
    "ThresholdDetector",
    "ZeroCrossingDetector",
    "AdaptiveCsp",
    "TangentSpace",
    "OnlineCov",
]


def instances():
    return [
        vorla.IirFilter.butterworth_lowpass(1000.0, 40.0),
        vorla.OnlineStats(),
        vorla.ThresholdDetector(4, 3.0, 2),
        vorla.ZeroCrossingDetector(4),
        vorla.AdaptiveCsp(4, 2),
        vorla.TangentSpace(4),
        vorla.OnlineCov(4),
    ]


def test_version_and_all():
    assert vorla.__version__ == "0.1.0"
    assert vorla.__all__[0] == "IirFilter"
    assert vorla.__all__[-1] == "__version__"
    # Registration order is fixed; classes still to come slot in between these.
    assert [n for n in vorla.__all__ if n != "__version__"] == EXPECTED_ORDER
    for name in vorla.__all__:
        assert hasattr(vorla, name)


def test_module_docstring():
    first, _, rest = vorla.__doc__.partition("\n\n")
    assert first == "vorla: High-performance signal processing for BCI research."
    assert "zero-allocation" in rest and "real-time" in rest


@pytest.mark.parametrize("name", EXPECTED_ORDER)
def test_class_identity(name):
    cls = getattr(vorla, name)
    assert cls.__name__ == name and cls.__qualname__ == name
    assert cls.__module__ == "builtins"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("obj", instances(), ids=lambda o: type(o).__name__)
def test_instances_are_closed(obj):
    with pytest.raises(AttributeError):
        obj.some_new_attribute = 1
    assert not hasattr(obj, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(obj)
    # No __str__ of its own.
    assert str(obj) == repr(obj)


def test_no_constructor():
    with pytest.raises(TypeError) as e:
        vorla.IirFilter()
    assert str(e.value) == "No constructor defined for IirFilter"


@pytest.mark.parametrize(
    "cls, signature",
    [
        (vorla.OnlineStats, "()"),
        (vorla.ThresholdDetector, "(channels, threshold, refractory)"),
        (vorla.ZeroCrossingDetector, "(channels, threshold=0.0)"),
        (vorla.AdaptiveCsp, "(channels, filters, min_samples=100, regularization=1e-06)"),
        (vorla.TangentSpace, "(channels)"),
        (vorla.OnlineCov, "(channels)"),
    ],
)
def test_constructor_text_signatures(cls, signature):
    assert str(inspect.signature(cls)) == signature
    assert not cls.__doc__.startswith(cls.__name__ + "(")


def test_method_text_signatures():
    assert str(inspect.signature(vorla.IirFilter.butterworth_bandpass)) == "(sample_rate, low_cutoff, high_cutoff)"
    assert str(inspect.signature(vorla.IirFilter.process)) == "(self, /, input)"
    assert str(inspect.signature(vorla.IirFilter.reset)) == "(self, /)"
    assert vorla.IirFilter.sample_rate.__doc__ == "Get the sample rate of the filter."


def test_properties_are_read_only():
    f = vorla.IirFilter.butterworth_lowpass(1000.0, 40.0)
    with pytest.raises(AttributeError):
        f.sample_rate = 5.0


def test_class_attributes_are_immutable():
    with pytest.raises(TypeError):
        vorla.IirFilter.process = None


def test_second_initialisation_fails():
    code = (
        "import sys, vorla\n"
        "del sys.modules['vorla']\n"
        "try:\n"
        "    import vorla\n"
        "except ImportError:\n"
        "    print('refused')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "refused"


def test_only_exported_symbol_is_the_entry_point():
    path = vorla.__file__
    nm = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True)
    if nm.returncode != 0:
        pytest.skip("nm is not available")
    symbols = [line.split()[-1] for line in nm.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_vorla"]


def test_results_are_fresh_arrays():
    f = vorla.IirFilter.butterworth_lowpass(1000.0, 40.0)
    x = np.ones(16, np.float32)
    x.setflags(write=False)  # read-only input is accepted and never written
    y = f.process(x)
    assert y.flags.c_contiguous and y.flags.writeable and y.flags.owndata
    assert y.dtype == np.float32 and y.base is None
    assert f.process(x) is not y


def test_binding_sources_never_make_a_class_subclassable():
    # Classes are final by leaving out Py_TPFLAGS_BASETYPE; this keeps it that way.
    root = pathlib.Path(__file__).resolve().parent.parent / "vorla"
    if not root.is_dir():
        pytest.skip("binding sources are not next to the tests")
    offenders = [str(p) for p in root.rglob("*.[ch]pp") if "Py_TPFLAGS_BASETYPE" in p.read_text()]
    assert offenders == []
