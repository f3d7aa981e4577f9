"""FirFilter, AcCoupler, MedianFilter, LmsFilter and NlmsFilter: scipy and float32
longhand references, streaming, the tap-count variants, refusals, reprs and properties."""

import inspect
import math

import numpy as np
import pytest
from numpy.lib.stride_tricks import sliding_window_view
from scipy import signal

from streaming import assert_identical, check_blocks_match_whole, check_reset_replays
from vorla import AcCoupler, FirFilter, LmsFilter, MedianFilter, NlmsFilter

F32 = np.float32

# Cuts that put block edges at the start, on single samples, and on both sides of the
# internal 256-sample blocks.
CUTS = [0, 1, 1, 2, 17, 255, 256, 257, 600, 900]


def noise(rng, n, scale=1.0):
    return (scale * rng.standard_normal(n)).astype(F32)


def one_by_one(process, x):
    return np.concatenate([process(x[i:i + 1]) for i in range(len(x))])


def assert_message(excinfo, text):
    assert str(excinfo.value) == text


# ================================================================= FirFilter

# Fixed counts (8, 16, 32, 64) and counts served by the general variant.
TAP_COUNTS = [1, 2, 3, 8, 12, 16, 32, 63, 64, 65, 300]


def fir_longhand(taps, x):
    """y = 0 + taps[0]·x[t] + taps[1]·x[t−1] + …, each product and sum rounded to float32."""
    taps = np.asarray(taps, F32)
    y = np.zeros(len(x), F32)
    padded = np.concatenate([np.zeros(len(taps) - 1, F32), x])
    for j, t in enumerate(taps):
        y = y + t * padded[len(taps) - 1 - j:len(taps) - 1 - j + len(x)]
    return y


@pytest.mark.parametrize("n", TAP_COUNTS, ids=[f"taps-{n}" for n in TAP_COUNTS])
def test_fir_matches_lfilter_and_the_exact_sum(n, rng):
    taps = noise(rng, n, 0.3)
    x = noise(rng, 1500)
    y = FirFilter(taps).process(x)
    np.testing.assert_allclose(y, signal.lfilter(taps.astype(float), 1.0, x.astype(float)), rtol=0, atol=2e-5 * n)
    assert_identical(y, fir_longhand(taps, x))


@pytest.mark.parametrize("size", [1, 3, 5, 7, 32, 64])
def test_moving_average_matches_lfilter(size, rng):
    x = noise(rng, 1000)
    f = FirFilter.moving_average(size)
    assert f.num_taps == size
    y = f.process(x)
    weight = F32(1) / F32(size)
    np.testing.assert_allclose(y, signal.lfilter(np.full(size, 1.0 / size), 1.0, x.astype(float)), atol=1e-5)
    assert_identical(y, fir_longhand(np.full(size, weight), x))


def test_moving_average_weight_is_rounded_once():
    impulse = np.zeros(5, F32)
    impulse[0] = 1
    assert FirFilter.moving_average(3).process(impulse).tolist() == [F32(1 / 3)] * 3 + [0.0, 0.0]
    assert F32(1 / 3) == F32(0.33333334)


@pytest.mark.parametrize("n", [3, 16, 70])
def test_fir_impulse_returns_the_taps(n, rng):
    taps = noise(rng, n)
    impulse = np.zeros(n + 10, F32)
    impulse[0] = 1
    out = FirFilter(list(taps.astype(float))).process(impulse)
    assert_identical(out[:n], taps)
    assert not out[n:].any()


def test_fir_worked_example():
    out = FirFilter([0.5, 0.5]).process(np.array([2, 4, 6], F32))
    assert out.tolist() == [1.0, 3.0, 5.0]


@pytest.mark.parametrize("n", [1, 8, 12, 64, 300, 700], ids=lambda n: f"taps-{n}")
def test_fir_streaming_and_reset(n, rng):
    taps = noise(rng, n, 0.2)
    x = noise(rng, 2000)
    make = lambda: FirFilter(taps)  # noqa: E731
    run = lambda f, b: f.process(np.ascontiguousarray(b))  # noqa: E731
    check_blocks_match_whole(make, run, x, CUTS + [1500, 1999])
    check_reset_replays(make, run, x)
    assert_identical(one_by_one(make().process, x[:600]), make().process(x[:600]))


