"""Every export used the way its documentation says, checked by mypy --strict against
the stub, and run by the test suite so that what the stub accepts really works.

assert_type pins what each call returns, for mypy and, when run, for the values
themselves (element types included), so the stub cannot drift from the module in
either direction. The calls under TYPE_CHECKING must be refused by the stub
(warn_unused_ignores turns a stub that stops refusing them into an error).
"""

import types
import typing
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
from numpy.typing import NDArray

import vorla

if TYPE_CHECKING:
    from typing import assert_type
else:

    def matches(value: Any, expected: Any) -> bool:
        origin, args = typing.get_origin(expected), typing.get_args(expected)
        if expected is None:
            return value is None
        if origin in (typing.Union, types.UnionType):
            return any(matches(value, a) for a in args)
        if origin is Literal:
            return value in args
        if origin is tuple:
            return isinstance(value, tuple) and len(value) == len(args) and all(map(matches, value, args))
        if origin is list:
            return isinstance(value, list) and all(matches(v, args[0]) for v in value)
        if origin is np.ndarray:
            return isinstance(value, np.ndarray) and value.dtype == typing.get_args(args[1])[0]
        if expected in (int, float):  # exactly, not bool for int nor int for float
            return type(value) is expected
        return isinstance(value, expected)

    def assert_type(value: Any, expected: Any) -> Any:
        assert matches(value, expected), f"{value!r} is not {expected}"
        return value

F32 = NDArray[np.float32]
F64 = NDArray[np.float64]
Events = list[tuple[int, int, float]]

rng = np.random.default_rng(0)
x = rng.standard_normal(256).astype(np.float32)
block = rng.standard_normal((64, 8)).astype(np.float32)
frame: F32 = block[0].copy()  # indexing by an int is untyped in numpy
x64 = rng.standard_normal(256)

# ---------------------------------------------------------------- temporal filters
iir = vorla.IirFilter.butterworth_bandpass(250.0, 8, 12.0)
assert_type(iir, vorla.IirFilter)
assert_type(vorla.IirFilter.butterworth_lowpass(250.0, 40.0), vorla.IirFilter)
assert_type(vorla.IirFilter.butterworth_highpass(sample_rate=250.0, cutoff=1.0), vorla.IirFilter)
assert_type(iir.process(x), F32)
assert_type(iir.reset(), None)
assert_type(iir.sample_rate, float)

fir = vorla.FirFilter([0.25, 0.5, 0.25])
assert_type(fir, vorla.FirFilter)
assert_type(vorla.FirFilter(np.ones(12, np.float32)), vorla.FirFilter)
assert_type(vorla.FirFilter((1, 2, 3)), vorla.FirFilter)
assert_type(vorla.FirFilter.moving_average(5), vorla.FirFilter)
assert_type(fir.process(x), F32)
assert_type(fir.num_taps, int)

ac = vorla.AcCoupler(1000.0, np.float32(0.5))
assert_type(ac.process(x), F32)
assert_type((ac.sample_rate, ac.cutoff), tuple[float, float])

med = vorla.MedianFilter(np.int64(5))
assert_type(med.process(x), F32)
assert_type(med.window_size, int)

for adaptive in (vorla.LmsFilter(8, 0.01), vorla.NlmsFilter(8, 0.5, 1e-6)):
    artifact, cleaned = adaptive.process(x, x)
    assert_type(artifact, F32)
    assert_type(adaptive.weights, F32)
    assert_type((adaptive.num_taps, adaptive.mu), tuple[int, float])
assert_type(vorla.NlmsFilter(8, 0.5, 1e-6).epsilon, float)

sos = vorla.SosFilter([[1.0, 2.0, 1.0, 1.0, -0.5, 0.1]], 8)
assert_type(sos, vorla.SosFilter)
band = vorla.SosFilter.butterworth(4, (1.0, 40.0), "bandpass", 250.0, channels=8)
assert_type(vorla.SosFilter.butterworth(2, 0.5, "highpass", 250), vorla.SosFilter)
assert_type(vorla.SosFilter.notch(50.0, 30.0, 250.0, 8), vorla.SosFilter)
band.steady_state(frame)
band.steady_state(0.0)
assert_type(band.process(block), F32)
assert_type((band.channels, band.num_sections, band.sos), tuple[int, int, F64])

