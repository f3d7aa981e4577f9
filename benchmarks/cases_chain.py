"""Resampling, chaining and correlation against numpy."""

import numpy as np

import vorla


def case_decimator_block():
    x = np.random.default_rng(10).standard_normal((32, 64)).astype(np.float32)
    d = vorla.Decimator(2, 64)
    return "Decimator.process, (32, 64) f=2", lambda: d.process(x), "x.copy()", lambda: x.copy(), 2.0


def case_interpolator_block():
    x = np.random.default_rng(11).standard_normal((32, 64)).astype(np.float32)
    up = vorla.Interpolator(2, 64, "linear")
    return "Interpolator.process, (32, 64) f=2", lambda: up.process(x), "x.copy()", lambda: x.copy(), 2.0


class _Light:
    """A stage that does nothing: what remains is the pipeline's own cost."""

    def process(self, x):
        return x


def case_pipeline_light_stages():
    x = np.random.default_rng(12).standard_normal((32, 64)).astype(np.float32)
    stages = [_Light(), _Light(), _Light()]
    pipe = vorla.Pipeline(stages)

    def peer():
        # The same stages called in turn, with the copies the pipeline makes: one
        # into each stage and one of each result.
        y = x.copy()
        for s in stages:
            y = s.process(y).copy()
        return y

    return "Pipeline.process, 3 light stages (32, 64)", lambda: pipe.process(x), "stages called from Python", peer, 2.0


def case_xcorr_1024():
    rng = np.random.default_rng(13)
    x = rng.standard_normal(1024).astype(np.float32)
    y = rng.standard_normal(1024).astype(np.float32)
    return "xcorr, 1024 x 1024", lambda: vorla.xcorr(x, y), "numpy.correlate(x, y, 'full')", \
        lambda: np.correlate(x, y, "full"), 1.0


CASES = [case_decimator_block, case_interpolator_block, case_pipeline_light_stages, case_xcorr_1024]
