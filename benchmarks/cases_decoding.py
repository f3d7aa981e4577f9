"""Decoding at stream speed: the tangent-space map of one matrix and of a batch, and
the Riemannian mean, against pyriemann's batch paths (run.py holds the peers' BLAS
to one thread); and the general (non-fixed) channel counts against the fixed
32-channel variant."""

import warnings

import numpy as np

import vorla

BATCH = 100


def _pyriemann():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from pyriemann.geometry.tangentspace import tangent_space
        from pyriemann.utils.mean import mean_riemann
    return tangent_space, mean_riemann


def _covariances(channels, count, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((count, 10 * channels, channels))
    return np.ascontiguousarray(np.einsum("nti,ntj->nij", x, x) / (10 * channels - 1))


def one_matrix_case(channels, goal):
    """One matrix per call for vorla; pyriemann's batch call over 100, per matrix."""
    tangent_space, _ = _pyriemann()
    covs = _covariances(channels, BATCH, 30 + channels)
    ref = covs.mean(axis=0)
    ts = vorla.TangentSpace(channels)
    ts.fit(ref)

    def ours():
        for k in range(BATCH):
            ts.transform(covs[k])

    return (f"TangentSpace.transform x{BATCH}, {channels} ch", ours,
            f"pyriemann tangent_space, batch of {BATCH}", lambda: tangent_space(covs, ref, metric="riemann"), goal)


def many_case(channels, goal):
    tangent_space, _ = _pyriemann()
    covs = _covariances(channels, BATCH, 40 + channels)
    ref = covs.mean(axis=0)
    ts = vorla.TangentSpace(channels)
    ts.fit(ref)
    return (f"TangentSpace.transform_many {BATCH}, {channels} ch", lambda: ts.transform_many(covs),
            f"pyriemann tangent_space, batch of {BATCH}", lambda: tangent_space(covs, ref, metric="riemann"), goal)


def case_one_matrix_8():
    return one_matrix_case(8, 1.0)


def case_one_matrix_16():
    return one_matrix_case(16, 1.0)


def case_one_matrix_32():
    return one_matrix_case(32, 1.0)


def case_one_matrix_64():
    return one_matrix_case(64, 1.0)


def case_one_matrix_128():
    return one_matrix_case(128, 1.5)


def case_many_16():
    return many_case(16, 0.75)


def case_many_32():
    return many_case(32, 1.0)


def case_riemannian_mean_16():
    _, mean_riemann = _pyriemann()
    covs = _covariances(16, BATCH, 50)
    return (f"riemannian_mean of {BATCH}, 16 ch", lambda: vorla.riemannian_mean(covs),
            f"pyriemann mean_riemann of {BATCH}", lambda: mean_riemann(covs), 0.75)


def general_case(channels):
    """A general-variant count against the fixed 32-channel variant, the goal scaled by the work."""
    x = {c: _covariances(c, 2, 60 + c) for c in (channels, 32)}
    ts = {}
    for c in (channels, 32):
        ts[c] = vorla.TangentSpace(c)
        ts[c].fit(x[c][0])
    work = max(1.0, (channels / 32) ** 3)
    return (f"TangentSpace.transform, {channels} ch (general)", lambda: ts[channels].transform(x[channels][1]),
            "TangentSpace.transform, 32 ch (fixed)", lambda: ts[32].transform(x[32][1]), 1.25 * work)


def case_general_19():
    return general_case(19)


def case_general_22():
    return general_case(22)


def case_general_62():
    return general_case(62)


def case_general_72():
    return general_case(72)


def case_general_128():
    return general_case(128)


CASES = [case_one_matrix_8, case_one_matrix_16, case_one_matrix_32, case_one_matrix_64, case_one_matrix_128,
         case_many_16, case_many_32, case_riemannian_mean_16, case_general_19, case_general_22, case_general_62,
         case_general_72, case_general_128]
