"""ArtifactDetector and ZscoreArtifact: worked cases, pure-Python references of the
detection and freeze rules on random multichannel streams, numpy mean/std for the
statistics, non-finite samples, refusals, reprs and properties."""

import inspect
import math

import numpy as np
import pytest

from channel_groups import MONTAGES, fixed_reference
from streaming import assert_identical, check_reset_replays
from vorla import ArtifactDetector, ZscoreArtifact

F32 = np.float32
NAN, INF = math.nan, math.inf

ARTIFACT_COUNTS = [1, 4, 8, 16, 32, 64, 3, 5, 70]
ARTIFACT_IDS = [f"{'fixed' if n in (1, 4, 8, 16, 32, 64) else 'general'}-{n}" for n in ARTIFACT_COUNTS]
ZSCORE_COUNTS = [1, 4, 8, 16, 32, 64]


def vec(values):
    return np.array(values, dtype=F32)


def noisy(rng, rows, channels, scale=1.0):
    """Gaussian noise with NaNs, infinities, exact zeros and large jumps sprinkled in."""
    x = (rng.standard_normal((rows, channels)) * scale).astype(F32)
    for value in (NAN, INF, -INF, 0.0, 8.0, -8.0):
        x[rng.random(x.shape) < 0.01] = value
    return x


# ---- ArtifactDetector ----

class RefArtifact:
    def __init__(self, channels, amplitude, gradient):
        self.amp, self.grad = F32(amplitude), F32(gradient)
        self.previous = None

    def detect(self, x):
        flagged = [bool(self.amp < abs(v)) or (self.previous is not None
                                              and bool(self.grad < abs(F32(v - self.previous[k]))))
                   for k, v in enumerate(x)]
        self.previous = x.copy()
        return np.array(flagged, dtype=bool)


def test_worked_sequence():
    det = ArtifactDetector(1, 100.0, 50.0)
    got = [det.detect(vec([v]))[0] for v in (80, 140, 100, 40)]
    assert got == [False, True, False, True]


@pytest.mark.parametrize("make, flags", [
    (lambda: ArtifactDetector(1, 100.0, 50.0), [False, False, False]),
    (lambda: ArtifactDetector.amplitude_only(1, 100.0), [False, False, False]),
    (lambda: ArtifactDetector.gradient_only(1, 50.0), [False, False, False]),
], ids=["both", "amplitude-only", "gradient-only"])
def test_values_equal_to_a_threshold_are_not_flagged(make, flags):
    det = make()
    assert [det.detect(vec([v]))[0] for v in (100.0, 50.0, 100.0)] == flags


def test_one_sided_detectors():
    amp, grad = ArtifactDetector.amplitude_only(4, 100.0), ArtifactDetector.gradient_only(4, 50.0)
    assert (amp.gradient_threshold, grad.amplitude_threshold) == (math.inf, math.inf)
    assert repr(amp) == "ArtifactDetector(channels=4, amplitude=100, gradient=inf)"
    assert repr(grad) == "ArtifactDetector(channels=4, amplitude=inf, gradient=50)"
    for x in ([0, 0, 0, 0], [90, -90, 0, 0], [-90, 90, 0, 0]):  # big jumps, small values
        assert not amp.detect(vec(x)).any()
    for x in ([500, 500, 500, 500], [510, 510, 510, 510]):  # big values, small jumps
        assert grad.detect(vec(x)).tolist() == ([False] * 4)
    assert grad.detect(vec([600, 510, 510, 400])).tolist() == [True, False, False, True]


def test_negative_amplitude_threshold_flags_all_but_nan():
    det = ArtifactDetector.amplitude_only(4, -1.0)
    assert det.detect(vec([0.0, -0.0, NAN, 1.0])).tolist() == [True, True, False, True]


@pytest.mark.parametrize("channels", ARTIFACT_COUNTS, ids=ARTIFACT_IDS)
def test_artifact_matches_reference(rng, channels):
    det, ref = ArtifactDetector(channels, 2.5, 3.0), RefArtifact(channels, 2.5, 3.0)
    for x in noisy(rng, 150, channels):
        assert_identical(det.detect(x), ref.detect(x))


@pytest.mark.parametrize("channels", [8, 5], ids=["fixed", "general"])
def test_any_and_count_reduce_detect(rng, channels):
    x = noisy(rng, 200, channels)
    a, b, c = (ArtifactDetector(channels, 2.0, 3.0) for _ in range(3))
    for row in x:
        flags = a.detect(row)
        assert b.detect_any(row) is bool(flags.any())
        count = c.detect_count(row)
        assert type(count) is int and count == int(flags.sum())


