"""Covariance methods: the CSP's generalized eigenproblem and the tangent-space map."""

import functools
import warnings

import numpy as np
import scipy.linalg

import vorla


def two_classes(rng, channels):
    """Trials of two classes: correlated noise, one channel louder in the first."""
    mix = np.eye(channels) + 0.3 * rng.standard_normal((channels, channels))
    a = rng.standard_normal((1000, channels)) @ mix
    b = rng.standard_normal((1000, channels)) @ mix
    a[:, 3 % channels] *= 4.0
    return a, b


def trained_csp(a, b):
    csp = vorla.AdaptiveCsp(a.shape[1], 6)
    csp.update_class1(a)
    csp.update_class2(b)
    return csp


def case_csp_recompute_64():
    a, b = two_classes(np.random.default_rng(20), 64)
    csp = trained_csp(a, b)
    s1, s2 = np.cov(a.T), np.cov(b.T)
    reg = 1e-6 * np.eye(64)

    def peer():
        scipy.linalg.eigh(s1, s1 + s2 + reg)

    return ("AdaptiveCsp.recompute_filters, 64 ch", csp.recompute_filters,
            "scipy.linalg.eigh(S1, S1 + S2 + reg I)", peer, 5.0)


def csp_general_case(channels):
    """A count without a fixed variant against the fixed variant at the next larger
    count, or above 64 against the 64-channel one with the goal scaled by the eigen
    work, (channels / 64)³."""
    fixed = min((c for c in (8, 16, 32, 64) if c >= channels), default=64)
    rng = np.random.default_rng(30 + channels)
    csp, fixed_csp = trained_csp(*two_classes(rng, channels)), trained_csp(*two_classes(rng, fixed))
    work = max(1.0, (channels / fixed) ** 3)
    scaled = f" x ({channels}/64)^3" if work > 1 else ""
    return (f"AdaptiveCsp.recompute_filters, {channels} ch", csp.recompute_filters,
            f"AdaptiveCsp({fixed}, 6).recompute_filters{scaled}", fixed_csp.recompute_filters, 1.25 * work)


def tangent_case(channels, goal):
    # pyriemann warns about its own module layout on import in some versions.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from pyriemann.geometry.tangentspace import tangent_space
    rng = np.random.default_rng(21 + channels)
    ref = np.cov(rng.standard_normal((10 * channels, channels)).T)
    x = np.cov(rng.standard_normal((10 * channels, channels)).T)
    ts = vorla.TangentSpace(channels)
    ts.fit(ref)
    batch = x[None]

    def peer():
        tangent_space(batch, ref, metric="riemann")

    return (f"TangentSpace.transform, {channels} ch", lambda: ts.transform(x),
            "pyriemann tangent_space, one matrix", peer, goal)


def case_tangent_8():
    return tangent_case(8, 0.1)


def case_tangent_32():
    return tangent_case(32, 1.0)


CASES = [case_csp_recompute_64, case_tangent_8, case_tangent_32]
CASES += [functools.partial(csp_general_case, c) for c in (19, 22, 62, 72, 128)]


def epoch_covariance_case(channels, estimator, goal):
    """One epoch's covariance against pyriemann's batch call on 100 epochs, per epoch."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from pyriemann.geometry.covariance import covariances
    rng = np.random.default_rng(22 + channels)
    epochs = rng.standard_normal((100, 750, channels)) @ rng.standard_normal((channels, channels))
    batch = np.ascontiguousarray(epochs.transpose(0, 2, 1))  # pyriemann's (n, channels, samples)
    epoch = epochs[0]

    def peer():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            covariances(batch, estimator=estimator)

    # The peer's call covers 100 epochs: ours is timed on 100 calls to compare per epoch.
    def ours():
        for _ in range(100):
            vorla.covariance(epoch, estimator)

    return (f"covariance (750, {channels}) {estimator!r}, x100", ours,
            f"pyriemann covariances, batch of 100", peer, goal)


CASES += [functools.partial(epoch_covariance_case, c, e, goal)
          for c, goal in ((16, 0.25), (64, 0.5)) for e in ("scm", "lwf", "oas")]
