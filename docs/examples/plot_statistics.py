"""Streaming statistics: a correlation matrix accumulated sample by sample, and
percentile estimates that converge without storing the stream."""

import numpy as np

import vorla

rng = np.random.default_rng(3)
mixing = np.array([[1.0, 0.0, 0.0, 0.0],
                   [0.8, 0.6, 0.0, 0.0],
                   [0.0, 0.0, 1.0, 0.0],
                   [0.0, 0.0, -0.7, 0.7]])
x = rng.standard_normal((5000, 4)) @ mixing.T  # (samples, channels), float64

# OnlineCov folds in one sample vector at a time; nothing is stored.
cov = vorla.OnlineCov(4)
for sample in x:
    cov.update(sample)
assert np.allclose(cov.covariance, np.cov(x.T))

# StreamingPercentile (P-square): five markers per channel follow the target.
p08 = vorla.StreamingPercentile(4, 0.08)
median = vorla.StreamingPercentile.median(4)
estimates = []
for sample in x:
    p08.update(sample)
    median.update(sample)
    low, mid = p08.percentile(), median.percentile()
    if low is not None and mid is not None:  # None before five samples
        estimates.append((low[0], mid[0]))

# OnlineStats: the same for one scalar stream, in double precision.
stats = vorla.OnlineStats()
stats.update_batch(np.ascontiguousarray(x[:, 0]))
assert np.isclose(stats.std, np.std(x[:, 0], ddof=1)) and stats.count == len(x)

# The figure ------------------------------------------------------------------
import sys  # noqa: E402

import matplotlib.pyplot as plt  # noqa: E402

fig, axes = plt.subplots(1, 2, figsize=(8, 3.4), layout="constrained", width_ratios=[1, 1.6])
image = axes[0].imshow(cov.correlation, vmin=-1, vmax=1, cmap="RdBu_r")
fig.colorbar(image, ax=axes[0], shrink=0.8)
axes[0].set_title("OnlineCov(4).correlation", fontsize=9)
axes[0].set_xticks(range(4))
axes[0].set_yticks(range(4))
axes[0].set_xlabel("channel")
axes[0].set_ylabel("channel")
samples = np.arange(5, 5 + len(estimates))
track = np.array(estimates)
checkpoints = np.unique(np.geomspace(5, len(x), 60).astype(int))
exact = np.array([np.percentile(x[:n, 0], [8, 50]) for n in checkpoints])
axes[1].plot(samples, track[:, 0], color="C0")
axes[1].plot(samples, track[:, 1], color="C1")
axes[1].plot(checkpoints, exact, "k:", lw=1)
axes[1].set_xscale("log")
axes[1].set_ylim(-2.5, 1.0)
axes[1].set_xlabel("samples seen")
axes[1].set_title("channel 0: blue 8th percentile, orange median;\ndotted: exact percentiles of the samples so far",
                  loc="left", fontsize=9)
fig.savefig(sys.argv[1] if len(sys.argv) > 1 else "statistics.png", dpi=180)