@pytest.mark.parametrize("channels", [8, 5], ids=["fixed", "general"])
def test_artifact_reset_forgets_previous(rng, channels):
    def run(det, block):
        return np.stack([det.detect(row) for row in block])

    check_reset_replays(lambda: ArtifactDetector(channels, 2.0, 1.0), run, noisy(rng, 40, channels))
    det = ArtifactDetector.gradient_only(channels, 1.0)
    det.detect(np.zeros(channels, F32))
    det.reset()
    assert not det.detect(np.full(channels, 5.0, F32)).any()  # judged on amplitude alone


@pytest.mark.parametrize("make", [lambda: ArtifactDetector(0, 1.0, 1.0), lambda: ArtifactDetector.amplitude_only(0, 1.0),
                                  lambda: ArtifactDetector.gradient_only(0, 1.0)],
                         ids=["constructor", "amplitude-only", "gradient-only"])
def test_zero_channels_refused(make):
    with pytest.raises(ValueError, match=r"^channels must be >= 1$"):
        make()


def test_huge_channel_count_refused_before_allocating():
    with pytest.raises(ValueError, match=r"^channels must be at most 1048576$"):
        ArtifactDetector(2**62, 1.0, 1.0)


@pytest.mark.parametrize("method", ["detect", "detect_any", "detect_count"])
@pytest.mark.parametrize("channels", [4, 5], ids=["fixed", "general"])
def test_artifact_wrong_sample_changes_nothing(method, channels):
    det = ArtifactDetector.gradient_only(channels, 1.0)
    det.detect(np.zeros(channels, F32))
    with pytest.raises(ValueError) as e:
        getattr(det, method)(np.full(channels + 1, 9.0, F32))
    assert str(e.value) == f"Sample has {channels + 1} elements, expected {channels}"
    with pytest.raises(TypeError, match=r"^argument 'sample': "):
        getattr(det, method)(np.zeros(channels))
    with pytest.raises(TypeError, match=r"^The given array is not contiguous$"):
        getattr(det, method)(np.zeros(2 * channels, F32)[::2])
    assert det.detect(np.full(channels, 2.0, F32)).all()  # previous is still the zeros


def test_artifact_properties_and_signatures():
    det = ArtifactDetector(channels=3, amplitude_threshold=0.1, gradient_threshold=2.5)
    assert repr(det) == "ArtifactDetector(channels=3, amplitude=0.1, gradient=2.5)"
    assert (det.channels, det.amplitude_threshold, det.gradient_threshold) == (3, float(F32(0.1)), 2.5)
    assert str(inspect.signature(ArtifactDetector)) == "(channels, amplitude_threshold, gradient_threshold)"
    assert str(inspect.signature(ArtifactDetector.amplitude_only)) == "(channels, threshold)"
    assert str(inspect.signature(ArtifactDetector.gradient_only)) == "(channels, threshold)"
    assert str(inspect.signature(ArtifactDetector.detect_count)) == "(self, /, sample)"
    out = det.detect(np.zeros(3, F32))
    assert out.dtype == bool and out.shape == (3,) and out.flags.owndata


# ---- ZscoreArtifact ----

class RefZscore:
    """The calibration, detection and freeze rules, with Welford's recurrence in double."""

    def __init__(self, channels, threshold, min_samples):
        self.thr, self.min_samples = float(F32(threshold)), min_samples
        self.count, self.mean, self.m2 = 0, [0.0] * channels, [0.0] * channels
        self.frozen = None

    def update(self, x):
        if self.frozen:
            return
        self.count += 1
        n = float(self.count)
        for k, v in enumerate(x):
            v = float(v) if math.isfinite(v) else self.mean[k]
            delta = v - self.mean[k]
            self.mean[k] += delta / n
            self.m2[k] += (v - self.mean[k]) * delta

    def stats(self):
        if self.frozen:
            return self.frozen
        std = [math.sqrt(m2 / (self.count - 1)) if self.count >= 2 else 0.0 for m2 in self.m2]
        return list(self.mean), std

    def zscore(self, x):
        if self.count < self.min_samples:
            return None
        mu, sigma = self.stats()
        return np.array([(float(v) - m) / s if s > 0 else 0.0 for v, m, s in zip(x, mu, sigma)])

    def detect(self, x):
        z = self.zscore(x)
        if z is None:
            return np.zeros(len(x), dtype=bool)
        sigma = self.stats()[1]
        return np.array([s > 0 and self.thr < abs(v) for v, s in zip(z, sigma)], dtype=bool)

    def freeze(self):
        self.frozen = self.stats()


def test_zscore_worked_case():
    det = ZscoreArtifact(1, 3.0, 3)
    for v in (1, 2):
        det.update(vec([v]))
    assert det.is_calibrating and det.zscore(vec([9])) is None
    assert det.detect(vec([9])).tolist() == [False]
    det.update(vec([3]))
    assert not det.is_calibrating
    assert det.zscore(vec([2])).tolist() == [0.0]
    assert det.zscore(vec([4])).tolist() == [2.0]
    assert det.detect(vec([5])).tolist() == [False]  # z exactly 3
    assert det.detect(vec([6])).tolist() == [True]
    assert det.sample_count == 3  # detect and zscore leave the statistics alone


