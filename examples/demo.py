"""Real-time processing demo on a built-in synthetic recording.

An 8-channel EEG at 250 Hz (alpha rhythm, 50 Hz line noise, slow drift, background
noise and a handful of spikes) is streamed in 32-sample blocks, as an amplifier would
deliver it. Each channel runs through its own 1-30 Hz Butterworth band-pass; the
filtered block goes to a spike detector, and every filtered sample to a per-channel
running statistic. Every 256 samples the filtered channels also go through a
band-power stage (Hann-windowed PSD), whose alpha-band power tracks the rhythm's
strength per channel. At the end the demo prints what it found and how fast it ran.
"""

import time

import numpy as np
from numpy.typing import NDArray

import vorla

FS = 250.0
CHANNELS = 8
SECONDS = 60
BLOCK = 32
THRESHOLD = 40.0  # µV: well above the filtered background, below a filtered spike
LOW, HIGH = 1.0, 30.0  # Hz: pass band
REFRACTORY = int(0.1 * FS)
WARM_UP = int(1.0 * FS)  # samples before the band-pass filters have settled
PSD_SIZE = 256  # samples per band-power estimate (about 1 s)
ALPHA = (8.0, 12.0)  # Hz


def synthetic_eeg(seed: int = 7) -> tuple[NDArray[np.float32], NDArray[np.int64], NDArray[np.int64]]:
    """Returns (samples, channels) float32 µV and the sample indices of the spikes."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(SECONDS * FS)) / FS
    gains = np.linspace(12.0, 4.0, CHANNELS)  # alpha strongest over the first channels
    alpha = gains * np.sin(2 * np.pi * 10.0 * t[:, None] + rng.uniform(0, 2 * np.pi, CHANNELS))
    line = 30.0 * np.sin(2 * np.pi * 50.0 * t[:, None])
    drift = 40.0 * np.sin(2 * np.pi * 0.05 * t[:, None] + np.arange(CHANNELS))
    background = rng.standard_normal((t.size, CHANNELS)) * 5.0
    x = alpha + line + drift + background
    spikes = np.sort(rng.choice(np.arange(int(FS), t.size - int(FS)), 12, replace=False))
    n = np.arange(-6, 7)
    shape = -200.0 * n / 3.0 * np.exp(0.5 - 0.5 * (n / 3.0) ** 2)  # a sharp biphasic transient
    spike_channels = rng.integers(0, CHANNELS, spikes.size)
    for s, c in zip(spikes, spike_channels):
        x[s : s + shape.size, c] += shape
    return x.astype(np.float32), spikes, spike_channels


def main() -> None:
    x, spikes, spike_channels = synthetic_eeg()
    filters = [vorla.IirFilter.butterworth_bandpass(FS, LOW, HIGH) for _ in range(CHANNELS)]
    raw_stats = [vorla.OnlineStats() for _ in range(CHANNELS)]
    clean_stats = [vorla.OnlineStats() for _ in range(CHANNELS)]
    detector = vorla.ThresholdDetector(CHANNELS, THRESHOLD, REFRACTORY)
    band_power = vorla.MultiBandPower(PSD_SIZE, CHANNELS, FS)
    alpha_sum = np.zeros(CHANNELS)
    alpha_count = 0

    events = []
    filtered = np.empty_like(x)
    block_times = []
    for start in range(0, len(x), BLOCK):
        block = x[start : start + BLOCK]
        t0 = time.perf_counter()
        out = np.empty_like(block)
        for c in range(CHANNELS):
            column = np.ascontiguousarray(block[:, c])
            out[:, c] = filters[c].process(column)
            raw_stats[c].update_batch(column.astype(np.float64))
            clean_stats[c].update_batch(out[:, c].astype(np.float64))
        for row, channel, amplitude in detector.process(out):
            if start + row >= WARM_UP:  # the filters' start-up transient is no event
                events.append((start + row, channel, amplitude))
        filtered[start : start + len(block)] = out
        end = start + len(block)
        if end >= WARM_UP + PSD_SIZE and end // PSD_SIZE != start // PSD_SIZE:
            window = filtered[end - PSD_SIZE : end]  # the latest second, (samples, channels)
            band_power.compute(window.T)  # takes (channels, samples), any layout
            alpha_sum += band_power.band_power(*ALPHA)
            alpha_count += 1
        block_times.append(time.perf_counter() - t0)

    print(f"vorla {vorla.__version__}: {CHANNELS} channels, {SECONDS} s at {FS:g} Hz, "
          f"{len(block_times)} blocks of {BLOCK} samples")
    print(f"filter: {filters[0]!r} band-pass {LOW:g}-{HIGH:g} Hz per channel; detector: {detector!r}")
    print()
    alpha = alpha_sum / alpha_count
    print(f"band power: {band_power!r}, {alpha_count} estimates")
    print()
    print("channel   raw std   filtered std   50 Hz line (raw -> filtered)   alpha power   spikes")
    settle = 2 * WARM_UP
    for c in range(CHANNELS):
        line_raw = amplitude_at(x[settle:, c], 50.0)
        line_out = amplitude_at(filtered[settle:, c], 50.0)
        count = sum(1 for e in events if e[1] == c)
        print(f"{c:>7}   {raw_stats[c].std:7.2f}   {clean_stats[c].std:12.2f}   "
              f"{line_raw:8.2f} -> {line_out:6.3f} µV        {alpha[c]:7.1f} µV²   {count:>6}")
    print()
    found = {(s, c) for s, c in zip(spikes, spike_channels)
             if any(e[1] == c and 0 <= e[0] - s < 20 for e in events)}
    print(f"spikes inserted: {len(spikes)}, detected: {len(found)}, events reported after the "
          f"{WARM_UP / FS:g} s warm-up: {len(events)}")
    per_block = np.median(block_times) * 1e6
    budget = BLOCK / FS * 1e6
    print(f"median processing time per block: {per_block:.1f} µs "
          f"({budget / per_block:,.0f}x faster than real time)")


def amplitude_at(signal: NDArray[np.float32], freq: float) -> float:
    n = len(signal)
    phase = np.exp(-2j * np.pi * freq * np.arange(n) / FS)
    return 2 * float(abs(np.dot(signal.astype(np.float64), phase))) / n


if __name__ == "__main__":
    main()
