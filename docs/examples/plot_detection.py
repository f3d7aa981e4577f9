"""Detection: spikes found under a noise-adaptive threshold (4.5 sigma per channel),
with the amplitude threshold and the z-score artifact detector beside it."""

import numpy as np

import vorla

fs = 20000.0
channels = 4
rng = np.random.default_rng(4)
noise_level = np.array([1.0, 1.5, 0.7, 1.2])
x = (rng.standard_normal((int(0.5 * fs), channels)) * noise_level).astype(np.float32)
spike = -9.0 * np.exp(-0.5 * ((np.arange(-15, 16) / 4.0) ** 2))  # a 1.5 ms negative transient
truth = sorted(rng.choice(np.arange(2500, x.shape[0] - 40), 24, replace=False))
for start, channel in zip(truth, rng.integers(0, channels, len(truth))):
    x[start : start + spike.size, channel] += (spike * noise_level[channel]).astype(np.float32)

# The first 2000 samples calibrate each channel's sigma; after that a channel fires
# when |sample| is above 4.5 sigma, then ignores 30 samples (1.5 ms).
detector = vorla.AdaptiveThresholdDetector(channels, 4.5, 30, 2000)
events = []
for start in range(0, x.shape[0], 256):  # 256-sample blocks, as an amplifier delivers them
    for row, channel, amplitude in detector.process(x[start : start + 256]):
        events.append((start + row, channel, amplitude))
thresholds = detector.thresholds  # now in force, one per channel

# One frame at a time: flag channels whose z-score against running statistics is above 6.
zscore = vorla.ZscoreArtifact(channels, 6.0, 2000)
flagged = sum(int(zscore.update_and_detect(frame).sum()) for frame in x)

# The figure ------------------------------------------------------------------
import sys  # noqa: E402

import matplotlib.pyplot as plt  # noqa: E402

fig, axes = plt.subplots(channels, 1, figsize=(8, 5.5), layout="constrained", sharex=True)
t = np.arange(x.shape[0]) / fs * 1000.0
for c, ax in enumerate(axes):
    ax.plot(t, x[:, c], color="0.5", lw=0.5)
    ax.axhline(-thresholds[c], color="C3", lw=0.8)
    ax.axhline(thresholds[c], color="C3", lw=0.8)
    found = [(s, a) for s, ch, a in events if ch == c]
    ax.plot([t[s] for s, _ in found], [a for _, a in found], "v", color="C0", ms=5)
    ax.axvspan(0, 2000 / fs * 1000.0, color="0.9", zorder=0)
    ax.set_ylabel(f"ch {c}")
axes[0].set_title(f"AdaptiveThresholdDetector: {len(events)} events (blue) for {len(truth)} spikes inserted; "
                  "red: ±4.5 sigma;\n"
                  f"shaded: calibration. ZscoreArtifact (|z| > 6) flagged {flagged} channel samples.", loc="left", fontsize=9)
axes[-1].set_xlabel("time (ms)")
fig.savefig(sys.argv[1] if len(sys.argv) > 1 else "detection.png", dpi=180)