@pytest.mark.parametrize("short, padded", [(12, 16), (5, 8), (60, 64), (40, 65)])
def test_fir_variants_agree_when_padded_with_zero_taps(short, padded, rng):
    taps = noise(rng, short)
    x = noise(rng, 1000)
    long_taps = np.concatenate([taps, np.zeros(padded - short, F32)])
    assert_identical(FirFilter(taps).process(x), FirFilter(long_taps).process(x))


def test_fir_taps_from_any_sequence():
    x = np.arange(6, dtype=F32)
    expected = FirFilter([1.0, -1.0]).process(x)
    for taps in ((1, -1), np.array([1.0, -1.0]), np.array([1, -1], np.int64), [True, -1.0]):
        assert_identical(FirFilter(taps).process(x), expected)
    assert FirFilter(taps=[1.0]).num_taps == 1


class _HugeSequence:
    """Claims more elements than allowed; reading any of them would fail the test."""

    def __len__(self):
        return 2**20 + 1

    def __getitem__(self, i):
        raise AssertionError("an element was read")


def test_fir_construction_refusals():
    with pytest.raises(ValueError) as e:
        FirFilter([])
    assert_message(e, "taps must have at least 1 element")
    with pytest.raises(ValueError) as e:
        FirFilter(_HugeSequence())
    assert_message(e, "taps must have at most 1048576 elements")
    with pytest.raises(ValueError) as e:
        FirFilter([0.0] * (2**20 + 1))
    assert_message(e, "taps must have at most 1048576 elements")
    with pytest.raises(TypeError) as e:
        FirFilter("123")
    assert str(e.value).startswith("argument 'taps': ")
    with pytest.raises(TypeError) as e:
        FirFilter([1.0, "x"])
    assert str(e.value).startswith("argument 'taps': ")
    with pytest.raises(TypeError) as e:
        FirFilter([1.0], taps=[1.0])
    assert_message(e, "FirFilter.__new__() got multiple values for argument 'taps'")


@pytest.mark.parametrize("size", [0, 65, 2**40])
def test_moving_average_size_range(size):
    with pytest.raises(ValueError) as e:
        FirFilter.moving_average(size)
    assert_message(e, "size must be between 1 and 64 for moving_average")


def test_moving_average_size_conversion():
    with pytest.raises(OverflowError):
        FirFilter.moving_average(-1)
    with pytest.raises(TypeError):
        FirFilter.moving_average(4.0)
    assert FirFilter.moving_average(True).num_taps == 1
    assert FirFilter.moving_average(64).num_taps == 64


def test_fir_long_taps_at_the_limit():
    f = FirFilter(np.ones(2**20, F32))
    assert f.num_taps == 2**20
    x = np.ones(5, F32)
    assert f.process(x).tolist() == [1.0, 2.0, 3.0, 4.0, 5.0]


def test_fir_repr_and_properties():
    assert repr(FirFilter.moving_average(5)) == "FirFilter(num_taps=5)"
    assert FirFilter.moving_average(5).num_taps == 5
    f = FirFilter(np.ones(12))
    assert f.num_taps == 12 and repr(f) == "FirFilter(num_taps=12)"
    with pytest.raises(AttributeError):
        f.num_taps = 3
    assert FirFilter.num_taps.__doc__ == "Get the number of filter taps."
    assert str(inspect.signature(FirFilter)) == "(taps)"
    assert str(inspect.signature(FirFilter.moving_average)) == "(size)"
    assert str(inspect.signature(FirFilter.process)) == "(self, /, input)"


# ================================================================= shared: 1-D process refusals

def fir_make():
    return FirFilter(np.linspace(-1, 1, 12, dtype=F32))


