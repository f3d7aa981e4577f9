"""Spectral analysis: a spectrogram with Stft and EEG band powers with MultiBandPower,
over a signal whose alpha rhythm comes and goes under a rising chirp."""

import numpy as np

import vorla

fs = 250.0
t = np.arange(int(8 * fs)) / fs
rng = np.random.default_rng(1)
alpha = np.sin(2 * np.pi * 10.0 * t) * ((t > 2.0) & (t < 5.0))
chirp = 0.5 * np.sin(2 * np.pi * (4.0 + 2.0 * t) * t)  # 4 Hz rising to 36 Hz
x = (alpha + chirp + 0.2 * rng.standard_normal(t.size)).astype(np.float32)

# Spectrogram: 256-sample Hann frames every 32 samples. The power has all 256 bins
# of each frame (two-sided); bins 0 ... 128 run from DC to Nyquist.
stft = vorla.Stft(256, 32, "hann")
power = stft.power(x)[:, : 256 // 2 + 1]
frame_times = (np.arange(power.shape[0]) * 32 + 128) / fs

# Band power every half second over the latest 256 samples. compute() takes
# (channels, samples); here one channel.
bands = {"delta": (1.0, 4.0), "theta": (4.0, 8.0), "alpha": (8.0, 12.0), "beta": (12.0, 30.0)}
mbp = vorla.MultiBandPower(256, 1, fs)
ends = np.arange(256, x.size + 1, 125)
history = []
for end in ends:
    mbp.compute(x[None, end - 256 : end])
    history.append([mbp.band_power(low, high)[0] for low, high in bands.values()])

# The figure ------------------------------------------------------------------
import sys  # noqa: E402

import matplotlib.pyplot as plt  # noqa: E402

fig, axes = plt.subplots(2, 1, figsize=(8, 5.5), layout="constrained", sharex=True)
freqs = np.arange(power.shape[1]) * fs / 256
image = axes[0].pcolormesh(frame_times, freqs, 10 * np.log10(power.T + 1e-6), shading="nearest", cmap="viridis")
fig.colorbar(image, ax=axes[0], label="dB")
axes[0].set_ylim(0, 50)
axes[0].set_ylabel("frequency (Hz)")
axes[0].set_title("Stft(256, 32).power: alpha from 2 to 5 s, a chirp rising from 4 Hz", loc="left", fontsize=9)
for name, series in zip(bands, np.array(history).T):
    axes[1].plot(ends / fs, series, marker=".", label=name)
axes[1].legend(loc="upper left", fontsize=8, ncols=4, frameon=False)
axes[1].set_ylabel("band power (µV²)")
axes[1].set_xlabel("time (s), end of the 256-sample window")
axes[1].set_ylim(0, 1.25 * np.max(history))
fig.savefig(sys.argv[1] if len(sys.argv) > 1 else "spectral.png", dpi=180)
