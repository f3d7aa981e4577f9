"""Calcium deconvolution: spikes inferred online from a noisy fluorescence trace, with
the baseline tracked by a streaming 8th percentile."""

import numpy as np

import vorla

fs = 30.0  # frames per second
tau = 0.8  # calcium decay time constant, seconds
rng = np.random.default_rng(5)
frames = int(40 * fs)
spikes = (rng.random(frames) < 0.02) * rng.uniform(0.5, 1.5, frames)
gamma = np.exp(-1.0 / (fs * tau))
calcium = np.zeros(frames)
for i in range(1, frames):
    calcium[i] = gamma * calcium[i - 1] + spikes[i]
baseline = 1.0 + 0.2 * np.sin(2 * np.pi * np.arange(frames) / frames)
fluorescence = (baseline + 0.5 * calcium + 0.05 * rng.standard_normal(frames)).astype(np.float32)

# Frame by frame: update the baseline estimate, then the deconvolver. Both take one
# value per channel (here one channel).
oasis = vorla.OasisDeconvolution.from_tau(1, fs, tau, 0.1)
floor = vorla.StreamingPercentile(1, 0.08)
estimate = np.zeros((frames, 3), dtype=np.float32)
for i in range(frames):
    frame = fluorescence[i : i + 1]
    floor.update(frame.astype(np.float64))
    level = floor.percentile()
    base = frame if level is None else level.astype(np.float32)
    c, s = oasis.update(frame, base)
    estimate[i] = base[0], c[0], s[0]

# The figure ------------------------------------------------------------------
import sys  # noqa: E402

import matplotlib.pyplot as plt  # noqa: E402

t = np.arange(frames) / fs
fig, axes = plt.subplots(3, 1, figsize=(8, 5.5), layout="constrained", sharex=True)
axes[0].plot(t, fluorescence, color="0.5", lw=0.8)
axes[0].plot(t, estimate[:, 0], color="C2")
axes[0].set_title("grey: fluorescence; green: StreamingPercentile(1, 0.08) baseline", loc="left", fontsize=9)
axes[1].plot(t, 0.5 * calcium, color="0.6", lw=2)
axes[1].plot(t, estimate[:, 1], color="C0", lw=1)
axes[1].set_title("grey: true calcium (in F units); blue: calcium estimated online", loc="left", fontsize=9)
axes[2].vlines(t[spikes > 0], 0, 0.5 * spikes[spikes > 0], color="0.6", lw=3)
axes[2].vlines(t, 0, estimate[:, 2], color="C3", lw=1)
axes[2].set_title("grey: true spikes; red: OasisDeconvolution spike amplitudes", loc="left", fontsize=9)
axes[2].set_xlabel("time (s)")
fig.savefig(sys.argv[1] if len(sys.argv) > 1 else "deconvolution.png", dpi=180)
