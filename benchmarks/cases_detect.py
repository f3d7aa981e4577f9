"""Detection, artifact, percentile and deconvolution cases for benchmarks/run.py.

Per-sample methods are measured against x.copy() of the same sample: the cost of
the smallest call that returns a new array, which is what a per-sample call should
stay near.
"""

import itertools
import math

import general_variant
import numpy as np

import vorla

try:  # the offline OASIS package, peer of the per-frame deconvolution loop
    from oasis.functions import oasisAR1
except ImportError:
    oasisAR1 = None


def _warm(obj, method, sample, n=200):
    for _ in range(n):
        getattr(obj, method)(sample)


def case_percentile_update():
    # A stream of distinct samples: the same sample over and over would pile every
    # observation into one cell and move every marker on every call.
    rng = np.random.default_rng(10)
    est = vorla.StreamingPercentile(64, 0.5)
    frames = list(rng.standard_normal((1024, 64)))
    for row in frames:
        est.update(row)
    ours, theirs = itertools.cycle(frames), itertools.cycle(frames)
    return ("StreamingPercentile.update, 64 ch", lambda: est.update(next(ours)), "x.copy()",
            lambda: next(theirs).copy(), 2.0)


def case_artifact_detect():
    rng = np.random.default_rng(11)
    det = vorla.ArtifactDetector(64, 3.0, 2.0)
    x = rng.standard_normal(64).astype(np.float32)
    _warm(det, "detect", x)
    return ("ArtifactDetector.detect, 64 ch", lambda: det.detect(x), "x.copy()", lambda: x.copy(), 2.0)


def case_zscore_update_and_detect():
    # Distinct frames: one frame repeated would leave every variance at 0, a state in
    # which no channel can ever be flagged.
    rng = np.random.default_rng(12)
    det = vorla.ZscoreArtifact(64, 4.0, 100)
    frames = list(rng.standard_normal((1024, 64)).astype(np.float32))
    for row in frames:
        det.update_and_detect(row)
    ours, theirs = itertools.cycle(frames), itertools.cycle(frames)
    return ("ZscoreArtifact.update_and_detect, 64 ch", lambda: det.update_and_detect(next(ours)), "x.copy()",
            lambda: next(theirs).copy(), 2.0)


def case_adaptive_block():
    rng = np.random.default_rng(13)
    multiplier = 4.0
    det = vorla.AdaptiveThresholdDetector(64, multiplier, 0, 100)
    calibration = rng.standard_normal((256, 64)).astype(np.float32)
    det.process(calibration)
    x = rng.standard_normal((32, 64)).astype(np.float32)
    x[rng.random(x.shape) < 0.01] *= 10  # a few spikes per block
    # The same statistics kept as running sums, updated a block at a time.
    wide = calibration.astype(np.float64)
    state = {"n": len(wide), "s1": wide.sum(axis=0), "s2": (wide * wide).sum(axis=0)}
    steps = np.arange(1, len(x) + 1)[:, None]

    def peer():
        w = x.astype(np.float64)
        n = state["n"] + steps
        s1 = state["s1"] + np.cumsum(w, axis=0)
        s2 = state["s2"] + np.cumsum(w * w, axis=0)
        level = multiplier * np.sqrt((s2 - s1 * s1 / n) / (n - 1))
        rows, cols = np.nonzero(np.abs(w) > level)
        state["n"], state["s1"], state["s2"] = n[-1, 0], s1[-1], s2[-1]
        return list(zip(rows.tolist(), cols.tolist(), x[rows, cols].tolist()))

    return ("AdaptiveThresholdDetector.process, (32, 64)", lambda: det.process(x),
            "numpy running sums + nonzero + list", peer, 0.5)


def _calcium(frames, gamma, seed):
    rng = np.random.default_rng(seed)
    s = np.where(rng.random(frames) < 0.01, rng.uniform(0.5, 2.0, frames), 0.0)
    c = np.zeros(frames)
    for t in range(frames):
        c[t] = (gamma * c[t - 1] if t else 0.0) + s[t]
    return c + 0.1 * rng.standard_normal(frames)


