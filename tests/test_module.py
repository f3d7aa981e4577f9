"""What the module registers and how its classes behave as Python types."""

import ast
import inspect
import pathlib
import re
import subprocess
import sys
import weakref

import numpy as np
import pytest

import vorla

ROOT = pathlib.Path(__file__).resolve().parent.parent
REGISTRY = ROOT / "vorla" / "src" / "registry.cpp"
EXPORTS = [name for name in vorla.__all__ if name != "__version__"]
FUNCTIONS = [name for name in EXPORTS if not isinstance(getattr(vorla, name), type)]
CLASSES = [name for name in EXPORTS if isinstance(getattr(vorla, name), type)]


def registered_names():
    """The export table of registry.cpp, in order: the one list of the module's exports."""
    text = REGISTRY.read_text(encoding="utf-8")
    table = text[text.index("kExports{") : text.index("};", text.index("kExports{"))]
    names = re.findall(r'^\s*Export\{"(\w+)", create_\w+\},', table, flags=re.M)
    assert len(names) == table.count("Export{"), "an entry of the table is written in a way this test cannot read"
    return names


def stub_path():
    """The stub next to the tests (a source checkout), else the one installed with the module."""
    source = ROOT / "vorla-stubs" / "__init__.pyi"
    return source if source.is_file() else pathlib.Path(vorla.__file__).parent / "vorla-stubs" / "__init__.pyi"


def instances():
    return [
        vorla.IirFilter.butterworth_lowpass(1000.0, 40.0),
        vorla.FirFilter([0.5, 0.5]),
        vorla.FirFilter(list(range(12))),
        vorla.AcCoupler(1000.0, 0.5),
        vorla.MedianFilter(5),
        vorla.LmsFilter(8, 0.1),
        vorla.LmsFilter(5, 0.1),
        vorla.NlmsFilter(8, 0.5, 1e-6),
        vorla.NlmsFilter(5, 0.5, 1e-6),
        vorla.CAR(4),
        vorla.SurfaceLaplacian.linear(4),
        vorla.ChannelRouter.identity(4),
        vorla.Pipeline([vorla.OnlineStats()]),
        vorla.OnlineStats(),
        vorla.ThresholdDetector(4, 3.0, 2),
        vorla.AdaptiveThresholdDetector(4, 4.0, 2, 100),
        vorla.ZeroCrossingDetector(4),
        vorla.Decimator(2, 4),
        vorla.Interpolator(2, 4),
        vorla.Fft(64),
        vorla.Stft(64, 16),
        vorla.MultiBandPower(256, 4, 250.0),
        vorla.ArtifactDetector(4, 100.0, 50.0),
        vorla.ZscoreArtifact(4, 3.0, 100),
        vorla.EnvelopeFollower(4, 250.0, 0.01, 0.1),
        vorla.WindowedRms(4, 16),
        vorla.HilbertTransform(64),
        vorla.Cwt(256, 8, 250.0, 8.0, 30.0),
        vorla.StreamingPercentile(4, 0.5),
        vorla.OasisDeconvolution(4, 0.95, 0.01),
        vorla.AdaptiveCsp(4, 2),
        vorla.TangentSpace(4),
        vorla.OnlineCov(4),
        vorla.ClockOffset(0.0, 0.0, 0.001),
        vorla.SampleClock(0.0, 250.0),
        vorla.LinearDrift(),
        vorla.OffsetBuffer(),
        vorla.SosFilter([[1.0, 0.0, 0.0, 1.0, 0.0, 0.0]], 4),
    ]


def test_version_and_all():
    assert vorla.__version__ == "0.1.0"
    assert vorla.__all__[0] == "IirFilter"
    assert vorla.__all__[-1] == "__version__"
    assert len(set(vorla.__all__)) == len(vorla.__all__)
    for name in vorla.__all__:
        assert hasattr(vorla, name)


def test_all_is_the_registry_table():
    if not REGISTRY.is_file():
        pytest.skip("the tests run outside a source checkout")
    assert vorla.__all__ == registered_names() + ["__version__"]