def test_constant_channel_is_never_flagged():
    det = ZscoreArtifact(4, 1.0, 2)
    for _ in range(5):
        det.update(vec([7, 7, 7, 7]))
    assert det.std_dev().tolist() == [0.0] * 4
    assert det.detect(vec([100, -100, 7, NAN])).tolist() == [False] * 4
    assert det.zscore(vec([100, -100, 7, NAN])).tolist() == [0.0] * 4


@pytest.mark.parametrize("channels", ZSCORE_COUNTS)
def test_statistics_match_numpy(rng, channels):
    x = (rng.standard_normal((500, channels)) * rng.uniform(0.5, 20, channels) + 1000).astype(F32)
    det = ZscoreArtifact(channels, 4.0, 10)
    for row in x:
        det.update(row)
    wide = x.astype(np.float64)
    np.testing.assert_allclose(det.mean(), wide.mean(axis=0), rtol=1e-12)
    np.testing.assert_allclose(det.std_dev(), wide.std(axis=0, ddof=1), rtol=1e-9)
    probe = x[7]
    np.testing.assert_allclose(det.zscore(probe), (probe - wide.mean(axis=0)) / wide.std(axis=0, ddof=1),
                               rtol=1e-8, atol=1e-12)


@pytest.mark.parametrize("channels", ZSCORE_COUNTS)
def test_zscore_matches_reference(rng, channels):
    """Calibration, adapting, frozen and unfrozen stretches, with non-finite samples."""
    det, ref = ZscoreArtifact(channels, 2.0, 20), RefZscore(channels, 2.0, 20)
    x = noisy(rng, 240, channels)
    for t, row in enumerate(x):
        if t == 10 or t == 120:
            det.freeze(), ref.freeze()
        if t == 30 or t == 170:
            det.unfreeze()
            ref.frozen = None
        if t % 3 == 0:
            assert_identical(det.detect(row), ref.detect(row))
            z, want = det.zscore(row), ref.zscore(row)
            assert (z is None) == (want is None)
            if z is not None:
                assert_identical(z, want)
        else:
            ref.update(row)
            assert_identical(det.update_and_detect(row), ref.detect(row))
        assert det.is_calibrating == (ref.count < 20) and det.sample_count == ref.count
        mu, sigma = ref.stats()
        assert_identical(det.mean(), np.array(mu))
        assert_identical(det.std_dev(), np.array(sigma))


def test_nan_sample_leaves_statistics_and_advances_calibration():
    det = ZscoreArtifact(4, 3.0, 4)
    rows = [[1, 1, 1, 1], [2, 3, 2, 2], [NAN, 5, INF, -INF], [3, 4, 3, 3], [2, 1, 2, 2]]
    for r in rows[:4]:
        det.update(vec(r))
    assert not det.is_calibrating and det.sample_count == 4
    mean_before = det.mean()
    det.update(vec([NAN, NAN, NAN, NAN]))
    assert_identical(det.mean(), mean_before)
    assert np.isfinite(det.std_dev()).all() and (det.std_dev() > 0).all()
    # still flags outliers on every channel (a NaN statistic would never flag again)
    assert det.detect(vec([1e6, 1e6, -1e6, 1e6])).all()
    assert det.detect(vec([NAN, 2, 2, 2])).tolist() == [False] * 4


def test_freeze_during_calibration_keeps_calibrating():
    det = ZscoreArtifact(1, 1.0, 3)
    det.update(vec([1]))
    det.freeze()
    for v in (5, 6, 7):
        det.update(vec([v]))
        assert not det.update_and_detect(vec([v * 100])).any()
    assert det.is_calibrating and det.is_frozen and det.sample_count == 1
    det.unfreeze()
    det.update(vec([2]))
    det.update(vec([3]))
    assert not det.is_calibrating and det.mean().tolist() == [2.0]


def test_freeze_twice_captures_the_same_values_and_reset_clears():
    det = ZscoreArtifact(1, 1.0, 2)
    for v in (1, 3):
        det.update(vec([v]))
    det.freeze()
    det.update(vec([100]))
    det.freeze()
    assert det.mean().tolist() == [2.0] and det.std_dev().tolist() == [math.sqrt(2.0)]
    det.reset()
    assert not det.is_frozen and det.is_calibrating and det.sample_count == 0
    assert det.mean().tolist() == [0.0] and det.threshold == 1.0


def test_zscore_reset_replays(rng):
    def run(det, block):
        return np.stack([det.update_and_detect(row) for row in block])

    check_reset_replays(lambda: ZscoreArtifact(8, 1.5, 5), run, noisy(rng, 60, 8))


