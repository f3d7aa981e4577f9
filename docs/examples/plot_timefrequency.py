"""Time-frequency and amplitude: a 10 Hz burst seen by the Hilbert transform, the
Morlet wavelet transform, an envelope follower and a windowed RMS."""

import numpy as np

import vorla

fs = 250.0
n = 512
t = np.arange(n) / fs
rng = np.random.default_rng(2)
burst = np.exp(-(((t - 1.0) / 0.3) ** 2)) * np.sin(2 * np.pi * 10.0 * t)
x = (burst + 0.1 * rng.standard_normal(n)).astype(np.float32)

# The analytic signal wants a narrow band: band-pass first, then take the envelope.
narrow = vorla.IirFilter.butterworth_bandpass(fs, 8.0, 12.0).process(x)
hilbert = vorla.HilbertTransform(n)
amplitude = hilbert.instantaneous_amplitude(narrow)
frequency = hilbert.instantaneous_frequency(narrow, fs)  # Hz, n - 1 values

# Morlet transform of the whole block: 32 scales from 40 Hz down to 4 Hz.
cwt = vorla.Cwt(n, 32, fs, 4.0, 40.0)
magnitude = cwt.magnitude(x)  # (32, n), highest frequency first
freqs = cwt.frequencies()

# Streaming amplitude trackers take (samples, channels) blocks or one frame at a time.
follower = vorla.EnvelopeFollower(1, fs, attack_time=0.01, release_time=0.1)
envelope = follower.process_block(x.reshape(-1, 1))
rms = vorla.WindowedRms(1, 32)
rms_track = np.full(n, np.nan, dtype=np.float32)
for i in range(n):
    rms.process(x[i : i + 1])
    value = rms.rms()
    if value is not None:  # None until the window is full
        rms_track[i] = value[0]

# The figure ------------------------------------------------------------------
import sys  # noqa: E402

import matplotlib.pyplot as plt  # noqa: E402

fig, axes = plt.subplots(2, 1, figsize=(8, 5.5), layout="constrained", sharex=True)
axes[0].plot(t, x, color="0.6", lw=0.8)
axes[0].plot(t, amplitude, color="C0")
axes[0].plot(t, envelope[:, 0], color="C1")
axes[0].plot(t, rms_track, color="C2")
axes[0].set_title(
    "grey: input; blue: Hilbert amplitude of the 8-12 Hz band (after the causal band-pass);\n"
    "orange: EnvelopeFollower; green: WindowedRms(32)",
    loc="left",
    fontsize=9,
)
axes[0].set_ylabel("µV")
image = axes[1].pcolormesh(t, freqs, magnitude, shading="nearest", cmap="magma")
fig.colorbar(image, ax=axes, location="right", label="|W|")
axes[1].set_yscale("log")
axes[1].set_yticks([4, 8, 16, 32], labels=["4", "8", "16", "32"])
axes[1].minorticks_off()
axes[1].set_ylabel("frequency (Hz)")
axes[1].set_xlabel("time (s)")
axes[1].set_title(f"Cwt magnitude; Hilbert frequency at the burst peak: {np.median(frequency[200:300]):.1f} Hz",
                  loc="left", fontsize=9)
fig.savefig(sys.argv[1] if len(sys.argv) > 1 else "timefrequency.png", dpi=180)