def test_stub_declares_the_same_exports_in_the_same_order():
    # stubtest compares the stub's __all__ with the module's as sets; the order is held here.
    tree = ast.parse(stub_path().read_text(encoding="utf-8"))
    declared, listed = set(), None
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            declared.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            declared.add(node.target.id)
        elif isinstance(node, ast.Assign) and [t.id for t in node.targets if isinstance(t, ast.Name)] == ["__all__"]:
            listed = ast.literal_eval(node.value)
    assert listed == vorla.__all__
    assert [name for name in listed if name not in declared] == []


def test_module_docstring():
    first, _, rest = vorla.__doc__.partition("\n\n")
    assert first == "vorla: High-performance signal processing for BCI research."
    assert "zero-allocation" in rest and "real-time" in rest


@pytest.mark.parametrize("name", CLASSES)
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


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_are_builtins_of_the_module(name):
    fn = getattr(vorla, name)
    assert type(fn).__name__ == "builtin_function_or_method"
    assert fn.__name__ == name and fn.__self__ is vorla
    # The signature line went to __text_signature__, out of the documentation.
    assert fn.__text_signature__.startswith("(") and not fn.__doc__.startswith(name + "(")


@pytest.mark.parametrize("name", ["IirFilter", "SurfaceLaplacian", "ChannelRouter"])
def test_no_constructor(name):
    with pytest.raises(TypeError) as e:
        getattr(vorla, name)()
    assert str(e.value) == f"No constructor defined for {name}"


@pytest.mark.parametrize(
    "cls, signature",
    [
        (vorla.FirFilter, "(taps)"),
        (vorla.AcCoupler, "(sample_rate, cutoff)"),
        (vorla.MedianFilter, "(window_size)"),
        (vorla.LmsFilter, "(taps, mu)"),
        (vorla.NlmsFilter, "(taps, mu, epsilon)"),
        (vorla.OnlineStats, "()"),
        (vorla.ThresholdDetector, "(channels, threshold, refractory)"),
        (vorla.AdaptiveThresholdDetector, "(channels, multiplier, refractory, min_samples)"),
        (vorla.ZeroCrossingDetector, "(channels, threshold=0.0)"),
        (vorla.ArtifactDetector, "(channels, amplitude_threshold, gradient_threshold)"),
        (vorla.ZscoreArtifact, "(channels, threshold, min_samples)"),
        (vorla.EnvelopeFollower, "(channels, sample_rate, attack_time, release_time, rectification='absolute')"),
        (vorla.WindowedRms, "(channels, window_size)"),
        (vorla.Cwt, "(size, num_scales, sample_rate, min_freq, max_freq, omega0=6.0)"),
        (vorla.StreamingPercentile, "(channels, percentile)"),
        (vorla.OasisDeconvolution, "(channels, gamma, lambda_)"),
        (vorla.OnlineCov, "(channels)"),
        (vorla.AdaptiveCsp, "(channels, filters, min_samples=100, regularization=1e-06)"),
        (vorla.TangentSpace, "(channels)"),
        (vorla.CAR, "(channels)"),
        (vorla.ClockOffset, "(offset, local_time, rtt)"),
        (vorla.SampleClock, "(start_time, sample_rate)"),
        (vorla.LinearDrift, "()"),
        (vorla.OffsetBuffer, "(capacity=32)"),
        (vorla.Pipeline, "(processors)"),
        (vorla.Decimator, "(factor, channels)"),
        (vorla.Interpolator, "(factor, channels, method='linear')"),
        (vorla.Fft, "(size)"),
        (vorla.Stft, "(size, hop_size, window='hann')"),
        (vorla.MultiBandPower, "(fft_size, channels, sample_rate)"),
        (vorla.HilbertTransform, "(size)"),
        (vorla.SosFilter, "(sos, channels)"),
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
    try:
        nm = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True)
    except FileNotFoundError:  # no nm at all (Windows): packaging/wheel_check.py reads the exports there
        nm = None
    if nm is None or nm.returncode != 0:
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
