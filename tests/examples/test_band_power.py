"""The chain's band powers do not depend on the recording's sample rate: a sine's
power lands in its own band, whole, at every rate from 100 Hz to 10 kHz, and the
same EEG written at different rates gives the same band powers."""

import numpy as np
import pytest

import chain
import realistic
from recordings import open_recording

RATES = [100, 128, 250, 256, 500, 512, 1000, 1024, 2048, 4096, 8192, 10000]
SINES = {"delta": (2.5, 4.0), "theta": (6.0, 6.0), "alpha": (10.5, 8.0), "beta": (20.0, 5.0)}  # Hz, µV amplitude


def mean_band_power(x, rate, **chain_args):
    c = chain.Chain(x.shape[1], float(rate), bad={}, **chain_args)
    x = x.astype(np.float32)
    for start in range(0, len(x), 1000):
        c.feed(x[start : start + 1000])
    c.finish()
    return c.mean_band_power()


def sines(rate, which, seconds=12.0):
    t = np.arange(int(seconds * rate)) / rate
    return sum(SINES[b][1] * np.sin(2 * np.pi * SINES[b][0] * t + 0.3) for b in which)[:, None]


@pytest.mark.parametrize("rate", RATES)
def test_each_band_holds_its_sine_at_every_rate(rate):
    together = mean_band_power(sines(rate, SINES), rate)
    for band, (_, amplitude) in SINES.items():
        assert together[band][0] == pytest.approx(amplitude**2 / 2, rel=0.05), band
    for band, (_, amplitude) in SINES.items():  # one sine at a time: what leaks elsewhere
        alone = mean_band_power(sines(rate, [band]), rate)
        for other in SINES:
            if other != band:
                assert alone[other][0] <= 0.05 * amplitude**2 / 2, (band, other)


def test_the_same_eeg_at_every_rate_gives_the_same_band_powers(tmp_path):
    pytest.importorskip("mne")
    pytest.importorskip("edfio")
    powers = {}
    for rate in RATES:
        path = tmp_path / f"rec{rate}.edf"
        realistic.write(path, realistic.eeg(2, rate, 30.0, seed=11), ["Oz", "Fpz"], rate)
        powers[rate] = chain.run(open_recording(path), 1024, raw_stats=False).mean_band_power()
    for band in chain.BANDS:
        table = np.array([powers[rate][band] for rate in RATES])  # rates x channels
        spread = table.max(axis=0) / table.min(axis=0)
        assert np.all(spread <= 1.10), (band, dict(zip(RATES, table.tolist())))


@pytest.mark.parametrize("rate", [100, 150, 250, 1000, 2048, 10000])
def test_analysis_rate_and_window(rate):
    q, size = chain.analysis(rate)
    assert 100 <= rate / q < 200 and size / (rate / q) >= chain.WINDOW_S