ONE_D = [
    ("fir", fir_make),
    ("fir-fixed", lambda: FirFilter(np.linspace(-1, 1, 16, dtype=F32))),
    ("ac", lambda: AcCoupler(1000.0, 5.0)),
    ("median", lambda: MedianFilter(5)),
]


@pytest.mark.parametrize("make", [m for _, m in ONE_D], ids=[i for i, _ in ONE_D])
def test_refused_input_and_empty_input_leave_state(make, rng):
    f, twin = make(), make()
    x = noise(rng, 64)
    f.process(x)
    twin.process(x)
    for bad in (x.astype(np.float64), x[::2], x.reshape(8, 8), list(x), F32(1.0)):
        with pytest.raises(TypeError):
            f.process(bad)
    with pytest.raises(TypeError) as e:
        f.process(x[::-1])
    assert_message(e, "The given array is not contiguous")
    assert f.process(np.zeros(0, F32)).shape == (0,)
    y = noise(rng, 50)
    assert_identical(f.process(y), twin.process(y))


@pytest.mark.parametrize("make", [m for _, m in ONE_D], ids=[i for i, _ in ONE_D])
def test_read_only_input_and_fresh_output(make, rng):
    x = noise(rng, 40)
    x.setflags(write=False)
    y = make().process(x)
    assert y.dtype == F32 and y.shape == x.shape and y.flags.owndata and y.flags.c_contiguous


# ================================================================= AcCoupler

def ac_longhand(alpha, x):
    alpha = F32(alpha)
    y = np.empty_like(x)
    xp = yp = F32(0)
    for i, v in enumerate(x):
        yp = F32(F32(alpha * yp) + F32(v - xp))
        xp = v
        y[i] = yp
    return y


@pytest.mark.parametrize("fs, fc", [(1000.0, 0.1), (250.0, 1.0), (30000.0, 1.0), (1000.0, 499.0)])
def test_ac_pole_and_recursion(fs, fc, rng):
    # A constant 1 gives 1 first, then α exactly: the pole the object uses.
    alpha = AcCoupler(fs, fc).process(np.ones(2, F32))[1]
    assert alpha == pytest.approx(math.exp(-2 * math.pi * fc / fs), rel=2e-7)
    x = noise(rng, 500) + F32(3)
    assert_identical(AcCoupler(fs, fc).process(x), ac_longhand(alpha, x))


def test_ac_constant_decays_geometrically():
    f = AcCoupler(1000.0, 10.0)
    y = f.process(np.full(50, 2.5, F32))
    alpha = y[1] / y[0]
    assert y[0] == 2.5
    np.testing.assert_allclose(y[1:] / y[:-1], alpha, rtol=1e-6)
    assert abs(y[-1]) < abs(y[0])


def test_ac_streaming_and_reset(rng):
    x = noise(rng, 1000) + F32(1)
    make = lambda: AcCoupler(1000.0, 2.0)  # noqa: E731
    run = lambda f, b: f.process(np.ascontiguousarray(b))  # noqa: E731
    check_blocks_match_whole(make, run, x, CUTS)
    check_reset_replays(make, run, x)
    f = make()
    f.process(x)
    f.reset()
    assert f.process(np.array([7.0], F32))[0] == 7.0  # the first sample after reset passes unchanged


AC_ERRORS = [
    ("zero-rate", (0.0, 1.0), "sample_rate must be positive"),
    ("negative-rate", (-1000.0, 1.0), "sample_rate must be positive"),
    ("at-nyquist", (1000.0, 500.0), "cutoff must be between 0 and 500 Hz (Nyquist)"),
    ("zero-cutoff", (1000.0, 0.0), "cutoff must be between 0 and 500 Hz (Nyquist)"),
    ("negative-cutoff", (1000.0, -3.0), "cutoff must be between 0 and 500 Hz (Nyquist)"),
    ("fractional-nyquist", (1001.0, 600.0), "cutoff must be between 0 and 500.5 Hz (Nyquist)"),
    ("pole-rounds-to-1", (30000.0, 1e-4),
     "Cutoff frequency 0.0001 Hz cannot be realised in single precision at sample rate 30000 Hz"),
    ("infinite-rate", (math.inf, 1.0),
     "Cutoff frequency 1 Hz cannot be realised in single precision at sample rate inf Hz"),
    ("rate-overflows-float32", (1e39, 1.0),
     "Cutoff frequency 1 Hz cannot be realised in single precision at sample rate inf Hz"),
]


