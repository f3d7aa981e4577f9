"""Time-domain amplitude and time-frequency features against their peers."""

import functools

import general_variant
import numpy as np
import pywt

import vorla


def case_cwt_magnitude():
    fs, n, scales_count = 250.0, 256, 8
    cwt = vorla.Cwt(n, scales_count, fs, 8.0, 30.0)
    x = np.random.default_rng(10).standard_normal(n).astype(np.float32)
    # pywt's scales (in samples) that give the same pseudo-frequencies
    scales = pywt.frequency2scale("morl", cwt.frequencies().astype(np.float64) / fs)

    def peer():
        coefs, _ = pywt.cwt(x, scales, "morl")
        return np.abs(coefs)

    return "Cwt.magnitude, 256 samples, 8 scales", lambda: cwt.magnitude(x), "pywt.cwt morl + abs", peer, 0.5


def case_rms_sample():
    rms = vorla.WindowedRms(64, 128)
    x = np.random.default_rng(11).standard_normal(64).astype(np.float32)
    return "WindowedRms.process, 64 channels", lambda: rms.process(x), "x.copy()", lambda: x.copy(), 2.0


def case_envelope_sample():
    env = vorla.EnvelopeFollower(64, 250.0, 0.01, 0.1)
    x = np.random.default_rng(12).standard_normal(64).astype(np.float32)
    return "EnvelopeFollower.process, 64 channels", lambda: env.process(x), "x.copy()", lambda: x.copy(), 2.0


def per_sample_call(make, method):
    """A function calling `method` with one sample on make(channels), warmed up (for
    general_variant)."""
    def make_call(channels):
        obj = make(channels)
        x = np.random.default_rng(channels).standard_normal(channels).astype(np.float32)
        call = functools.partial(getattr(obj, method), x)
        for _ in range(200):
            call()
        return call

    return make_call


CASES = [case_cwt_magnitude, case_rms_sample, case_envelope_sample,
         *general_variant.cases("WindowedRms.process", per_sample_call(lambda c: vorla.WindowedRms(c, 128), "process")),
         *general_variant.cases("EnvelopeFollower.process",
                                per_sample_call(lambda c: vorla.EnvelopeFollower(c, 250.0, 0.01, 0.1), "process"))]