@pytest.mark.parametrize("channels, message", [
    (0, "channels must be at least 1"),
    (2**20 + 1, "channels must be at most 1048576"),
    (2**64 - 1, "channels must be at most 1048576"),
])
def test_zscore_channels_refused(channels, message):
    with pytest.raises(ValueError) as e:
        ZscoreArtifact(channels, 3.0, 10)
    assert str(e.value) == message


# ---- ZscoreArtifact at counts without a fixed variant ----

def zscore_trace(det, x):
    """Every method's answer on every row of x, as one (rows, 4, channels) array: flags
    (of update_and_detect, or of detect on every third row), z-scores (NaN while
    calibrating), means and standard deviations; frozen from row 60 to row 90."""
    trace = []
    for t, row in enumerate(x):
        if t == 60:
            det.freeze()
        if t == 90:
            det.unfreeze()
        flags = det.detect(row) if t % 3 == 0 else det.update_and_detect(row)
        z = det.zscore(row)
        z = np.full(len(row), NAN) if z is None else z
        trace.append(np.stack([flags.astype(float), z, det.mean(), det.std_dev()]))
    return np.stack(trace)


@pytest.mark.parametrize("channels", MONTAGES)
def test_zscore_general_equals_fixed(rng, channels):
    x = noisy(rng, 120, channels)
    make = lambda n: ZscoreArtifact(n, 1.5, 20)  # noqa: E731
    got = zscore_trace(make(channels), x)
    assert got[:, 0].any()
    assert_identical(got, fixed_reference(make, zscore_trace, x))


@pytest.mark.parametrize("frozen", [False, True], ids=["running", "frozen"])
@pytest.mark.parametrize("channels", [22, 136])
def test_zscore_general_exactly_at_threshold(channels, frozen):
    """z exactly at the limit on every channel, so every flag takes the exact test."""
    det = ZscoreArtifact(channels, 3.0, 3)
    for v in (1.0, 2.0, 3.0):  # mean 2, sigma 1
        det.update(np.full(channels, v, dtype=F32))
    if frozen:
        det.freeze()
    x = np.where(np.arange(channels) % 3 == 0, F32(6.0), F32(5.0)).astype(F32)  # z = 4 or 3
    assert_identical(det.detect(x), np.arange(channels) % 3 == 0)
    assert_identical(det.zscore(x), np.where(np.arange(channels) % 3 == 0, 4.0, 3.0))


def test_zscore_general_reset_replays(rng):
    check_reset_replays(lambda: ZscoreArtifact(19, 1.5, 5), lambda d, b: zscore_trace(d, b), noisy(rng, 100, 19))


def test_zscore_general_repr_and_properties():
    det = ZscoreArtifact(62, 3.5, 2)
    assert repr(det) == "ZscoreArtifact(channels=62, threshold=3.5, is_calibrating=true)"
    assert (det.channels, det.threshold, det.sample_count, det.is_frozen) == (62, 3.5, 0, False)
    assert det.mean().shape == det.std_dev().shape == (62,)
    with pytest.raises(ValueError) as e:
        det.update(np.zeros(64, F32))
    assert str(e.value) == "Sample has 64 elements, expected 62"


@pytest.mark.parametrize("method", ["update", "detect", "update_and_detect", "zscore"])
def test_zscore_wrong_sample_changes_nothing(method):
    det = ZscoreArtifact(4, 3.0, 0)
    det.update(np.ones(4, F32))
    with pytest.raises(ValueError) as e:
        getattr(det, method)(np.zeros(3, F32))
    assert str(e.value) == "Sample has 3 elements, expected 4"
    with pytest.raises(TypeError, match=r"^argument 'sample': "):
        getattr(det, method)(np.zeros(4))
    assert det.sample_count == 1


def test_zscore_properties_and_signatures():
    det = ZscoreArtifact(channels=8, threshold=3.5, min_samples=2)
    assert repr(det) == "ZscoreArtifact(channels=8, threshold=3.5, is_calibrating=true)"
    det.update(np.zeros(8, F32))
    det.update(np.ones(8, F32))
    assert repr(det) == "ZscoreArtifact(channels=8, threshold=3.5, is_calibrating=false)"
    assert (det.channels, det.threshold, det.sample_count, det.is_frozen) == (8, 3.5, 2, False)
    assert str(inspect.signature(ZscoreArtifact)) == "(channels, threshold, min_samples)"
    assert str(inspect.signature(ZscoreArtifact.update_and_detect)) == "(self, /, sample)"
    assert str(inspect.signature(ZscoreArtifact.mean)) == "(self, /)"
    z = det.zscore(np.zeros(8, F32))
    assert z.dtype == np.float64 and z.shape == (8,) and z.flags.owndata
    with pytest.raises(OverflowError):
        ZscoreArtifact(8, 3.0, -1)
