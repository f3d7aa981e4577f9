"""Spatial filters: mains pickup common to every electrode removed by the common
average reference, a strip Laplacian, and a pipeline that also picks channels."""

import numpy as np

import vorla

fs = 250.0
channels = 8
t = np.arange(int(2 * fs)) / fs
rng = np.random.default_rng(6)
# Slow activity of each channel's own, under pickup common to all of them.
local = rng.standard_normal((t.size, channels)).cumsum(axis=0) * 0.2
local -= local.mean(axis=0)
common = 3.0 * np.sin(2 * np.pi * 50.0 * t)[:, None] + 2.0 * np.sin(2 * np.pi * 0.7 * t)[:, None]
x = (local + common).astype(np.float32)  # (samples, channels)

# Every sample on its own: each channel minus the mean of all channels.
car = vorla.CAR(channels)
referenced = car.process(x)

# Each electrode of a strip minus the mean of its neighbours.
laplacian = vorla.SurfaceLaplacian.linear(channels).process(x)

# Stages chain into a pipeline; here the reference, then channels 0, 3 and 5 only.
pipeline = vorla.Pipeline([vorla.CAR(channels), vorla.ChannelRouter.select(channels, [0, 3, 5])])
picked = pipeline.process(x)
assert np.array_equal(picked, referenced[:, [0, 3, 5]])

# The figure ------------------------------------------------------------------
import sys  # noqa: E402

import matplotlib.pyplot as plt  # noqa: E402

fig, axes = plt.subplots(1, 3, figsize=(8, 4.2), layout="constrained", sharey=True)
for ax, data, title in ((axes[0], x, "input"), (axes[1], referenced, "CAR(8)"),
                        (axes[2], laplacian, "SurfaceLaplacian.linear(8)")):
    for c in range(channels):
        ax.plot(t, data[:, c] - 8.0 * c, lw=0.7, color="k")
    ax.set_title(title, fontsize=9)
    ax.set_xlabel("time (s)")
axes[0].set_yticks([-8.0 * c for c in range(channels)], labels=[f"ch {c}" for c in range(channels)])
fig.savefig(sys.argv[1] if len(sys.argv) > 1 else "spatial.png", dpi=180)
