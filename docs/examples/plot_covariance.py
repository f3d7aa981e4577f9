"""Covariance-based methods: adaptive CSP trained on two classes of synthetic trials,
and covariance matrices projected to the tangent space at a reference."""

import numpy as np

import vorla

channels = 8
rng = np.random.default_rng(7)
mixing = rng.standard_normal((channels, channels))


def trial(label: int) -> np.ndarray[tuple[int, int], np.dtype[np.float64]]:
    """500 samples of (samples, channels); source 0 is strong in class 1, source 1 in class 2."""
    sources = rng.standard_normal((500, channels))
    sources[:, 0] *= 3.0 if label == 1 else 1.0
    sources[:, 1] *= 1.0 if label == 1 else 3.0
    return sources @ mixing.T


# Training is incremental: trials may arrive at any time, filters are recomputed on demand.
csp = vorla.AdaptiveCsp(channels, 2)
for _ in range(10):
    csp.update_class1(trial(1))
    csp.update_class2(trial(2))
csp.recompute_filters()

# New trials: the filtered samples (one column per filter); their log-variance is the
# usual feature for a classifier.
test = [(label, trial(label)) for label in (1, 2) for _ in range(30)]
features = np.array([np.log(csp.apply_block(x).var(axis=0)) for _, x in test])

# Tangent space at the mean covariance: one vector of 8 * 9 / 2 values per matrix.
covariances = [np.cov(x.T) for _, x in test]
tangent = vorla.TangentSpace(channels)
tangent.fit(np.mean(covariances, axis=0))
vectors = np.array([tangent.transform(c) for c in covariances])
assert vectors.shape == (len(test), tangent.vector_length)

# The figure ------------------------------------------------------------------
import sys  # noqa: E402

import matplotlib.pyplot as plt  # noqa: E402

labels = np.array([label for label, _ in test])
centred = vectors - vectors.mean(axis=0)
projected = centred @ np.linalg.svd(centred, full_matrices=False).Vh[:2].T
fig, axes = plt.subplots(1, 2, figsize=(8, 3.6), layout="constrained")
for label, colour in ((1, "C0"), (2, "C1")):
    axes[0].scatter(*features[labels == label].T, s=14, color=colour, label=f"class {label}")
    axes[1].scatter(*projected[labels == label].T, s=14, color=colour)
axes[0].set_xlabel("log variance, filter 1")
axes[0].set_ylabel("log variance, filter 2")
axes[0].set_title("AdaptiveCsp(8, 2): features of new trials", fontsize=9)
axes[0].legend(fontsize=8, loc="upper right", frameon=False)
axes[1].set_xlabel("first principal axis")
axes[1].set_ylabel("second principal axis")
axes[1].set_title("TangentSpace(8) vectors of the same trials", fontsize=9)
fig.savefig(sys.argv[1] if len(sys.argv) > 1 else "covariance.png", dpi=180)
