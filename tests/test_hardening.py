"""Faults an adversarial caller could reach through the shared mechanisms: arrays
changed under a running call, filters float coefficients cannot carry, subnormal
slowdown, and sizes that would exhaust memory."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _vorla_kit_probe as probe
import vorla


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=600)


# ---- an input array stays valid for the whole call ----

@pytest.mark.skipif(sys.version_info >= (3, 12), reason="from 3.12 on the collector runs between bytecodes, "
                    "never inside a call, so no callback can reach the array during one")
def test_array_resized_by_gc_callback_during_call():
    # Building the event list starts collections; the callback tries to resize the
    # caller's array, which must fail while the call holds it.
    proc = run_python("""
        import gc, numpy as np, vorla
        L = [np.full((1 << 22, 1), 5.0, np.float32)]
        refused = []
        def grow(phase, info):
            if L:
                a = L.pop()
                try:
                    a.resize((1 << 26, 1))
                except ValueError:
                    refused.append(True)
        gc.callbacks.append(grow)
        events = vorla.ThresholdDetector(1, 1.0, 0).process(L[0])
        assert len(events) == 1 << 22 and events[-1] == ((1 << 22) - 1, 0, 5.0)
        assert refused == [True]
        print("ok")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


def test_array_held_only_for_the_call():
    x = np.zeros((4, 1), np.float32)
    before = sys.getrefcount(x)
    vorla.ThresholdDetector(1, 1.0, 0).process(x)
    assert sys.getrefcount(x) == before
    x.resize((8, 1))  # nobody else holds it once the call is over


# ---- designs single precision cannot realise ----

REFUSED = [
    ("highpass 0.5 Hz at 30 kHz", "butterworth_highpass", (30000.0, 0.5),
     "Cutoff frequency 0.5 Hz cannot be realised in single precision at sample rate 30000 Hz"),
    ("highpass 0.001 Hz at 1 kHz", "butterworth_highpass", (1000.0, 0.001),
     "Cutoff frequency 0.001 Hz cannot be realised in single precision at sample rate 1000 Hz"),
    ("lowpass 1 Hz at 30 kHz", "butterworth_lowpass", (30000.0, 1.0),
     "Cutoff frequency 1 Hz cannot be realised in single precision at sample rate 30000 Hz"),
    ("lowpass at infinite rate", "butterworth_lowpass", (float("inf"), 40.0),
     "Cutoff frequency 40 Hz cannot be realised in single precision at sample rate inf Hz"),
    ("bandpass 0.1-1 Hz at 30 kHz", "butterworth_bandpass", (30000.0, 0.1, 1.0),
     "Band 0.1 to 1 Hz cannot be realised in single precision at sample rate 30000 Hz"),
]


