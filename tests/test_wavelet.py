"""Cwt: the Morlet transform against a direct float64 correlation, its scales and
pseudo-frequencies, refusals (NaN included) and their order, repr and properties."""

import inspect
import math

import numpy as np
import pytest

from streaming import assert_identical
from vorla import Cwt

F32 = np.float32
NAN = math.nan
INF = math.inf
SIZES = (64, 128, 256, 512, 1024)
SCALES = (4, 8, 16, 32)


def half_width(scale, fs):
    """Samples reached on each side: (4.0003448 * s) * fs in float32, truncated, at least 1."""
    p = float(F32(F32(4.000344753265380859375) * F32(scale)) * F32(fs))
    return max(1, int(p)) if p == p and p > 0 else 1


def morlet_reference(x, scales, fs, omega0):
    """|W| by direct correlation with the conjugate Morlet wavelet, all in float64."""
    n = len(x)
    out = np.zeros((len(scales), n))
    xd = x.astype(np.float64)
    for i, s in enumerate(scales.astype(np.float64)):
        j = half_width(s, fs)
        for k in range(n):
            lo, hi = max(0, k - j), min(k + j, n - 1)
            t = (np.arange(lo, hi + 1) - k) / float(F32(fs)) / s
            wavelet = np.exp(-1j * omega0 * t) * np.exp(-0.5 * t * t) / math.sqrt(s)
            out[i, k] = abs(np.dot(wavelet, xd[lo:hi + 1]))
    return out


def signal(rng, n):
    return rng.standard_normal(n).astype(F32)


@pytest.mark.parametrize(
    "size, num_scales, fs, fmin, fmax, omega0",
    [(256, 8, 250.0, 8.0, 30.0, 6.0), (64, 4, 1000.0, 40.0, 500.0, 5.0), (128, 16, 250.0, 0.5, 100.0, 6.0),
     (512, 32, 500.0, 4.0, 120.0, 7.0)],
    ids=["example", "nyquist-edge", "wider-than-block", "many-scales"])
def test_magnitude_matches_float64_morlet(rng, size, num_scales, fs, fmin, fmax, omega0):
    cwt = Cwt(size, num_scales, fs, fmin, fmax, omega0)
    x = signal(rng, size)
    got = cwt.magnitude(x)
    assert got.shape == (num_scales, size) and got.dtype == F32
    ref = morlet_reference(x, cwt.scales(), fs, float(F32(omega0)))
    for row, ref_row in zip(got, ref):
        # float32 sums of up to 2j+1 terms: relative to the row's scale
        np.testing.assert_allclose(row, ref_row, rtol=1e-4, atol=2e-5 * ref_row.max())
    power = cwt.power(x)
    np.testing.assert_allclose(power, got.astype(np.float64) ** 2, rtol=1e-6, atol=1e-30)


def test_example_scales_frequencies_and_reach():
    cwt = Cwt(256, 8, 250.0, 8.0, 30.0)
    freqs, scales = cwt.frequencies(), cwt.scales()
    assert freqs.dtype == F32 and scales.dtype == F32 and freqs.shape == scales.shape == (8,)
    np.testing.assert_allclose(freqs, [30.0, 24.84, 20.56, 17.03, 14.10, 11.67, 9.66, 8.0], atol=0.01)
    np.testing.assert_allclose(scales[[0, -1]], [0.0318, 0.1194], atol=1e-4)
    assert np.all(np.diff(scales) > 0)
    np.testing.assert_allclose(np.diff(np.log(scales.astype(np.float64))), math.log(30 / 8) / 7, rtol=1e-4)
    assert [half_width(s, 250.0) for s in scales] == [31, 38, 46, 56, 67, 81, 98, 119]
    # pseudo-frequency is omega0 / (scale * 2 pi) in float32
    assert_identical(freqs, F32(6.0) / (scales * F32(6.2831855)))


def test_sinusoid_peaks_in_its_scale_row():
    cwt = Cwt(512, 8, 250.0, 8.0, 30.0)
    freqs = cwt.frequencies()
    t = np.arange(512) / 250.0
    for row in (1, 4, 6):
        x = np.sin(2 * np.pi * float(freqs[row]) * t).astype(F32)
        mag = cwt.magnitude(x)
        centre = mag[:, 150:362].mean(axis=1)
        assert int(np.argmax(centre)) == row


def test_zero_signal_and_repeatability(rng):
    cwt = Cwt(128, 4, 250.0, 8.0, 30.0)
    assert_identical(cwt.magnitude(np.zeros(128, F32)), np.zeros((4, 128), F32))
    assert_identical(cwt.power(np.zeros(128, F32)), np.zeros((4, 128), F32))
    x = signal(rng, 128)
    first = cwt.power(x)
    assert cwt.power(x) is not first
    assert_identical(cwt.power(x), first)  # nothing carries over between calls
    x.setflags(write=False)
    assert_identical(cwt.power(x), first)


def test_nonfinite_samples_only_reach_their_neighbourhood():
    cwt = Cwt(256, 4, 250.0, 30.0, 100.0)
    x = np.zeros(256, F32)
    x[10] = INF
    mag = cwt.magnitude(x)
    j = half_width(cwt.scales()[0], 250.0)
    assert np.all(np.isfinite(mag[0, 10 + j + 1:]))
    assert not np.isfinite(mag[0, 10])


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("num_scales", SCALES)
def test_every_supported_pair(size, num_scales):
    cwt = Cwt(size, num_scales, 250.0, 8.0, 30.0)
    assert (cwt.size, cwt.num_scales) == (size, num_scales)
    assert cwt.magnitude(np.ones(size, F32)).shape == (num_scales, size)