@pytest.mark.parametrize("args, text", [c[1:] for c in AC_ERRORS], ids=[c[0] for c in AC_ERRORS])
def test_ac_refusals(args, text):
    with pytest.raises(ValueError) as e:
        AcCoupler(*args)
    assert_message(e, text)


def test_ac_lowest_realisable_cutoff_still_removes_dc():
    f = AcCoupler(30000.0, 1e-3)
    y = f.process(np.ones(4, F32))
    assert y[0] == 1.0 and y[1] < 1.0


def test_ac_repr_and_properties():
    f = AcCoupler(1000.0, 0.1)
    assert repr(f) == "AcCoupler(sample_rate=1000, cutoff=0.1)"
    assert f.sample_rate == 1000.0
    assert f.cutoff == float(F32(0.1))
    assert AcCoupler.sample_rate.__doc__ == "Get the sample rate."
    assert AcCoupler.cutoff.__doc__ == "Get the cutoff frequency."
    assert str(inspect.signature(AcCoupler)) == "(sample_rate, cutoff)"
    assert repr(AcCoupler(sample_rate=250, cutoff=1)) == "AcCoupler(sample_rate=250, cutoff=1)"


# ================================================================= MedianFilter

WINDOWS = [3, 5, 7]


def median_reference(x, w):
    """The window of the last w samples, zeros standing in for those not yet seen."""
    padded = np.concatenate([np.zeros(w - 1, F32), x])
    return np.median(sliding_window_view(padded, w), axis=1).astype(F32)


def awkward(rng, n):
    """Noise with ties, spikes, infinities and runs of one value."""
    x = noise(rng, n)
    x[rng.random(n) < 0.1] = 1.5
    x[rng.random(n) < 0.05] = 40.0
    x[rng.random(n) < 0.02] = np.inf
    x[rng.random(n) < 0.02] = -np.inf
    x[300:320] = -2.0
    return x


@pytest.mark.parametrize("w", WINDOWS)
def test_median_matches_medfilt_away_from_edges(w, rng):
    x = awkward(rng, 3000)
    y = MedianFilter(w).process(x)
    h = w // 2
    # Output t is the median of x[t-w+1 .. t]: medfilt's window centred on t - h.
    assert_identical(y[w - 1:], signal.medfilt(x, w)[h:len(x) - h])