@pytest.mark.parametrize("factory, args, message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_unrealisable_designs_refused(factory, args, message):
    with pytest.raises(ValueError) as e:
        getattr(vorla.IirFilter, factory)(*args)
    assert str(e.value) == message


ACCEPTED = [
    ("butterworth_highpass", (250.0, 0.1)),
    ("butterworth_highpass", (1000.0, 0.1)),
    ("butterworth_highpass", (30000.0, 300.0)),
    ("butterworth_lowpass", (1000.0, 499.0)),
    ("butterworth_bandpass", (250.0, 0.5, 40.0)),
    ("butterworth_lowpass", (1000.0, float("nan"))),  # NaN is never refused
    ("butterworth_bandpass", (float("nan"), 1.0, 30.0)),
]


@pytest.mark.parametrize("factory, args", ACCEPTED, ids=lambda v: str(v))
def test_realistic_designs_accepted_and_stable(factory, args):
    f = getattr(vorla.IirFilter, factory)(*args)
    if all(np.isfinite(args)):
        impulse = np.zeros(200_000, np.float32)
        impulse[0] = 1.0
        y = f.process(impulse)
        assert np.all(np.isfinite(y)) and np.max(np.abs(y)) < 2.0
        assert np.max(np.abs(y[-1000:])) < 1e-3


def test_refusal_documented():
    for name in ("butterworth_lowpass", "butterworth_highpass", "butterworth_bandpass"):
        doc = getattr(vorla.IirFilter, name).__doc__
        assert "single-precision" in doc and "decimate first" in doc


# ---- subnormals are flushed while the core runs, and only then ----

def test_filter_fed_zeros_settles_to_exact_zero():
    f = vorla.IirFilter.butterworth_lowpass(1000.0, 40.0)
    f.process(np.random.default_rng(0).standard_normal(500).astype(np.float32))
    y = f.process(np.zeros(100_000, np.float32))
    assert np.all(y[-1000:] == 0.0)


def test_floating_point_mode_restored_after_call():
    f = vorla.IirFilter.butterworth_lowpass(1000.0, 40.0)
    f.process(np.ones(16, np.float32))
    tiny = np.float32(1e-40)  # subnormal in float32
    assert tiny * np.float32(1.0) == tiny
    assert 5e-324 * 1.0 == 5e-324


# ---- sizes that would exhaust memory ----

@pytest.mark.parametrize("make", [
    lambda n: vorla.ZeroCrossingDetector(n),
    lambda n: vorla.ThresholdDetector(n, 1.0, 0),
    lambda n: vorla.AdaptiveThresholdDetector(n, 4.0, 0, 10),
    lambda n: vorla.ZscoreArtifact(n, 3.0, 10),
    lambda n: vorla.OasisDeconvolution(n, 0.9, 0.1),
], ids=["ZeroCrossingDetector", "ThresholdDetector", "AdaptiveThresholdDetector", "ZscoreArtifact",
        "OasisDeconvolution"])
@pytest.mark.parametrize("count", [2**20 + 1, 2**31, 2**63])
def test_channel_count_limit(make, count):
    with pytest.raises(ValueError, match=r"^channels must be at most 1048576$"):
        make(count)


def test_channel_count_at_limit_accepted():
    d = vorla.ZeroCrossingDetector(2**20)
    assert d.channels == 2**20


def test_sequence_length_limit_before_items_are_read():
    class Huge:
        def __len__(self):
            return 2**20 + 1

        def __getitem__(self, i):
            raise AssertionError("an item was read")

    with pytest.raises(ValueError, match=r"^value must have at most 1048576 elements$"):
        probe.sequence_f64(Huge())
    assert probe.sequence_f32([0.0] * 2**20) == 2**20


# ---- arrays whose elements are not aligned to their type ----

def unaligned(values):
    values = np.ascontiguousarray(values)
    raw = bytearray(values.nbytes + 1)
    a = np.frombuffer(raw, values.dtype, count=values.size, offset=1).reshape(values.shape)
    a[...] = values
    assert not a.flags.aligned
    return a


@pytest.mark.parametrize("make, run", [
    (lambda: vorla.IirFilter.butterworth_lowpass(1000.0, 40.0), lambda f, x: f.process(x)),
    (lambda: vorla.FirFilter(list(np.linspace(0.0, 1.0, 64))), lambda f, x: f.process(x)),
    (lambda: vorla.ThresholdDetector(4, 0.5, 1), lambda d, x: d.process(x.reshape(-1, 4))),
    (lambda: vorla.WindowedRms(4, 16), lambda r, x: [r.process(row) for row in x.reshape(-1, 4)]),
], ids=["IirFilter", "FirFilter", "ThresholdDetector", "WindowedRms"])
def test_unaligned_arrays_read_like_aligned(make, run):
    x = np.random.default_rng(5).standard_normal(256).astype(np.float32)
    expected = run(make(), x)
    got = run(make(), unaligned(x))
    assert plain(got) == plain(expected)


def plain(v):
    """Arrays, lists and tuples as nested Python lists, for exact comparison."""
    if isinstance(v, np.ndarray):
        return v.tolist()
    if isinstance(v, (list, tuple)):
        return [plain(item) for item in v]
    return v


def test_unaligned_non_contiguous_still_refused():
    a = unaligned(np.zeros(8, np.float32))[::2]
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        vorla.IirFilter.butterworth_lowpass(1000.0, 40.0).process(a)
