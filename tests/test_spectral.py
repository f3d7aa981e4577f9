"""Fft, Stft, MultiBandPower and HilbertTransform: numpy.fft and scipy as oracles,
bit-for-bit agreement between classes that share the transform, refusals, reprs."""

import inspect
import math

import numpy as np
import pytest
from scipy import signal

from fixed_groups import MONTAGES, by_fixed
from streaming import assert_identical, check_reset_replays
from vorla import Fft, HilbertTransform, MultiBandPower, Stft, apply_window, window_coefficient

F32 = np.float32
SIZES = [64, 128, 256, 512, 1024, 2048]
SIZE_MESSAGE = "size must be 64, 128, 256, 512, 1024, or 2048"


def noise(rng, *shape):
    return rng.standard_normal(shape).astype(F32)


def cosine(n, m, amplitude=1.0, phase=0.0):
    t = np.arange(n)
    return (amplitude * np.cos(2 * np.pi * m * t / n + phase)).astype(F32)


# ---- Fft ----

@pytest.mark.parametrize("n", SIZES)
def test_fft_forward_matches_numpy(n, rng):
    x = noise(rng, n)
    re, im = Fft(n).forward(x)
    assert re.dtype == F32 and im.dtype == F32 and re.shape == im.shape == (n,)
    ref = np.fft.fft(x.astype(np.float64))
    scale = np.sqrt(n) * np.log2(n) * 2e-7 * np.abs(x).max() * 4
    np.testing.assert_allclose(re, ref.real, rtol=0, atol=scale)
    np.testing.assert_allclose(im, ref.imag, rtol=0, atol=scale)
    # Round trip through numpy's inverse gives the signal back.
    back = np.fft.ifft(re.astype(np.float64) + 1j * im.astype(np.float64))
    np.testing.assert_allclose(back.real, x, rtol=0, atol=1e-5)
    np.testing.assert_allclose(back.imag, 0.0, rtol=0, atol=1e-5)
    # Bins above N/2 mirror those below as complex conjugates.
    np.testing.assert_allclose(re[1:][::-1], re[1:], rtol=0, atol=scale)
    np.testing.assert_allclose(im[1:][::-1], -im[1:], rtol=0, atol=scale)


