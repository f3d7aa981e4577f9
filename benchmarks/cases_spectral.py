"""Spectral cases: Fft, Stft, MultiBandPower and HilbertTransform against numpy/scipy
on the same float32 input, call overhead included."""

import functools

import general_variant
import numpy as np
from scipy import signal

import vorla

SIZES = [64, 128, 256, 512, 1024, 2048]
BANDS = [(1.0, 4.0), (4.0, 8.0), (8.0, 12.0), (12.0, 30.0), (30.0, 45.0)]


def noise(shape, seed):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def fft_forward(n):
    fft, x = vorla.Fft(n), noise(n, n)
    return f"Fft.forward, N={n}", lambda: fft.forward(x), "numpy.fft.fft", lambda: np.fft.fft(x), 0.5


def fft_power(n):
    fft, x = vorla.Fft(n), noise(n, n + 1)
    return (f"Fft.power_spectrum, N={n}", lambda: fft.power_spectrum(x), "numpy.abs(numpy.fft.rfft(x))**2",
            lambda: np.abs(np.fft.rfft(x)) ** 2, 0.5)


def band_power():
    fs, n, channels = 250.0, 256, 64
    x = noise((channels, n), 7)
    mbp = vorla.MultiBandPower(n, channels, fs)

    def ours():
        mbp.compute(x)
        return [mbp.band_power(lo, hi) for lo, hi in BANDS]

    df = fs / n

    def peer():
        _, pxx = signal.periodogram(x, fs=fs, window="hann", scaling="density", axis=-1)
        out = []
        for lo, hi in BANDS:
            start, stop = int(np.floor(lo / df)), min(int(np.ceil(hi / df)), n // 2)
            seg = pxx[:, start:stop + 1]
            out.append(df * (seg.sum(axis=1) - 0.5 * (seg[:, 0] + seg[:, -1])))
        return out

    return ("MultiBandPower (64, 256) + 5 bands", ours, "scipy periodogram + numpy trapezoid", peer, 0.5)


def stft_power():
    n, hop = 256, 64
    x = noise(4096, 8)
    stft = vorla.Stft(n, hop)
    sft = signal.ShortTimeFFT(signal.get_window("hann", n, fftbins=False), hop, fs=1.0, fft_mode="twosided")
    frames = stft.num_frames(len(x))
    # The frames whose window lies wholly inside the signal: the same frames as ours.
    p0 = sft.lower_border_end[1]

    def peer():
        return sft.spectrogram(x, p0=p0, p1=p0 + frames)

    return "Stft.power, 4096 samples, N=256 hop=64", lambda: stft.power(x), "ShortTimeFFT.spectrogram", peer, 1.0


def hilbert(n):
    ht, x = vorla.HilbertTransform(n), noise(n, n + 2)
    return (f"HilbertTransform.transform, N={n}", lambda: ht.transform(x), "scipy.signal.hilbert",
            lambda: signal.hilbert(x), 0.5)


def hilbert_amplitude(n):
    ht, x = vorla.HilbertTransform(n), noise(n, n + 3)
    return (f"Hilbert.instantaneous_amplitude, N={n}", lambda: ht.instantaneous_amplitude(x),
            "numpy.abs(scipy.signal.hilbert(x))", lambda: np.abs(signal.hilbert(x)), 0.5)


def band_power_call(channels):
    """compute and 5 bands on a MultiBandPower of any channel count (for general_variant)."""
    mbp, x = vorla.MultiBandPower(256, channels, 250.0), noise((channels, 256), channels)

    def call():
        mbp.compute(x)
        return [mbp.band_power(lo, hi) for lo, hi in BANDS]

    return call


CASES = (
    [functools.partial(fft_forward, n) for n in SIZES]
    + [functools.partial(fft_power, n) for n in SIZES]
    + [band_power, stft_power]
    + [functools.partial(hilbert, n) for n in SIZES]
    + [functools.partial(hilbert_amplitude, n) for n in (256, 2048)]
    + general_variant.cases("MultiBandPower 256 + 5 bands", band_power_call)
)