FREQ_REFUSALS = [
    ("min-zero", (256, 8, 250.0, 0.0, 30.0), "min_freq must be positive"),
    ("min-negative", (256, 8, 250.0, -1.0, 30.0), "min_freq must be positive"),
    ("min-nan", (256, 8, 250.0, NAN, 30.0), "min_freq must be positive"),
    ("equal", (256, 8, 250.0, 30.0, 30.0), "max_freq must be greater than min_freq"),
    ("max-nan", (256, 8, 250.0, 8.0, NAN), "max_freq must be greater than min_freq"),
    ("above-nyquist", (256, 8, 250.0, 8.0, 126.0), "max_freq must not exceed Nyquist frequency"),
    ("rate-nan", (256, 8, NAN, 8.0, 30.0), "max_freq must not exceed Nyquist frequency"),
    ("rate-zero", (256, 8, 0.0, 8.0, 30.0), "max_freq must not exceed Nyquist frequency"),
    ("rate-negative", (256, 8, -250.0, 8.0, 30.0), "max_freq must not exceed Nyquist frequency"),
    ("before-size", (100, 6, 250.0, 0.0, 30.0), "min_freq must be positive"),
    ("rate-inf", (256, 8, INF, 8.0, 30.0), "sample_rate must be finite"),
    ("rate-and-max-inf", (256, 8, INF, 8.0, INF), "sample_rate must be finite"),
    ("omega-zero", (256, 8, 250.0, 8.0, 30.0, 0.0), "omega0 must be positive"),
    ("omega-negative", (256, 8, 250.0, 8.0, 30.0, -6.0), "omega0 must be positive"),
    ("omega-nan", (256, 8, 250.0, 8.0, 30.0, NAN), "omega0 must be positive"),
    ("omega-inf", (256, 8, 250.0, 8.0, 30.0, INF), "omega0 must be finite"),
    ("omega-before-size", (100, 8, 250.0, 8.0, 30.0, -1.0), "omega0 must be positive"),
    ("scale-overflow", (64, 4, 1e-30, 1e-45, 1e-38, 6.0),
     "min_freq, max_freq and omega0 give scales outside the float32 range"),
    ("scale-underflow", (64, 4, 250.0, 8.0, 30.0, 1e-38),
     "min_freq, max_freq and omega0 give scales outside the float32 range"),
    ("size", (100, 8, 250.0, 8.0, 30.0),
     "Unsupported size/num_scales: (100, 8). Sizes: 64, 128, 256, 512, 1024. Scales: 4, 8, 16, 32."),
    ("scales", (256, 6, 250.0, 8.0, 30.0),
     "Unsupported size/num_scales: (256, 6). Sizes: 64, 128, 256, 512, 1024. Scales: 4, 8, 16, 32."),
    ("size-before-scales", (100, 8, 250.0, 8.0, 30.0, 1e-38),
     "Unsupported size/num_scales: (100, 8). Sizes: 64, 128, 256, 512, 1024. Scales: 4, 8, 16, 32."),
    ("huge-size", (2**64 - 1, 8, 250.0, 8.0, 30.0),
     "Unsupported size/num_scales: (18446744073709551615, 8). Sizes: 64, 128, 256, 512, 1024. "
     "Scales: 4, 8, 16, 32."),
]


@pytest.mark.parametrize("args, text", [c[1:] for c in FREQ_REFUSALS], ids=[c[0] for c in FREQ_REFUSALS])
def test_refusals(args, text):
    with pytest.raises(ValueError) as e:
        Cwt(*args)
    assert str(e.value) == text


def test_nyquist_itself_is_accepted():
    cwt = Cwt(256, 8, 250.0, 8.0, 125.0)
    assert cwt.frequencies()[0] == pytest.approx(125.0, rel=1e-6)


def test_signal_checks(rng):
    cwt = Cwt(64, 4, 250.0, 8.0, 30.0)
    with pytest.raises(ValueError) as e:
        cwt.magnitude(np.zeros(63, F32))
    assert str(e.value) == "Signal has 63 elements, expected 64"
    with pytest.raises(ValueError) as e:
        cwt.power(np.zeros(0, F32))
    assert str(e.value) == "Signal has 0 elements, expected 64"
    with pytest.raises(TypeError) as e:
        cwt.magnitude(np.zeros(128, F32)[::2])
    assert str(e.value) == "The given array is not contiguous"
    with pytest.raises(TypeError) as e:
        cwt.power(np.zeros(64))
    assert str(e.value) == "argument 'signal': 'ndarray' object cannot be converted to '1-D float32 array'"
    # an unaligned float32 buffer is read correctly
    raw = np.zeros(64 * 4 + 1, np.uint8)
    unaligned = raw[1:].view(F32)
    x = signal(rng, 64)
    unaligned[:] = x
    assert_identical(cwt.magnitude(unaligned), cwt.magnitude(x))


def test_properties_repr_and_signatures():
    cwt = Cwt(size=256, num_scales=8, sample_rate=0.1 * 2500, min_freq=8.5, max_freq=30.1)
    assert (cwt.size, cwt.num_scales) == (256, 8)
    assert cwt.sample_rate == 250.0 and cwt.omega0 == 6.0
    assert cwt.min_freq == 8.5 and cwt.max_freq == float(F32(30.1))
    assert repr(cwt) == "Cwt(size=256, num_scales=8, sample_rate=250, freq_range=[8.5, 30.1] Hz)"
    assert Cwt(64, 4, 1000, 40, 500, omega0=5).omega0 == 5.0
    assert str(inspect.signature(Cwt.magnitude)) == "(self, /, signal)"
    assert str(inspect.signature(Cwt.frequencies)) == "(self, /)"
    with pytest.raises(AttributeError):
        cwt.size = 3