@pytest.mark.parametrize("n", SIZES)
def test_fft_power_spectrum_matches_numpy(n, rng):
    x = noise(rng, n)
    fft = Fft(n)
    p = fft.power_spectrum(x)
    assert p.dtype == F32 and p.shape == (n // 2 + 1,)
    ref = np.abs(np.fft.rfft(x.astype(np.float64))) ** 2
    ref[1:-1] *= 2
    np.testing.assert_allclose(p, ref, rtol=2e-5, atol=1e-5 * ref.max())
    # The power spectrum is the forward transform's, bin for bin.
    re, im = fft.forward(x)
    q = re * re + im * im
    assert_identical(p, np.concatenate([q[:1], (q + q)[1:n // 2], q[n // 2:n // 2 + 1]]))


@pytest.mark.parametrize("n", SIZES)
def test_fft_impulse_and_constant(n):
    fft = Fft(n)
    impulse = np.zeros(n, F32)
    impulse[0] = 1.0
    re, im = fft.forward(impulse)
    assert_identical(re, np.ones(n, F32))
    assert_identical(im, np.zeros(n, F32))
    expected = np.full(n // 2 + 1, 2.0, F32)
    expected[0] = expected[-1] = 1.0
    assert_identical(fft.power_spectrum(impulse), expected)
    re, im = fft.forward(np.ones(n, F32))
    assert re[0] == n
    np.testing.assert_allclose(re[1:], 0.0, atol=1e-4)
    np.testing.assert_allclose(im, 0.0, atol=1e-4)
    p = fft.power_spectrum(np.ones(n, F32))
    assert p[0] == n * n
    np.testing.assert_allclose(p[1:], 0.0, atol=1e-6)


def test_fft_cosine_is_not_normalised():
    n, m, a = 256, 10, 3.0
    re, _ = Fft(n).forward(cosine(n, m, a))
    assert re[m] == pytest.approx(n * a / 2, rel=1e-5) and re[n - m] == pytest.approx(n * a / 2, rel=1e-5)
    assert Fft(n).power_spectrum(cosine(n, m, a))[m] == pytest.approx(2 * (n * a / 2) ** 2, rel=1e-5)


def test_fft_special_values_propagate():
    # Every butterfly multiplies by its twiddle even where that is (1, -0): an
    # infinity meets a zero there and turns into NaN, as the arithmetic says.
    x = np.zeros(64, F32)
    x[3] = np.inf
    re, im = Fft(64).forward(x)
    assert not np.isfinite(re).any() and not np.isfinite(im).any()
    x[3] = np.nan
    assert np.isnan(Fft(64).power_spectrum(x)).all()


@pytest.mark.parametrize("size", [0, 1, 32, 100, 4096, 2**64 - 1])
def test_fft_refuses_sizes(size):
    with pytest.raises(ValueError) as e:
        Fft(size)
    assert str(e.value) == SIZE_MESSAGE


def test_fft_object():
    fft = Fft(size=2048)
    assert repr(fft) == "Fft(size=2048)" and repr(Fft(64)) == "Fft(size=64)"
    assert fft.size == 2048
    assert str(inspect.signature(Fft)) == "(size)"
    assert str(inspect.signature(Fft.forward)) == "(self, /, signal)"
    with pytest.raises(AttributeError):
        fft.size = 4
    with pytest.raises(OverflowError):
        Fft(-1)


@pytest.mark.parametrize("method", ["forward", "power_spectrum"])
def test_fft_signal_refusals(method):
    call = getattr(Fft(256), method)
    with pytest.raises(ValueError) as e:
        call(np.zeros(255, F32))
    assert str(e.value) == "Signal length 255 must match FFT size 256"
    with pytest.raises(ValueError) as e:
        call(np.zeros(0, F32))
    assert str(e.value) == "Signal length 0 must match FFT size 256"
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        call(np.zeros(512, F32)[::2])
    with pytest.raises(TypeError, match="^argument 'signal': 'ndarray' object cannot be converted to"):
        call(np.zeros(256))
    with pytest.raises(TypeError, match="^argument 'signal': 'list' object cannot be converted to"):
        call([0.0] * 256)


def test_fft_reads_misaligned_and_read_only_input(rng):
    x = noise(rng, 256)
    raw = np.zeros(256 * 4 + 1, np.uint8)
    misaligned = raw[1:].view(F32)
    misaligned[:] = x
    misaligned.setflags(write=False)
    fft = Fft(256)
    for a, b in zip(fft.forward(misaligned), fft.forward(x)):
        assert_identical(a, b)
    assert_identical(Stft(64, 48).power(misaligned), Stft(64, 48).power(x))
    ht = HilbertTransform(256)
    assert_identical(ht.instantaneous_frequency(misaligned, 100.0), ht.instantaneous_frequency(x, 100.0))


# ---- Stft ----

@pytest.mark.parametrize(
    "length, frames", [(1024, 13), (256, 1), (255, 0), (319, 1), (320, 2), (0, 0), (2**64 - 1, (2**64 - 1 - 256) // 64 + 1)]
)
def test_stft_num_frames(length, frames):
    assert Stft(256, 64).num_frames(length) == frames


@pytest.mark.parametrize("window", ["rectangular", "hann", "hamming", "blackman", "blackman_harris"])
@pytest.mark.parametrize("size, hop", [(64, 1), (256, 64), (512, 200), (2048, 1000)])
def test_stft_frames_are_windowed_ffts(size, hop, window, rng):
    x = noise(rng, 3 * size + 17)
    stft = Stft(size, hop, window)
    re, im = stft.transform(x)
    frames = stft.num_frames(len(x))
    assert re.shape == im.shape == (frames, size) and re.dtype == F32
    fft = Fft(size)
    for f in range(frames):
        frame = x[f * hop:f * hop + size]
        fre, fim = fft.forward(apply_window(frame, window))
        assert_identical(re[f], fre)
        assert_identical(im[f], fim)
    # power is re^2 + im^2 of the same spectra, not doubled.
    assert_identical(stft.power(x), re * re + im * im)


def test_stft_rectangular_rows_are_plain_ffts(rng):
    x = noise(rng, 1024)
    re, im = Stft(256, 64, "rect").transform(x)
    fre, fim = Fft(256).forward(x[128:384])
    assert_identical(re[2], fre)
    assert_identical(im[2], fim)


def test_stft_matches_numpy(rng):
    n, hop = 256, 64
    x = noise(rng, 2000)
    w = signal.get_window("hann", n, fftbins=False)
    frames = np.lib.stride_tricks.sliding_window_view(x.astype(np.float64), n)[::hop]
    ref = np.abs(np.fft.fft(frames * w, axis=1)) ** 2
    p = Stft(n, hop).power(x)
    assert p.shape == ref.shape
    np.testing.assert_allclose(p, ref, rtol=1e-3, atol=1e-4 * ref.max())


def test_stft_ignores_samples_after_the_last_frame(rng):
    x = noise(rng, 1000)
    stft = Stft(256, 64, "hamming")
    end = (stft.num_frames(1000) - 1) * 64 + 256
    assert end < 1000
    assert_identical(stft.power(x), stft.power(x[:end].copy()))


@pytest.mark.parametrize("name", ["HANN", "Hanning", "hann"])
def test_stft_window_names(name, rng):
    x = noise(rng, 300)
    assert_identical(Stft(256, 10, name).power(x), Stft(256, 10).power(x))


@pytest.mark.parametrize(
    "args, message",
    [
        ((256, 0), "hop_size must be positive"),
        ((256, 64, "kaiser"), "window must be 'rectangular', 'hann', 'hamming', 'blackman', or 'blackman_harris'"),
        ((256, 64, " hann"), "window must be 'rectangular', 'hann', 'hamming', 'blackman', or 'blackman_harris'"),
        ((100, 64), SIZE_MESSAGE),
        ((100, 0, "kaiser"), "hop_size must be positive"),
        ((100, 64, "kaiser"), "window must be 'rectangular', 'hann', 'hamming', 'blackman', or 'blackman_harris'"),
    ],
)
def test_stft_refusals_in_order(args, message):
    with pytest.raises(ValueError) as e:
        Stft(*args)
    assert str(e.value) == message


def test_stft_signal_refusals():
    stft = Stft(256, 64)
    for method in (stft.transform, stft.power):
        with pytest.raises(ValueError) as e:
            method(np.zeros(255, F32))
        assert str(e.value) == "Signal length 255 is shorter than window size 256"
        with pytest.raises(TypeError, match="^The given array is not contiguous$"):
            method(np.zeros(1024, F32)[::2])
    with pytest.raises(OverflowError):
        stft.num_frames(-1)


def test_stft_object():
    stft = Stft(hop_size=32, size=128, window="blackman")
    assert repr(stft) == "Stft(size=128, hop_size=32)"
    assert (stft.size, stft.hop_size) == (128, 32)
    assert str(inspect.signature(Stft)) == "(size, hop_size, window='hann')"
    assert Stft.size.__doc__ == "Get the window size." and Stft.hop_size.__doc__ == "Get the hop size."


# ---- MultiBandPower ----

def reference_psd(x, fs):
    """scipy's Hann-windowed one-sided density with the same (symmetric) window and no detrending."""
    n = x.shape[-1]
    w = signal.get_window("hann", n, fftbins=False)
    _, pxx = signal.periodogram(x.astype(np.float64), fs=fs, window=w, scaling="density", detrend=False, axis=-1)
    return pxx


def reference_band(pxx, fs, n, low, high):
    df = F32(fs) * (F32(1.0) / F32(n))
    start = math.floor(F32(low) / df)
    stop = min(math.ceil(F32(high) / df), n // 2)
    if start >= stop:
        return np.zeros(pxx.shape[0])
    seg = pxx[:, start:stop + 1]
    return float(df) * (0.5 * seg[:, 0] + seg[:, 1:-1].sum(axis=1) + 0.5 * seg[:, -1])


@pytest.mark.parametrize("n", [256, 512, 1024])
@pytest.mark.parametrize("channels", [1, 4, 8, 16, 32, 64])
def test_band_power_matches_scipy_periodogram(n, channels, rng):
    fs = 250.0
    x = noise(rng, channels, n)
    mbp = MultiBandPower(n, channels, fs)
    assert mbp.compute(x) is None
    pxx = reference_psd(x, fs)
    for low, high in [(0.0, 4.0), (1.0, 4.0), (8.0, 12.0), (8.1, 8.2), (12.0, 30.0), (30.0, 125.0), (100.0, 1e9)]:
        got = mbp.band_power(low, high)
        assert got.dtype == F32 and got.shape == (channels,)
        np.testing.assert_allclose(got, reference_band(pxx, fs, n, low, high), rtol=2e-4)


@pytest.mark.parametrize(
    "low, high, first, last",
    [(8.0, 12.0, 8, 13), (100.0, 200.0, 102, 128), (8.1, 8.2, 8, 9), (0.0, 0.5, 0, 1)],
)
def test_band_power_bins(low, high, first, last):
    # At 250 Hz and N = 256 a band integrates bins first..last, the end bins
    # weighted one half (the stop bin capped at N/2).
    n, fs = 256, 250.0
    df = F32(fs) * (F32(1) / F32(n))
    mbp = MultiBandPower(n, 1, fs)
    x = np.random.default_rng(5).standard_normal((1, n)).astype(F32)
    mbp.compute(x)
    pxx = reference_psd(x, fs)[0]
    expected = float(df) * (0.5 * pxx[first] + pxx[first + 1:last].sum() + 0.5 * pxx[last])
    assert mbp.band_power(low, high)[0] == pytest.approx(expected, rel=2e-4)


def test_band_power_beyond_nyquist_is_zero(rng):
    mbp = MultiBandPower(256, 4, 250.0)
    mbp.compute(noise(rng, 4, 256))
    assert_identical(mbp.band_power(130.0, 200.0), np.zeros(4, F32))
    assert_identical(mbp.band_power(1e30, math.inf), np.zeros(4, F32))


def test_band_power_scaling_and_rate_invariance(rng):
    x = noise(rng, 8, 512)
    a = MultiBandPower(512, 8, 250.0)
    a.compute(x)
    b = MultiBandPower(512, 8, 250.0)
    b.compute(2 * x)
    assert_identical(b.band_power(8.0, 12.0), 4 * a.band_power(8.0, 12.0))
    c = MultiBandPower(512, 8, 500.0)
    c.compute(x)
    np.testing.assert_allclose(c.band_power(16.0, 24.0), a.band_power(8.0, 12.0), rtol=1e-6)
    zero = MultiBandPower(512, 8, 250.0)
    zero.compute(np.zeros((8, 512), F32))
    assert_identical(zero.band_power(1.0, 100.0), np.zeros(8, F32))


def test_band_power_reads_any_layout(rng):
    x = noise(rng, 16, 256)
    ref = MultiBandPower(256, 16, 250.0)
    ref.compute(x)
    expected = ref.band_power(4.0, 30.0)
    layouts = {
        "fortran": np.asfortranarray(x),
        "reversed": x[::-1, ::-1].copy()[::-1, ::-1],
        "strided": np.repeat(x, 2, axis=1)[:, ::2],
        "transposed view": x.T.copy().T,
    }
    raw = np.zeros(x.size * 4 + 1, np.uint8)
    misaligned = raw[1:].view(F32).reshape(x.shape)
    misaligned[:] = x
    layouts["misaligned"] = misaligned
    for name, view in layouts.items():
        assert np.array_equal(view, x), name
        mbp = MultiBandPower(256, 16, 250.0)
        mbp.compute(view)
        assert_identical(mbp.band_power(4.0, 30.0), expected)


@pytest.mark.parametrize(
    "args, message",
    [
        ((256, 8, 0.0), "sample_rate must be positive"),
        ((256, 8, -250.0), "sample_rate must be positive"),
        ((128, 8, -1.0), "sample_rate must be positive"),  # the rate is checked first
        ((128, 8, 250.0), "fft_size must be 256, 512, or 1024"),
        ((2048, 3, 250.0), "fft_size must be 256, 512, or 1024"),
        ((128, 0, 250.0), "fft_size must be 256, 512, or 1024"),  # the size is checked before the channels
        ((256, 0, 250.0), "channels must be at least 1"),
        ((256, 2**20 + 1, 250.0), "channels must be at most 1048576"),
        ((1024, 2**64 - 1, 250.0), "channels must be at most 1048576"),
        ((2**64 - 1, 8, 250.0), "fft_size must be 256, 512, or 1024"),
    ],
)
def test_band_power_construction_refusals(args, message):
    with pytest.raises(ValueError) as e:
        MultiBandPower(*args)
    assert str(e.value) == message


def test_band_power_all_variants_construct():
    for n in (256, 512, 1024):
        for c in (1, 4, 8, 16, 32, 64):
            mbp = MultiBandPower(n, c, 250.0)
            assert (mbp.fft_size, mbp.channels) == (n, c)
    MultiBandPower(256, 1, math.nan)  # a NaN rate passes the positivity test


BANDS = [(0.0, 4.0), (1.0, 4.0), (8.0, 12.0), (8.1, 8.2), (12.0, 30.0), (30.0, 125.0), (100.0, 1e9), (130.0, 200.0)]


def all_bands(mbp, signals):
    mbp.compute(signals)
    return [mbp.band_power(low, high) for low, high in BANDS]


@pytest.mark.parametrize("n", [256, 512, 1024])
@pytest.mark.parametrize("channels", MONTAGES)
def test_band_power_general_counts_equal_fixed(n, channels, rng):
    # Channel k of any count is channel k of the next fixed count fed the same channels
    # (the others zero), or of the 64-channel object that holds it, bit for bit.
    x = noise(rng, channels, n)
    expected = by_fixed(channels, lambda c: MultiBandPower(n, c, 250.0), all_bands, x, axis=0)
    mbp = MultiBandPower(n, channels, 250.0)
    for got, want in zip(all_bands(mbp, x), expected):
        assert got.dtype == F32 and got.shape == (channels,)
        assert_identical(got, want)
    np.testing.assert_allclose(mbp.band_power(8.0, 12.0), reference_band(reference_psd(x, 250.0), 250.0, n, 8.0, 12.0),
                               rtol=2e-4)
    assert (mbp.fft_size, mbp.channels, mbp.sample_rate) == (n, channels, 250.0)
    assert repr(mbp) == f"MultiBandPower(fft_size={n}, channels={channels}, sample_rate=250)"


@pytest.mark.parametrize("channels", [3, 72])
def test_band_power_general_counts_any_layout_reset_and_refusals(channels, rng):
    x = noise(rng, channels, 512)
    ref = MultiBandPower(512, channels, 250.0)
    expected = all_bands(ref, x)
    raw = np.zeros(x.size * 4 + 1, np.uint8)
    misaligned = raw[1:].view(F32).reshape(x.shape)
    misaligned[:] = x
    for view in (np.asfortranarray(x), np.repeat(x, 2, axis=1)[:, ::2], x[::-1, ::-1].copy()[::-1, ::-1], misaligned):
        for got, want in zip(all_bands(MultiBandPower(512, channels, 250.0), view), expected):
            assert_identical(got, want)
    mbp = MultiBandPower(512, channels, 250.0)
    with pytest.raises(ValueError) as e:
        mbp.band_power(8.0, 12.0)
    assert str(e.value) == "Must call compute() before querying band power"
    mbp.compute(x)
    before = mbp.band_power(8.0, 12.0)
    for shape, message in [((channels + 1, 512), f"Channel count mismatch: expected {channels}, got {channels + 1}"),
                           ((channels, 256), "Sample count mismatch: expected 512, got 256")]:
        with pytest.raises(ValueError) as e:
            mbp.compute(np.zeros(shape, F32))
        assert str(e.value) == message
    assert_identical(mbp.band_power(8.0, 12.0), before)
    mbp.reset()
    with pytest.raises(ValueError) as e:
        mbp.band_power(8.0, 12.0)
    assert str(e.value) == "Must call compute() before querying band power"
    check_reset_replays(lambda: MultiBandPower(512, channels, 250.0), lambda m, b: np.stack(all_bands(m, b)), x)


@pytest.mark.parametrize(
    "shape, message",
    [
        ((8, 255), "Sample count mismatch: expected 256, got 255"),
        ((4, 256), "Channel count mismatch: expected 8, got 4"),
        ((4, 255), "Channel count mismatch: expected 8, got 4"),
        ((256, 8), "Channel count mismatch: expected 8, got 256"),
        ((0, 0), "Channel count mismatch: expected 8, got 0"),
    ],
)
def test_band_power_shape_refusals_keep_the_previous_psd(shape, message, rng):
    mbp = MultiBandPower(256, 8, 250.0)
    x = noise(rng, 8, 256)
    mbp.compute(x)
    before = mbp.band_power(8.0, 12.0)
    with pytest.raises(ValueError) as e:
        mbp.compute(np.zeros(shape, F32))
    assert str(e.value) == message
    assert_identical(mbp.band_power(8.0, 12.0), before)


@pytest.mark.parametrize(
    "low, high, message",
    [
        (12.0, 8.0, "low_hz must be less than high_hz"),
        (8.0, 8.0, "low_hz must be less than high_hz"),
        (math.inf, math.inf, "low_hz must be less than high_hz"),
        (-1.0, 8.0, "Lower frequency bound must be non-negative"),
        (-math.inf, 8.0, "Lower frequency bound must be non-negative"),
        (math.nan, 8.0, "Lower frequency bound must be non-negative"),
        (math.nan, math.nan, "Lower frequency bound must be non-negative"),
        (8.0, math.nan, "Upper frequency must be greater than lower frequency"),
    ],
)
def test_band_power_query_refusals(low, high, message, capfd, rng):
    mbp = MultiBandPower(256, 4, 250.0)
    mbp.compute(noise(rng, 4, 256))
    with pytest.raises(ValueError) as e:
        mbp.band_power(low, high)
    assert str(e.value) == message
    assert capfd.readouterr().err == ""


def test_band_power_needs_a_compute(capfd, rng):
    mbp = MultiBandPower(512, 4, 250.0)
    with pytest.raises(ValueError) as e:
        mbp.band_power(8.0, 12.0)
    assert str(e.value) == "Must call compute() before querying band power"
    # The band is checked before the state.
    with pytest.raises(ValueError) as e:
        mbp.band_power(-1.0, 12.0)
    assert str(e.value) == "Lower frequency bound must be non-negative"
    x = noise(rng, 4, 512)
    mbp.compute(x)
    first = mbp.band_power(8.0, 12.0)
    assert mbp.reset() is None
    with pytest.raises(ValueError) as e:
        mbp.band_power(8.0, 12.0)
    assert str(e.value) == "Must call compute() before querying band power"
    mbp.compute(x)
    assert_identical(mbp.band_power(8.0, 12.0), first)
    assert capfd.readouterr().err == ""


def test_band_power_reset_replays(rng):
    x = noise(rng, 4, 256)

    def run(mbp, block):
        mbp.compute(block)
        return np.concatenate([mbp.band_power(lo, hi) for lo, hi in [(1, 4), (4, 8), (8, 13), (13, 30)]])

    check_reset_replays(lambda: MultiBandPower(256, 4, 250.0), run, x)


def test_band_power_object():
    mbp = MultiBandPower(fft_size=512, channels=16, sample_rate=0.1)
    assert repr(mbp) == "MultiBandPower(fft_size=512, channels=16, sample_rate=0.1)"
    assert repr(MultiBandPower(256, 1, 1000)) == "MultiBandPower(fft_size=256, channels=1, sample_rate=1000)"
    assert mbp.sample_rate == F32(0.1) and mbp.fft_size == 512 and mbp.channels == 16
    assert str(inspect.signature(MultiBandPower)) == "(fft_size, channels, sample_rate)"
    assert MultiBandPower.fft_size.__doc__ == "Get the FFT size."
    assert MultiBandPower.channels.__doc__ == "Get the number of channels."
    assert MultiBandPower.sample_rate.__doc__ == "Get the sample rate."
    assert "Reset internal state." in MultiBandPower.reset.__doc__
    with pytest.raises(TypeError, match="^argument 'signals': 'ndarray' object cannot be converted to"):
        mbp.compute(np.zeros((16, 512)))


# ---- HilbertTransform ----

@pytest.mark.parametrize("n", SIZES)
def test_hilbert_matches_scipy(n, rng):
    # A narrowband signal: a few neighbouring bins with random phases.
    t = np.arange(n)
    m = n // 8
    x = sum(np.cos(2 * np.pi * (m + d) * t / n + p) * a
            for d, p, a in zip(range(-2, 3), rng.uniform(0, 2 * np.pi, 5), [0.3, 0.7, 1.0, 0.6, 0.2]))
    x = x.astype(F32)
    z = signal.hilbert(x.astype(np.float64))
    ht = HilbertTransform(n)
    inner = slice(n // 16, n - n // 16)  # away from the edges
    tol = 2e-5 * np.sqrt(n)
    np.testing.assert_allclose(ht.transform(x)[inner], z.imag[inner], atol=tol)
    np.testing.assert_allclose(ht.instantaneous_amplitude(x)[inner], np.abs(z)[inner], atol=tol)
    phase = ht.instantaneous_phase(x)
    diff = np.angle(np.exp(1j * (phase[inner] - np.angle(z)[inner])))
    assert np.abs(diff).max() < 1e-3
    freq = ht.instantaneous_frequency(x, 250.0)
    assert freq.shape == (n - 1,) and freq.dtype == F32
    ref = np.diff(np.unwrap(np.angle(z))) * 250.0 / (2 * np.pi)
    np.testing.assert_allclose(freq[inner], ref[inner], atol=0.5)


@pytest.mark.parametrize("n, m", [(64, 5), (256, 10), (2048, 300)])
def test_hilbert_of_a_cosine(n, m):
    a, fs = 2.5, 250.0
    ht = HilbertTransform(n)
    x = cosine(n, m, a, phase=0.3)
    t = np.arange(n)
    arg = 2 * np.pi * m * t / n + 0.3
    np.testing.assert_allclose(ht.transform(x), a * np.sin(arg), atol=2e-5 * n)
    np.testing.assert_allclose(ht.instantaneous_amplitude(x), a, atol=2e-5 * n)
    expected_phase = np.angle(np.exp(1j * arg))
    err = np.angle(np.exp(1j * (ht.instantaneous_phase(x) - expected_phase)))
    assert np.abs(err).max() < 1e-4 * n
    # The phase wraps from +pi to -pi many times: no spikes in the frequency.
    np.testing.assert_allclose(ht.instantaneous_frequency(x, fs), m * fs / n, rtol=1e-3)
    assert np.all(np.abs(ht.instantaneous_phase(x)) <= F32(np.pi))


def test_hilbert_of_a_constant():
    ht = HilbertTransform(128)
    x = np.full(128, -1.5, F32)
    np.testing.assert_allclose(ht.transform(x), 0.0, atol=1e-6)
    np.testing.assert_allclose(ht.instantaneous_amplitude(x), 1.5, atol=1e-6)


def test_hilbert_frequency_scales_with_any_rate():
    ht = HilbertTransform(256)
    x = cosine(256, 16)
    f1 = ht.instantaneous_frequency(x, 1.0)
    assert_identical(ht.instantaneous_frequency(x, -2.0), (f1 * F32(6.2831855) * F32(-2.0)) / F32(6.2831855))
    assert_identical(ht.instantaneous_frequency(x, 0.0), np.zeros(255, F32))


def test_hilbert_calls_are_independent(rng):
    ht = HilbertTransform(512)
    a, b = noise(rng, 512), noise(rng, 512)
    first = ht.transform(a)
    ht.instantaneous_frequency(b, 100.0)
    ht.instantaneous_phase(b)
    assert_identical(ht.transform(a), first)
    assert_identical(HilbertTransform(512).transform(a), first)


@pytest.mark.parametrize("size", [0, 100, 4096, 2**64 - 1])
def test_hilbert_refuses_sizes(size):
    with pytest.raises(ValueError) as e:
        HilbertTransform(size)
    assert str(e.value) == f"size must be 64, 128, 256, 512, 1024, or 2048, got {size}"


def test_hilbert_signal_refusals():
    ht = HilbertTransform(256)
    for call in (ht.transform, ht.instantaneous_amplitude, ht.instantaneous_phase,
                 lambda s: ht.instantaneous_frequency(s, 250.0)):
        with pytest.raises(ValueError) as e:
            call(np.zeros(255, F32))
        assert str(e.value) == "Signal has 255 elements, expected 256"
        with pytest.raises(TypeError, match="^The given array is not contiguous$"):
            call(np.zeros(512, F32)[::2])
    with pytest.raises(TypeError, match="^argument 'sample_rate': "):
        ht.instantaneous_frequency(np.zeros(256, F32), "fast")


def test_hilbert_object():
    ht = HilbertTransform(size=1024)
    assert repr(ht) == "HilbertTransform(size=1024)" and ht.size == 1024
    assert HilbertTransform.size.__doc__ == "Get the signal size."
    assert str(inspect.signature(HilbertTransform)) == "(size)"
    assert str(inspect.signature(HilbertTransform.instantaneous_frequency)) == "(self, /, signal, sample_rate)"
    assert "band-pass" in HilbertTransform.__doc__ and "narrowband" in HilbertTransform.__doc__


# ---- the shared transform ----

def test_classes_share_one_transform(rng):
    # The same FFT (and the same Hann coefficients) under every class: bit-identical.
    n = 256
    x = noise(rng, n)
    hann = apply_window(x, "hann")
    re, im = Fft(n).forward(hann)
    sre, sim = Stft(n, n).transform(x)
    assert_identical(sre[0], re)
    assert_identical(sim[0], im)
    w = np.array([window_coefficient("hann", i, n) for i in range(n)], F32)
    u = F32(-0.0)
    for v in w:
        u = F32(u + v * v)
    fs = F32(250.0)
    p = fs * u
    s1, s2 = F32(1.0) / p, F32(2.0) / p
    q = re * re + im * im
    psd = np.concatenate([q[:1] * s1, q[1:n // 2] * s2, q[n // 2:n // 2 + 1] * s1])
    mbp = MultiBandPower(n, 1, 250.0)
    mbp.compute(x.reshape(1, n))
    df = fs * (F32(1) / F32(n))
    a = F32(0.0) + F32(0.5) * psd[8]
    for k in range(9, 13):
        a = F32(a + psd[k])
    a = F32(a + F32(0.5) * psd[13])
    assert mbp.band_power(8.0, 12.0)[0] == df * a