# ---------------------------------------------------------------- spatial filters, chaining, resampling
car = vorla.CAR(8)
lap = vorla.SurfaceLaplacian.linear(8)
assert_type(vorla.SurfaceLaplacian.custom(4, [[1], [0, 2], [1, 3], [2]]), vorla.SurfaceLaplacian)
router = vorla.ChannelRouter.select(8, [0, 2, 4])
assert_type(vorla.ChannelRouter.identity(8), vorla.ChannelRouter)
assert_type(vorla.ChannelRouter.permute(4, np.array([3, 2, 1, 0])), vorla.ChannelRouter)
assert_type((router.in_channels, router.out_channels, car.channels, lap.channels), tuple[int, int, int, int])


class Gain:
    """A stage of one's own: anything with process(block) -> block."""

    def process(self, block: F32) -> F32:
        return block * np.float32(2.0)


pipe = vorla.Pipeline([car, band, lap, Gain(), router])
assert_type(pipe.process(block), F32)
assert_type((len(pipe), pipe.n_stages), tuple[int, int])

dec = vorla.Decimator(4, 8)
assert_type(dec.process(block), F32)
up = vorla.Interpolator(4, 8, method="zero_insert")
assert_type(up.process(block), F32)
assert_type(up.method, Literal["zero_order", "linear", "zero_insert"])
assert_type((dec.factor, up.channels), tuple[int, int])

# ---------------------------------------------------------------- statistics
stats = vorla.OnlineStats()
stats.update(1.5)
stats.update_batch(x64)
assert_type((stats.mean, stats.variance, stats.std, stats.count), tuple[float, float, float, int])

cov = vorla.OnlineCov(8)
cov.update(x64[:8].copy())
assert_type(cov.covariance, F64)
assert_type(cov.get(0, 1), float)
cov.update_block(x64.reshape(-1, 8))
assert_type(vorla.covariance(x64.reshape(-1, 8), "lwf"), F64)
assert_type((cov.mean, cov.correlation, cov.count), tuple[F64, F64, int])

pct = vorla.StreamingPercentile(8, 0.08)
assert_type(vorla.StreamingPercentile.median(8), vorla.StreamingPercentile)
pct.update(x64[:8].copy())
assert_type(pct.percentile(), F64 | None)
assert_type((pct.min(), pct.max()), tuple[F64 | None, F64 | None])
assert_type((pct.is_initialized, pct.target), tuple[bool, float])

# ---------------------------------------------------------------- detection
det = vorla.ThresholdDetector(8, 2.5, 10)
events = det.process(block)
assert_type(events, Events)
for sample_idx, channel, amplitude in events:
    assert_type(amplitude, float)

adaptive_det = vorla.AdaptiveThresholdDetector(8, 4.0, 30, 100)
assert_type(adaptive_det.process(block), Events)
adaptive_det.freeze()
assert_type((adaptive_det.thresholds, adaptive_det.is_frozen), tuple[F32, bool])

zc = vorla.ZeroCrossingDetector(8, threshold=0.05)
assert_type(zc.detect(block), NDArray[np.bool_])
assert_type(zc.zcr(block), F32)

art = vorla.ArtifactDetector.amplitude_only(8, 150.0)
assert_type(art.detect(frame), NDArray[np.bool_])
assert_type(art.detect_any(frame), bool)
assert_type(art.detect_count(frame), int)

z = vorla.ZscoreArtifact(8, 5.0, 10)
for row in block[:10]:
    z.update(row)
assert_type(z.update_and_detect(frame), NDArray[np.bool_])
assert_type(z.zscore(frame), F64 | None)
assert_type((z.mean(), z.std_dev(), z.sample_count), tuple[F64, F64, int])

# ---------------------------------------------------------------- spectral and time-frequency
fft = vorla.Fft(256)
re, im = fft.forward(x)
assert_type(re, F32)
assert_type(fft.power_spectrum(x), F32)