@pytest.mark.parametrize("w", WINDOWS)
def test_median_start_counts_zeros(w, rng):
    x = awkward(rng, 700)
    assert_identical(MedianFilter(w).process(x), median_reference(x, w))
    neg = -np.abs(noise(rng, w)) - F32(1)
    # Negative samples are outvoted by the padding zeros until half the window is real.
    assert MedianFilter(w).process(neg)[: w // 2].tolist() == [0.0] * (w // 2)


def test_median_worked_examples():
    assert MedianFilter(3).process(np.array([1, 1, 100, 1, 1], F32)).tolist() == [0, 1, 1, 1, 1]
    assert MedianFilter(5).process(np.full(5, 5, F32)).tolist() == [0, 0, 5, 5, 5]


@pytest.mark.parametrize("w", WINDOWS)
def test_median_streaming_and_reset(w, rng):
    x = awkward(rng, 1000)
    make = lambda: MedianFilter(w)  # noqa: E731
    run = lambda f, b: f.process(np.ascontiguousarray(b))  # noqa: E731
    check_blocks_match_whole(make, run, x, CUTS)
    check_reset_replays(make, run, x)
    assert_identical(one_by_one(make().process, x[:300]), make().process(x[:300]))


@pytest.mark.parametrize("w", [0, 1, 2, 4, 6, 8, 9, 2**40])
def test_median_window_refusal(w):
    with pytest.raises(ValueError) as e:
        MedianFilter(w)
    assert_message(e, "window_size must be 3, 5, or 7 (optimized sorting network sizes)")


def test_median_repr_and_properties():
    assert repr(MedianFilter(7)) == "MedianFilter(window_size=7)"
    assert MedianFilter(window_size=3).window_size == 3
    assert MedianFilter.window_size.__doc__ == "Get the window size."
    assert str(inspect.signature(MedianFilter)) == "(window_size)"
    with pytest.raises(OverflowError):
        MedianFilter(-5)


# ================================================================= LmsFilter / NlmsFilter

def adaptive_longhand(taps, mu, x, desired, epsilon=None, weights=None, line=None):
    """The update sample by sample in float32 scalars, every operation rounded.

    Returns (output, error, weights, line); `line` holds the reference history, newest
    first, so a call can continue where the previous one stopped.
    """
    mu = F32(mu)
    w = [F32(0)] * taps if weights is None else list(weights)
    d = [F32(0)] * taps if line is None else list(line)
    out, err = [], []
    for v, t in zip(x, desired):
        d = [F32(v)] + d[:-1]
        y = F32(0)
        power = F32(0)
        for j in range(taps):
            y = F32(y + F32(w[j] * d[j]))
            power = F32(power + F32(d[j] * d[j]))
        e = F32(F32(t) - y)
        if epsilon is None:
            g = F32(mu * e)
            w = [F32(F32(g * d[j]) + w[j]) for j in range(taps)]
        else:
            s = F32(F32(mu / F32(power + F32(epsilon))) * e)
            w = [F32(F32(d[j] * s) + w[j]) for j in range(taps)]
        out.append(y)
        err.append(e)
    return np.array(out, F32), np.array(err, F32), np.array(w, F32), d


ADAPTIVE = [
    ("lms", lambda n: LmsFilter(n, 0.05), dict(mu=0.05)),
    ("nlms", lambda n: NlmsFilter(n, 0.5, 1e-3), dict(mu=0.5, epsilon=1e-3)),
]
ADAPTIVE_IDS = [a[0] for a in ADAPTIVE]
ADAPTIVE_TAPS = [1, 3, 8, 12, 16, 32, 64, 70]


def adaptive_signals(rng, n):
    x = noise(rng, n)
    desired = (np.convolve(x, [0.6, -0.3, 0.2])[:n] + 0.05 * rng.standard_normal(n)).astype(F32)
    return x, desired


@pytest.mark.parametrize("taps", ADAPTIVE_TAPS, ids=lambda n: f"taps-{n}")
@pytest.mark.parametrize("make, params", [a[1:] for a in ADAPTIVE], ids=ADAPTIVE_IDS)
def test_adaptive_matches_float32_longhand(make, params, taps, rng):
    x, desired = adaptive_signals(rng, 40)
    f = make(taps)
    out, err = f.process(x[:25], desired[:25])
    out2, err2 = f.process(x[25:], desired[25:])
    ref_out, ref_err, ref_w, _ = adaptive_longhand(taps, x=x, desired=desired, **params)
    assert_identical(np.concatenate([out, out2]), ref_out)
    assert_identical(np.concatenate([err, err2]), ref_err)
    assert_identical(f.weights, ref_w)


def pair_run(f, block):
    out, err = f.process(np.ascontiguousarray(block[:, 0]), np.ascontiguousarray(block[:, 1]))
    return np.stack([out, err], axis=1)


@pytest.mark.parametrize("taps", [8, 12, 64, 300], ids=lambda n: f"taps-{n}")
@pytest.mark.parametrize("make", [a[1] for a in ADAPTIVE], ids=ADAPTIVE_IDS)
def test_adaptive_streaming_and_reset(make, taps, rng):
    x, desired = adaptive_signals(rng, 1000)
    both = np.stack([x, desired], axis=1)
    check_blocks_match_whole(lambda: make(taps), pair_run, both, CUTS)
    check_reset_replays(lambda: make(taps), pair_run, both)
    f, g = make(taps), make(taps)
    for i in range(300):
        f.process(x[i:i + 1], desired[i:i + 1])
    g.process(x[:300], desired[:300])
    assert_identical(f.weights, g.weights)


@pytest.mark.parametrize("make", [a[1] for a in ADAPTIVE], ids=ADAPTIVE_IDS)
def test_adaptive_shorter_input_wins(make, rng):
    x, desired = adaptive_signals(rng, 100)
    f, g = make(8), make(8)
    out, err = f.process(x, desired[:80])
    assert out.shape == err.shape == (80,)
    out_r, err_r = g.process(x[:80], desired)
    assert_identical(out, out_r)
    assert_identical(err, err_r)
    # The ignored tail never entered the delay line.
    h = make(8)
    h.process(x[:80], desired[:80])
    assert_identical(f.process(x[80:], desired[80:])[1], h.process(x[80:], desired[80:])[1])


@pytest.mark.parametrize("make", [a[1] for a in ADAPTIVE], ids=ADAPTIVE_IDS)
def test_adaptive_first_sample(make):
    out, err = make(16).process(np.array([3.0, 1.0], F32), np.array([2.0, 0.5], F32))
    assert out[0] == 0.0 and err[0] == 2.0


@pytest.mark.parametrize("cls, args", [(LmsFilter, (0.02,)), (NlmsFilter, (0.3, 1e-6))], ids=ADAPTIVE_IDS)
def test_adaptive_learns_a_delay(cls, args, rng):
    k = 3
    x = noise(rng, 6000)
    desired = np.concatenate([np.zeros(k, F32), x[:-k]])
    f = cls(8, *args)
    _, err = f.process(x, desired)
    assert np.abs(err[-200:]).max() < 1e-3
    target = np.zeros(8, F32)
    target[k] = 1
    np.testing.assert_allclose(f.weights, target, atol=1e-3)


@pytest.mark.parametrize("make", [a[1] for a in ADAPTIVE], ids=ADAPTIVE_IDS)
def test_adaptive_weights_copy_and_reset(make, rng):
    x, desired = adaptive_signals(rng, 200)
    f = make(12)
    f.process(x, desired)
    w = f.weights
    assert w.dtype == F32 and w.shape == (12,) and w.any()
    w[:] = 0
    assert f.weights.any()
    f.reset()
    assert_identical(f.weights, np.zeros(12, F32))


@pytest.mark.parametrize("make", [a[1] for a in ADAPTIVE], ids=ADAPTIVE_IDS)
def test_adaptive_refused_process_leaves_state(make, rng):
    x, desired = adaptive_signals(rng, 64)
    f, twin = make(8), make(8)
    f.process(x, desired)
    twin.process(x, desired)
    for bad_x, bad_d in ((x.astype(float), desired), (x, desired.astype(float)), (x[::2], desired[::2]),
                         (x, list(desired)), (x.reshape(8, 8), desired)):
        with pytest.raises(TypeError):
            f.process(bad_x, bad_d)
    # The reference is converted first.
    with pytest.raises(TypeError) as e:
        f.process(x.astype(float), desired.astype(float))
    assert str(e.value).startswith("argument 'input': ")
    empty = np.zeros(0, F32)
    out, err = f.process(empty, desired)
    assert out.shape == err.shape == (0,)
    assert_identical(f.weights, twin.weights)
    assert_identical(pair_run(f, np.stack([x, desired], 1)), pair_run(twin, np.stack([x, desired], 1)))


LMS_ERRORS = [
    ("lms-no-taps", lambda: LmsFilter(0, 0.1), "taps must be at least 1"),
    ("lms-too-many-taps", lambda: LmsFilter(2**20 + 1, 0.1), "taps must be at most 1048576"),
    ("lms-huge-taps", lambda: LmsFilter(2**64 - 1, 0.1), "taps must be at most 1048576"),
    ("lms-taps-before-mu", lambda: LmsFilter(0, 0.0), "taps must be at least 1"),
    ("lms-zero-mu", lambda: LmsFilter(8, 0.0), "mu must be positive"),
    ("lms-negative-mu", lambda: LmsFilter(8, -0.1), "mu must be positive"),
    ("lms-nan-mu", lambda: LmsFilter(8, math.nan), "mu must be positive"),
    ("lms-mu-underflows", lambda: LmsFilter(8, 1e-50), "mu must be positive"),
    ("nlms-no-taps", lambda: NlmsFilter(0, 0.5, 1e-6), "taps must be at least 1"),
    ("nlms-too-many-taps", lambda: NlmsFilter(2**20 + 1, 0.5, 1e-6), "taps must be at most 1048576"),
    ("nlms-zero-mu", lambda: NlmsFilter(8, 0.0, 0.0), "mu must be positive"),
    ("nlms-zero-epsilon", lambda: NlmsFilter(8, 0.5, 0.0), "epsilon must be positive"),
    ("nlms-negative-epsilon", lambda: NlmsFilter(8, 0.5, -1.0), "epsilon must be positive"),
    ("nlms-nan-epsilon", lambda: NlmsFilter(8, 0.5, math.nan), "epsilon must be positive"),
    ("nlms-subnormal-epsilon", lambda: NlmsFilter(8, 0.5, 1e-40), "epsilon must be positive"),
    ("nlms-epsilon-underflows", lambda: NlmsFilter(8, 0.5, 1e-50), "epsilon must be positive"),
    ("nlms-mu-over-epsilon-overflows", lambda: NlmsFilter(8, 1000.0, 1e-36), "epsilon must be positive"),
]


@pytest.mark.parametrize("call, text", [c[1:] for c in LMS_ERRORS], ids=[c[0] for c in LMS_ERRORS])
def test_adaptive_refusals(call, text):
    with pytest.raises(ValueError) as e:
        call()
    assert_message(e, text)


def test_adaptive_conversion_errors():
    with pytest.raises(OverflowError):
        LmsFilter(-1, 0.1)
    with pytest.raises(TypeError) as e:
        NlmsFilter(8.0, 0.5, 1e-6)
    assert str(e.value).startswith("argument 'taps': ")
    with pytest.raises(TypeError) as e:
        LmsFilter(8)
    assert_message(e, "LmsFilter.__new__() missing 1 required positional argument: 'mu'")


def test_nlms_smallest_epsilon_stays_finite():
    # ε = the smallest normal float with a μ for which μ / ε is still finite: a silent
    # window followed by a jump must not poison the weights.
    f = NlmsFilter(4, 1.0, float(np.finfo(F32).tiny))
    x = np.concatenate([np.zeros(10, F32), np.ones(10, F32)])
    _, err = f.process(x, np.ones(20, F32))
    assert np.isfinite(err).all() and np.isfinite(f.weights).all()


def test_adaptive_repr_and_properties():
    f = LmsFilter(32, 0.01)
    assert repr(f) == "LmsFilter(taps=32, mu=0.01)"
    assert f.num_taps == 32 and f.mu == float(F32(0.01))
    g = NlmsFilter(taps=12, mu=0.5, epsilon=1e-6)
    assert repr(g) == "NlmsFilter(taps=12, mu=0.5, epsilon=0.000001)"
    assert g.num_taps == 12 and g.mu == 0.5 and g.epsilon == float(F32(1e-6))
    assert LmsFilter.weights.__doc__ == "Get the current filter weights."
    assert NlmsFilter.num_taps.__doc__ == "Get the number of taps."
    assert LmsFilter.mu.__doc__ == "Get the step size (mu)."
    assert NlmsFilter.epsilon.__doc__ == "Get the regularization constant (epsilon)."
    assert not hasattr(f, "epsilon")
    assert str(inspect.signature(LmsFilter)) == "(taps, mu)"
    assert str(inspect.signature(NlmsFilter)) == "(taps, mu, epsilon)"
    assert str(inspect.signature(NlmsFilter.process)) == "(self, /, input, desired)"
    with pytest.raises(AttributeError):
        f.mu = 1.0
