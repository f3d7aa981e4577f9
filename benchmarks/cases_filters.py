"""Single-channel filters against scipy and against the same update written in numpy."""

import numpy as np
from scipy import signal

import vorla


def case_fir_throughput():
    rng = np.random.default_rng(10)
    taps = rng.standard_normal(64).astype(np.float32)
    x = rng.standard_normal(1_000_000).astype(np.float32)
    f = vorla.FirFilter(taps)
    zi = np.zeros(len(taps) - 1, np.float32)

    def peer():
        signal.lfilter(taps, 1, x, zi=zi)

    return "FirFilter(64).process, 10^6 samples", lambda: f.process(x), "scipy.signal.lfilter (with zi)", peer, 0.5


def case_fir_call_overhead():
    rng = np.random.default_rng(11)
    f = vorla.FirFilter(rng.standard_normal(64).astype(np.float32))
    x = rng.standard_normal(32).astype(np.float32)
    return "FirFilter(64).process, 32 samples", lambda: f.process(x), "x.copy()", lambda: x.copy(), 2.0


def case_median_throughput():
    x = np.random.default_rng(12).standard_normal(1_000_000).astype(np.float32)
    f = vorla.MedianFilter(5)
    return "MedianFilter(5).process, 10^6 samples", lambda: f.process(x), "scipy.signal.medfilt(x, 5)", \
        lambda: signal.medfilt(x, 5), 0.5


def lms_peer(taps, mu, x, d, normalised, eps=1e-6):
    """padasip's per-sample formulation: a sliding window, a dot product, a vector update."""
    w = np.zeros(taps, np.float32)
    window = np.zeros(taps, np.float32)
    mu = np.float32(mu)
    eps = np.float32(eps)

    def run():
        for k in range(len(x)):
            window[1:] = window[:-1]
            window[0] = x[k]
            y = np.dot(w, window)
            e = d[k] - y
            if normalised:
                w[:] += mu / (eps + np.dot(window, window)) * e * window
            else:
                w[:] += mu * e * window

    return run


def adaptive_case(cls, args, normalised):
    def case():
        rng = np.random.default_rng(13)
        n = 2000
        x = rng.standard_normal(n).astype(np.float32)
        d = (np.convolve(x, [0.5, -0.25, 0.125])[:n] + 0.1 * rng.standard_normal(n)).astype(np.float32)
        f = cls(32, *args)
        name = f"{cls.__name__}(32).process, {n} samples"
        return name, lambda: f.process(x, d), "numpy per-sample update (padasip)", \
            lms_peer(32, args[0], x, d, normalised), 0.05

    return case


CASES = [
    case_fir_throughput,
    case_fir_call_overhead,
    case_median_throughput,
    adaptive_case(vorla.LmsFilter, (0.01,), False),
    adaptive_case(vorla.NlmsFilter, (0.5, 1e-6), True),
]