def case_oasis_trace():
    gamma, lam = 0.95, 0.01
    y = _calcium(10_000, gamma, 14)
    frames = [np.ascontiguousarray(v, dtype=np.float32) for v in y.reshape(-1, 1)]
    baseline = np.zeros(1, dtype=np.float32)
    o = vorla.OasisDeconvolution(1, gamma, lam)

    def ours():
        o.reset()
        update = o.update
        for f in frames:
            update(f, baseline)

    return ("OasisDeconvolution.update, 10^4 frames", ours, "oasis.oasisAR1 (whole trace)",
            lambda: oasisAR1(y, gamma, lam=lam), 10.0)


def case_oasis_frame():
    gamma, lam = 0.95, 0.01
    traces = np.stack([_calcium(2000, gamma, 100 + c) for c in range(64)], axis=1).astype(np.float32)
    o = vorla.OasisDeconvolution(64, gamma, lam)
    baseline = np.zeros(64, dtype=np.float32)
    for row in traces[:-1]:
        o.update(np.ascontiguousarray(row), baseline)  # pools at their working size
    x = np.ascontiguousarray(traces[-1])
    return ("OasisDeconvolution.update, 64 ch", lambda: o.update(x, baseline), "x.copy()", lambda: x.copy(), 3.0)


# ---- StreamingPercentile at counts without a fixed variant ----

def percentile_update_call(channels):
    """update on a StreamingPercentile of any channel count, over distinct frames (for
    general_variant)."""
    est = vorla.StreamingPercentile(channels, 0.5)
    frames = list(np.random.default_rng(channels).standard_normal((1024, channels)))
    for row in frames:
        est.update(row)
    stream = itertools.cycle(frames)
    return lambda: est.update(next(stream))


PERCENTILE_MONTAGES = general_variant.cases("StreamingPercentile.update", percentile_update_call)


CASES = [case_percentile_update, case_artifact_detect, case_zscore_update_and_detect, case_adaptive_block,
         *([case_oasis_trace] if oasisAR1 is not None else []), case_oasis_frame, *PERCENTILE_MONTAGES]


# ---- general variants (counts without a fixed one) against the fixed variants ----

def _adaptive_call(channels):
    rng = np.random.default_rng(20 + channels)
    det = vorla.AdaptiveThresholdDetector(channels, 4.0, 0, 100)
    det.process(rng.standard_normal((256, channels)).astype(np.float32))
    x = rng.standard_normal((32, channels)).astype(np.float32)
    x[rng.random(x.shape) < 0.01] *= 10
    return lambda: det.process(x)


def _zscore_call(channels):
    rng = np.random.default_rng(30 + channels)
    det = vorla.ZscoreArtifact(channels, 4.0, 100)
    frames = list(rng.standard_normal((1024, channels)).astype(np.float32))
    for row in frames:
        det.update_and_detect(row)
    cycle = itertools.cycle(frames)
    return lambda: det.update_and_detect(next(cycle))


def _oasis_call(channels):
    gamma, lam = 0.95, 0.01
    traces = np.stack([_calcium(2000, gamma, 200 + c) for c in range(channels)], axis=1).astype(np.float32)
    o = vorla.OasisDeconvolution(channels, gamma, lam)
    baseline = np.zeros(channels, dtype=np.float32)
    for row in traces[:-1]:
        o.update(np.ascontiguousarray(row), baseline)
    x = np.ascontiguousarray(traces[-1])
    return lambda: o.update(x, baseline)


CASES += [*general_variant.cases("AdaptiveThresholdDetector.process (32 rows)", _adaptive_call),
          *general_variant.cases("ZscoreArtifact.update_and_detect", _zscore_call),
          *general_variant.cases("OasisDeconvolution.update", _oasis_call)]
