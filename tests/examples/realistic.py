"""Recordings that look like real ones, for the example programs' tests (no real
recording ships with the project).

The EEG is a function of time, not of samples: a 1/f background (a few hundred
sines of random phase, amplitude ~ 1/sqrt(f), 0.5-45 Hz), an alpha rhythm whose
amplitude waxes and wanes, strongest on the occipital channels, and blinks (half a
second, ~150 µV on the frontal channels, decaying backwards). The same recording
can therefore be written at any sample rate from 100 Hz up and be the same signal.
"""

import numpy as np

from recordings import STANDARD_64, write_edf

COMPONENTS = 300  # sines in the background


def scalp_names(channels):
    """10-10 names, then A65, A66, ... (a BioSemi cap's numbering) past 64."""
    return [*STANDARD_64, *(f"A{c + 1}" for c in range(64, channels))][:channels]


def eeg(channels, rate, seconds, seed=0, blinks=True):
    """(samples, channels) float64 µV at `rate`."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(round(seconds * rate))) / rate
    x = np.zeros((len(t), channels))
    freqs = np.exp(rng.uniform(np.log(0.5), np.log(45.0), (COMPONENTS, channels)))
    phases = rng.uniform(0, 2 * np.pi, (COMPONENTS, channels))
    amps = 2.2 / np.sqrt(freqs)
    for k in range(COMPONENTS):
        x += amps[k] * np.sin(2 * np.pi * freqs[k] * t[:, None] + phases[k])
    # alpha: 10 Hz, its envelope wandering over seconds, strongest at the back
    weight = np.linspace(0.3, 1.0, channels)
    envelope = 1.0 + 0.5 * np.sin(2 * np.pi * 0.13 * t + rng.uniform(0, 2 * np.pi))
    x += 12.0 * weight * (envelope * np.sin(2 * np.pi * 10.0 * t))[:, None]
    if blinks:
        front = np.exp(-np.arange(channels) / 3.0)  # frontal channels first in the names
        for start in np.arange(2.5, seconds - 1.0, 4.7):
            inside = (t >= start) & (t < start + 0.5)
            shape = np.sin(np.pi * (t[inside] - start) / 0.5) ** 2
            x[inside] += 150.0 * shape[:, None] * front
    return x


def biosemi_aux(rate, seconds, scalp):
    """Two auxiliary inputs a BioSemi file types as EEG: one near flat (~0.4 µV
    RMS), one about ten times the scalp channels with sharp periodic transients."""
    rng = np.random.default_rng(99)
    n = int(round(seconds * rate))
    flat = rng.standard_normal(n) * 0.4
    t = np.arange(n) / rate
    loud = 10.0 * np.std(scalp) * np.sin(2 * np.pi * 1.3 * t)
    for start in np.arange(0.7, seconds - 0.1, 0.8):  # an ergometer's pedal strokes
        i = int(start * rate)
        loud[i : i + max(2, int(0.01 * rate))] += 800.0
    return np.stack([flat, loud], axis=1)


def write(path, data, names, rate, types=None, bads=()):
    """EDF through edfio (every channel EEG, as EDF has no types); anything else
    through MNE (FIF keeps NaN, types and bad marks; BDF is exported)."""
    path = str(path)
    if path.endswith(".edf") and types is None and not bads:
        write_edf(path, data, names, rate)
        return
    import mne

    info = mne.create_info(list(names), rate, types or "eeg")
    raw = mne.io.RawArray(np.asarray(data, dtype=np.float64).T * 1e-6, info, verbose="error")
    raw.info["bads"] = list(bads)
    if path.endswith(".fif"):
        raw.save(path, verbose="error", overwrite=True)
    else:
        mne.export.export_raw(path, raw, verbose="error", overwrite=True)