stft = vorla.Stft(64, 16, window="blackman")
assert_type(stft.power(x), F32)
assert_type(stft.transform(x), tuple[F32, F32])
assert_type(stft.num_frames(len(x)), int)

mbp = vorla.MultiBandPower(256, 8, 250.0)
assert_type(mbp.compute(rng.standard_normal((8, 256)).astype(np.float32)), None)
assert_type(mbp.band_power(8.0, 12.0), F32)

env = vorla.EnvelopeFollower.symmetric(8, 250.0, 0.05, rectification="squared")
assert_type(env.process_block(block), F32)
assert_type(env.rectification, Literal["absolute", "squared"])

rms = vorla.WindowedRms(8, 16)
assert_type(rms.process(frame), None)
assert_type(rms.rms(), F32 | None)

ht = vorla.HilbertTransform(256)
assert_type(ht.instantaneous_frequency(x, 250.0), F32)

cwt = vorla.Cwt(256, 8, 250.0, 8.0, 30.0, omega0=6.0)
assert_type(cwt.magnitude(x), F32)
assert_type(cwt.frequencies(), F32)

# ---------------------------------------------------------------- deconvolution and covariance methods
oasis = vorla.OasisDeconvolution.from_tau(8, 30.0, 1.0, lambda_=0.01)
calcium, spike = oasis.update(frame, np.zeros(8, np.float32))
assert_type(spike, F32)
assert_type(oasis.lambda_, float)

csp = vorla.AdaptiveCsp(8, 4, min_samples=10)
csp.update_class1(rng.standard_normal((20, 8)))
csp.update_class2(rng.standard_normal((20, 8)) * 2.0)
csp.recompute_filters()
assert_type(csp.filters(), F64 | None)
assert_type(csp.apply_block(rng.standard_normal((5, 8))), F64)

ts = vorla.TangentSpace(8)
ts.fit(np.eye(8))
vector = ts.transform(np.eye(8) * 2.0)
assert_type(vector, F64)
assert_type(ts.inverse_transform(vector), F64)

# ---------------------------------------------------------------- clocks
buf = vorla.OffsetBuffer()
buf.add(vorla.ClockOffset.from_ntp(0.0, 2.0, 3.0, 4.0))
best = buf.best_offset()
assert_type(best, vorla.ClockOffset | None)
drift = vorla.LinearDrift()
if best is not None:
    drift.add_offset(best)
drift.add_measurement(10.0, 0.002)
assert_type(drift.correct(12.5), float)
clock = vorla.SampleClock(0.0, 250.0)
assert_type(clock.time_to_sample(4.0), int)
assert_type(clock.sample_to_time(1000), float)

# ---------------------------------------------------------------- correlation and windows
r = vorla.xcorr(x, x[:50].copy(), normalization="coeff")
index, value = vorla.find_peak(r)
assert_type(vorla.index_to_lag(index, len(x)), int)
assert_type(value, float)
assert_type(vorla.autocorr(x), F32)
assert_type(vorla.apply_window(x, "hann"), F32)
assert_type(vorla.coherent_gain("hann", 256), float)
assert_type(vorla.__version__, str)

if TYPE_CHECKING:
    # What the module refuses at run time, the stub refuses too.
    fir.process(x64)  # type: ignore[arg-type]
    cov.update(frame)  # type: ignore[arg-type]
    vorla.FirFilter("0.5")  # type: ignore[arg-type]
    vorla.CAR(8.0)  # type: ignore[arg-type]
    vorla.Interpolator(4, 8, method="cubic")  # type: ignore[arg-type]
    vorla.SosFilter.butterworth(4, 10.0, "low", 250.0)  # type: ignore[arg-type]
    band.steady_state([0.0] * 8)  # type: ignore[arg-type]
    vorla.Pipeline([stats])  # type: ignore[list-item]
    fir.num_taps = 3  # type: ignore[misc]

    class Sub(vorla.FirFilter):  # type: ignore[misc]
        pass
