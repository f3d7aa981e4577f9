"""ThresholdDetector, AdaptiveThresholdDetector and ZeroCrossingDetector: hand-worked
cases, pure-Python references on random multichannel data for every channel-count
variant, numpy statistics for the adaptive levels, block streaming, memory layouts,
refusals, reprs and properties."""

import inspect
import math
import re

import numpy as np
import pytest

from channel_groups import MONTAGES, fixed_reference
from layouts import VIEWS, VIEW_IDS
from streaming import assert_identical, check_blocks_match_whole, check_reset_replays, split
from vorla import AdaptiveThresholdDetector, ThresholdDetector, ZeroCrossingDetector

F32 = np.float32
NAN = float("nan")

# Fixed alternatives, then counts served by the general one.
COUNTS = [1, 4, 8, 16, 32, 64, 3, 5, 70]
COUNT_IDS = [f"{'fixed' if n in (1, 4, 8, 16, 32, 64) else 'general'}-{n}" for n in COUNTS]


def column(values):
    return np.array(values, dtype=F32).reshape(-1, 1)


# ---- pure-Python references ----

def ref_threshold(x, threshold, refractory, counters):
    """Events of block x; `counters` (one per channel) is updated in place."""
    thr = F32(threshold)
    events = []
    for r in range(x.shape[0]):
        for k in range(x.shape[1]):
            v = x[r, k]
            if counters[k] > 0:
                counters[k] -= 1
            elif thr < abs(v):
                counters[k] = refractory
                events.append((r, k, float(v)))
    return events


class RefCrossing:
    def __init__(self, channels, threshold=0.0):
        self.thr = F32(threshold)
        self.previous = [F32(0.0)] * channels
        self.initialized = False

    def outside(self, v):
        return not abs(v) <= self.thr

    def detect(self, x):
        out = np.zeros(x.shape, dtype=bool)
        for r in range(x.shape[0]):
            for k in range(x.shape[1]):
                p, v = self.previous[k], x[r, k]
                if self.initialized:
                    out[r, k] = self.outside(p) and self.outside(v) and ((p > 0) != (v > 0))
                self.previous[k] = v
            self.initialized = True
        return out

    def zcr(self, x):
        counts = self.detect(x).sum(axis=0)
        with np.errstate(invalid="ignore"):
            return counts.astype(F32) / F32(x.shape[0])


def spiky(rng, rows, channels):
    """Gaussian noise with NaNs, exact zeros and values sitting exactly on the levels used below."""
    x = rng.standard_normal((rows, channels)).astype(F32)
    for value in (NAN, 0.0, -0.0, 1.5, -1.5, 0.25, -0.25):
        x[rng.random(x.shape) < 0.02] = value
    return x


def shift(events, offset):
    return [(r + offset, k, a) for r, k, a in events]


def assert_events(got, expected):
    assert got == expected
    assert all(type(r) is int and type(k) is int and type(a) is float for r, k, a in got)


# ---- ThresholdDetector: worked cases ----

THRESHOLD_CASES = [
    ("refractory-2-holds-two-rows", 3.0, 2, [4, 4, 4, 4, 4], [(0, 0, 4.0), (3, 0, 4.0)]),
    ("refractory-0-equal-is-not-above", 3.0, 0, [4, 3, -3, 3.5, 2.9], [(0, 0, 4.0), (3, 0, 3.5)]),
    ("negative-sample-keeps-sign", 3.0, 0, [-5], [(0, 0, -5.0)]),
    ("nan-never-fires", 3.0, 0, [NAN, 4], [(1, 0, 4.0)]),
    ("nan-counts-down-hold-off", 3.0, 2, [4, NAN, NAN, 4], [(0, 0, 4.0), (3, 0, 4.0)]),
    ("negative-threshold-fires-on-all-but-nan", -1.0, 0, [0.0, NAN, -0.0],
     [(0, 0, 0.0), (2, 0, -0.0)]),
    ("threshold-is-float32", 0.1, 0, [F32(0.1), 0.11], [(1, 0, float(F32(0.11)))]),
    ("longest-refractory", 0.0, 2**32 - 1, [1, 1, 1], [(0, 0, 1.0)]),
    ("no-rows", 3.0, 2, [], []),
]


@pytest.mark.parametrize("threshold, refractory, samples, expected", [c[1:] for c in THRESHOLD_CASES],
                         ids=[c[0] for c in THRESHOLD_CASES])
def test_threshold_cases(threshold, refractory, samples, expected):
    got = ThresholdDetector(1, threshold, refractory).process(column(samples))
    assert_events(got, expected)
    # -0.0 == 0.0, so compare the sign of the amplitudes too
    assert [math.copysign(1, a) for *_, a in got] == [math.copysign(1, a) for *_, a in expected]


def test_threshold_orders_by_row_then_channel_with_independent_hold_offs():
    x = np.array([[0, 5, -6, 0], [7, 5, 0, 0], [0, 5, 9, 0], [0, 5, 9, 8]], dtype=F32)
    assert_events(ThresholdDetector(4, 3.0, 1).process(x),
                  [(0, 1, 5.0), (0, 2, -6.0), (1, 0, 7.0), (2, 1, 5.0), (2, 2, 9.0), (3, 3, 8.0)])


def test_hold_off_started_in_one_call_suppresses_the_next():
    det = ThresholdDetector(1, 3.0, 2)
    assert_events(det.process(column([0, 0, 5])), [(2, 0, 5.0)])
    assert_events(det.process(column([5, 5, 5])), [(2, 0, 5.0)])  # rows 0 and 1 held off
    det.reset()
    assert_events(det.process(column([5])), [(0, 0, 5.0)])


def test_three_channels_behave_like_the_first_three_of_four(rng):
    x = spiky(rng, 300, 4)
    three = ThresholdDetector(3, 1.5, 3).process(np.ascontiguousarray(x[:, :3]))
    four = ThresholdDetector(4, 1.5, 3).process(x)
    assert_events(three, [e for e in four if e[1] < 3])


@pytest.mark.parametrize("channels", COUNTS, ids=COUNT_IDS)
def test_threshold_matches_reference(rng, channels):
    det = ThresholdDetector(channels, 1.5, 3)
    counters = [0] * channels
    for rows in (57, 0, 90):  # state carries from block to block
        x = spiky(rng, rows, channels)
        assert_events(det.process(x), ref_threshold(x, 1.5, 3, counters))


@pytest.mark.parametrize("cuts", [[100], [1, 2, 3], [0, 50, 50, 199], [37, 73, 150]],
                         ids=["halves", "single-rows", "empty-pieces", "uneven"])
def test_threshold_blocks_match_whole(rng, cuts):
    x = spiky(rng, 200, 5)
    offsets = [0, *cuts]
    check_blocks_match_whole(
        lambda: ThresholdDetector(5, 1.5, 4), lambda d, b: d.process(b), x, cuts,
        combine=lambda pieces: [e for off, p in zip(offsets, pieces) for e in shift(p, off)],
        same=assert_events)


def test_threshold_reset_replays(rng):
    check_reset_replays(lambda: ThresholdDetector(70, 1.5, 4), lambda d, b: d.process(b), spiky(rng, 60, 70),
                        same=assert_events)


# ---- ZeroCrossingDetector: worked cases ----

CROSSING_CASES = [
    ("alternating", 0.0, [1, -1, 1, -1], [False, True, True, True]),
    ("through-the-band", 0.1, [1.0, 0.05, -1.0], [False, False, False]),
    ("band-edge-is-inside", 0.5, [1, -0.5, 0.5, -1], [False, False, False, False]),
    ("zero-is-inside-a-zero-band", 0.0, [1, 0, -1, -0.0, 1], [False] * 5),
    ("negative-threshold-puts-zero-outside", -1.0, [1, 0, -0.0, 1], [False, True, False, True]),
    ("nan-is-outside-and-not-positive", 0.0, [1, NAN, -1, NAN, 1], [False, True, False, False, True]),
    ("same-sign", 0.0, [1, 2, 3, 0.5], [False] * 4),
    ("threshold-is-float32", 0.1, [1, F32(-0.1), F32(0.11)], [False, False, False]),
]


@pytest.mark.parametrize("threshold, samples, expected", [c[1:] for c in CROSSING_CASES],
                         ids=[c[0] for c in CROSSING_CASES])
def test_crossing_cases(threshold, samples, expected):
    x = column(samples)
    got = ZeroCrossingDetector(1, threshold).detect(x)
    assert_identical(got, column(expected).astype(bool))
    rate = ZeroCrossingDetector(1, threshold).zcr(x)
    assert_identical(rate, np.array([sum(expected)], dtype=F32) / F32(len(samples)))


def test_alternating_rate_is_three_quarters():
    assert_identical(ZeroCrossingDetector(1).zcr(column([1, -1, 1, -1])), np.array([0.75], dtype=F32))


def test_crossing_between_calls_counts_in_the_second():
    det = ZeroCrossingDetector(1)
    assert_identical(det.detect(column([1, 1])), np.zeros((2, 1), dtype=bool))
    assert_identical(det.detect(column([-1])), np.ones((1, 1), dtype=bool))
    # detect and zcr share the history
    assert_identical(det.zcr(column([1])), np.array([1.0], dtype=F32))
    det.reset()
    assert_identical(det.zcr(column([-1, 1])), np.array([0.5], dtype=F32))  # first row only primes


@pytest.mark.parametrize("channels", [1, 3], ids=["fixed", "general"])
def test_empty_blocks(channels):
    # with no band, a detector wrongly primed with the initial zeros would see 0 -> 1 as a crossing
    det = ZeroCrossingDetector(channels, -1.0)
    assert_identical(det.detect(np.zeros((0, channels), dtype=F32)), np.zeros((0, channels), dtype=bool))
    assert_identical(det.zcr(np.zeros((0, channels), dtype=F32)), np.full(channels, np.nan, dtype=F32))
    assert not det.detect(np.ones((1, channels), dtype=F32)).any()
    assert_identical(det.zcr(np.zeros((0, channels), dtype=F32)), np.full(channels, np.nan, dtype=F32))


@pytest.mark.parametrize("channels", COUNTS, ids=COUNT_IDS)
def test_crossing_matches_reference(rng, channels):
    det, ref = ZeroCrossingDetector(channels, 0.25), RefCrossing(channels, 0.25)
    for rows, method in ((40, "detect"), (0, "zcr"), (33, "zcr"), (1, "detect"), (50, "zcr")):
        x = spiky(rng, rows, channels)
        assert_identical(getattr(det, method)(x), getattr(ref, method)(x))
    det.reset()
    ref = RefCrossing(channels, 0.25)
    x = spiky(rng, 20, channels)
    assert_identical(det.detect(x), ref.detect(x))


@pytest.mark.parametrize("cuts", [[100], [1, 2, 3], [0, 50, 50, 199], [37, 73, 150]],
                         ids=["halves", "single-rows", "empty-pieces", "uneven"])
def test_crossing_blocks_match_whole(rng, cuts):
    x = spiky(rng, 200, 5)
    check_blocks_match_whole(lambda: ZeroCrossingDetector(5, 0.25), lambda d, b: d.detect(b), x, cuts)
    # the rates of the pieces, weighted by their lengths, add up to the whole's crossings
    det = ZeroCrossingDetector(5, 0.25)
    total = sum(np.rint(det.zcr(p).astype(np.float64) * len(p)) for p in split(x, cuts) if len(p))
    assert_identical(total, ZeroCrossingDetector(5, 0.25).detect(x).sum(axis=0).astype(np.float64))


def test_crossing_reset_replays(rng):
    check_reset_replays(lambda: ZeroCrossingDetector(70, 0.25), lambda d, b: d.detect(b), spiky(rng, 60, 70))


# ---- memory layouts ----

RUNS = [
    ("process", lambda n: ThresholdDetector(n, 1.5, 2), lambda d, b: d.process(b), assert_events),
    ("detect", lambda n: ZeroCrossingDetector(n, 0.25), lambda d, b: d.detect(b), assert_identical),
    ("zcr", lambda n: ZeroCrossingDetector(n, 0.25), lambda d, b: d.zcr(b), assert_identical),
]


@pytest.mark.parametrize("layout", VIEWS, ids=VIEW_IDS)
@pytest.mark.parametrize("make, run, same", [c[1:] for c in RUNS], ids=[c[0] for c in RUNS])
@pytest.mark.parametrize("channels", [8, 5], ids=["fixed", "general"])
def test_any_layout_gives_the_c_order_result(rng, layout, make, run, same, channels):
    view = layout(spiky(rng, 64, 2 * channels), channels)
    assert view.shape[1] == channels and not (view.flags.c_contiguous and view.flags.aligned)
    same(run(make(channels), view), run(make(channels), np.ascontiguousarray(view)))


def test_results_are_new_arrays():
    det = ZeroCrossingDetector(3)
    crossed, rate = det.detect(np.ones((5, 3), dtype=F32)), det.zcr(np.ones((5, 3), dtype=F32))
    for a in (crossed, rate):
        assert a.flags.c_contiguous and a.flags.writeable and a.flags.owndata


# ---- refusals ----

def test_zero_channels_refused():
    for make in (lambda: ThresholdDetector(0, 1.0, 1), lambda: ZeroCrossingDetector(0),
                 lambda: ZeroCrossingDetector(channels=0, threshold=1.0)):
        with pytest.raises(ValueError, match=re.escape("channels must be at least 1")):
            make()


@pytest.mark.parametrize("make", [lambda n: ThresholdDetector(n, 1.0, 1), lambda n: ZeroCrossingDetector(n)],
                         ids=["threshold", "zero-crossing"])
@pytest.mark.parametrize("channels", [2**20 + 1, 2**62, 2**64 - 1])
def test_huge_channel_counts_refused_before_allocating(make, channels):
    with pytest.raises(ValueError, match=re.escape("channels must be at most 1048576")):
        make(channels)


@pytest.mark.parametrize("channels", [4, 1, 5], ids=["fixed", "fixed-1", "general"])
def test_channel_mismatch_leaves_hold_offs(channels):
    det = ThresholdDetector(channels, 3.0, 2)
    det.process(np.full((1, channels), 5.0, dtype=F32))  # every channel now held off for two rows
    for wrong in (channels - 1, channels + 1):
        with pytest.raises(ValueError) as e:
            det.process(np.full((10, wrong), 5.0, dtype=F32))
        assert str(e.value) == (
            f"Channel count mismatch: detector configured for {channels} channels, got {wrong}")
    got = det.process(np.full((3, channels), 5.0, dtype=F32))
    assert_events(got, [(2, k, 5.0) for k in range(channels)])


@pytest.mark.parametrize("method", ["detect", "zcr"])
@pytest.mark.parametrize("channels", [4, 5], ids=["fixed", "general"])
def test_channel_mismatch_leaves_history(method, channels):
    det = ZeroCrossingDetector(channels)
    det.detect(np.ones((1, channels), dtype=F32))
    with pytest.raises(ValueError) as e:
        getattr(det, method)(-np.ones((10, 3), dtype=F32))
    assert str(e.value) == f"Channel count mismatch: detector configured for {channels} channels, got 3"
    assert det.detect(-np.ones((1, channels), dtype=F32)).all()


BAD_INPUTS = [
    ("float64", np.zeros((4, 4)), "argument 'input': 'ndarray' object cannot be converted to '2-D float32 array'"),
    ("one-dimensional", np.zeros(4, dtype=F32),
     "argument 'input': 'ndarray' object cannot be converted to '2-D float32 array'"),
    ("list", [[0.0] * 4], "argument 'input': 'list' object cannot be converted to '2-D float32 array'"),
]


@pytest.mark.parametrize("value, text", [c[1:] for c in BAD_INPUTS], ids=[c[0] for c in BAD_INPUTS])
def test_inputs_not_converted(value, text):
    det, zc = ThresholdDetector(4, 1.0, 1), ZeroCrossingDetector(4)
    det.process(np.full((1, 4), 5.0, dtype=F32))
    zc.detect(np.ones((1, 4), dtype=F32))
    for call in (det.process, zc.detect, zc.zcr):
        with pytest.raises(TypeError) as e:
            call(value)
        assert str(e.value) == text
    assert det.process(np.full((2, 4), 5.0, dtype=F32)) == [(1, k, 5.0) for k in range(4)]
    assert zc.detect(-np.ones((1, 4), dtype=F32)).all()


def exactly(text):
    return "^" + re.escape(text) + "$"


# The interpreter words the negative-integer and non-number errors; only the wrapping is ours.
CTOR_ERRORS = [
    ("refractory-too-large", lambda: ThresholdDetector(4, 1.0, 2**32), OverflowError,
     exactly("out of range integral type conversion attempted")),
    ("refractory-negative", lambda: ThresholdDetector(4, 1.0, -1), OverflowError, None),
    ("channels-negative", lambda: ZeroCrossingDetector(-1), OverflowError, None),
    ("channels-float", lambda: ThresholdDetector(4.0, 1.0, 1), TypeError, "^" + re.escape("argument 'channels': ")),
    ("threshold-not-a-number", lambda: ZeroCrossingDetector(4, "a"), TypeError,
     "^" + re.escape("argument 'threshold': ")),
    ("missing", lambda: ThresholdDetector(4, 1.0), TypeError,
     exactly("ThresholdDetector.__new__() missing 1 required positional argument: 'refractory'")),
    ("too-many", lambda: ZeroCrossingDetector(4, 0.0, 1), TypeError,
     exactly("ZeroCrossingDetector.__new__() takes from 1 to 2 positional arguments but 3 were given")),
    ("missing-channels", lambda: ZeroCrossingDetector(threshold=1.0), TypeError,
     exactly("ZeroCrossingDetector.__new__() missing 1 required positional argument: 'channels'")),
]


@pytest.mark.parametrize("make, kind, pattern", [c[1:] for c in CTOR_ERRORS], ids=[c[0] for c in CTOR_ERRORS])
def test_constructor_arguments_refused(make, kind, pattern):
    with pytest.raises(kind, match=pattern):
        make()


def test_method_arguments_matched():
    with pytest.raises(TypeError) as e:
        ThresholdDetector(4, 1.0, 1).process()
    assert str(e.value) == "ThresholdDetector.process() missing 1 required positional argument: 'input'"
    with pytest.raises(TypeError) as e:
        ZeroCrossingDetector(4).zcr(np.zeros((1, 4), dtype=F32), input=None)
    assert str(e.value) == "ZeroCrossingDetector.zcr() got multiple values for argument 'input'"
    x = np.ones((2, 4), dtype=F32)
    assert ThresholdDetector(channels=4, refractory=0, threshold=0.5).process(input=x) == \
        [(r, k, 1.0) for r in range(2) for k in range(4)]
    assert_identical(ZeroCrossingDetector(threshold=0.5, channels=4).detect(input=x), np.zeros((2, 4), bool))


# ---- reprs, properties, docs ----

REPRS = [
    ("whole-threshold", lambda: ThresholdDetector(4, 3.0, 2),
     "ThresholdDetector(channels=4, threshold=3, refractory=2)"),
    ("float32-shortest", lambda: ThresholdDetector(70, 0.1, 0),
     "ThresholdDetector(channels=70, threshold=0.1, refractory=0)"),
    ("largest-refractory", lambda: ThresholdDetector(1, -2.5, 2**32 - 1),
     "ThresholdDetector(channels=1, threshold=-2.5, refractory=4294967295)"),
    ("nan-threshold", lambda: ThresholdDetector(1, NAN, 1),
     "ThresholdDetector(channels=1, threshold=NaN, refractory=1)"),
    ("default-threshold", lambda: ZeroCrossingDetector(8), "ZeroCrossingDetector(channels=8, threshold=0)"),
    ("negative-zero", lambda: ZeroCrossingDetector(3, -0.0), "ZeroCrossingDetector(channels=3, threshold=-0)"),
    ("small", lambda: ZeroCrossingDetector(64, 1e-7), "ZeroCrossingDetector(channels=64, threshold=0.0000001)"),
    ("overflow-to-inf", lambda: ZeroCrossingDetector(1, 1e39), "ZeroCrossingDetector(channels=1, threshold=inf)"),
]


@pytest.mark.parametrize("make, text", [c[1:] for c in REPRS], ids=[c[0] for c in REPRS])
def test_repr(make, text):
    obj = make()
    assert repr(obj) == text == str(obj)


def test_properties():
    det = ThresholdDetector(channels=5, threshold=0.1, refractory=True)
    assert (det.channels, det.threshold, det.refractory) == (5, float(F32(0.1)), 1)
    assert [type(v) for v in (det.channels, det.threshold, det.refractory)] == [int, float, int]
    zc = ZeroCrossingDetector(16, 1000)
    assert (zc.channels, zc.threshold) == (16, 1000.0) and type(zc.threshold) is float
    assert ZeroCrossingDetector(2).threshold == 0.0
    det.process(np.full((3, 5), 9.0, dtype=F32))
    det.reset()
    assert (det.channels, det.threshold, det.refractory) == (5, float(F32(0.1)), 1)
    for obj, name in ((det, "channels"), (det, "threshold"), (det, "refractory"), (zc, "channels"),
                      (zc, "threshold")):
        with pytest.raises(AttributeError):
            setattr(obj, name, 1)


def test_signatures_and_docs():
    assert str(inspect.signature(ThresholdDetector)) == "(channels, threshold, refractory)"
    assert str(inspect.signature(ZeroCrossingDetector)) == "(channels, threshold=0.0)"
    for method in (ThresholdDetector.process, ZeroCrossingDetector.detect, ZeroCrossingDetector.zcr):
        assert str(inspect.signature(method)) == "(self, /, input)"
    for method in (ThresholdDetector.reset, ZeroCrossingDetector.reset):
        assert str(inspect.signature(method)) == "(self, /)"
    assert "spike" in ThresholdDetector.__doc__.lower()


# ---- AdaptiveThresholdDetector ----

ADAPTIVE_COUNTS = [1, 4, 8, 16, 32, 64]


class RefAdaptive:
    """The calibration, level, hold-off and freeze rules, with Welford's recurrence in double."""

    def __init__(self, channels, multiplier, refractory, min_samples):
        self.mult, self.refractory, self.min_samples = F32(multiplier), refractory, min_samples
        self.count, self.mean, self.m2 = 0, [0.0] * channels, [0.0] * channels
        self.counters = [0] * channels
        self.frozen = None

    def thresholds(self):
        if self.frozen is not None:
            return list(self.frozen)
        return [F32(math.sqrt(m2 / (self.count - 1)) if self.count >= 2 else 0.0) * self.mult for m2 in self.m2]

    def process(self, x):
        events = []
        for r, row in enumerate(x):
            if self.frozen is None:
                self.count += 1
                n = float(self.count)
                for k, v in enumerate(row):
                    v = float(v) if math.isfinite(v) else self.mean[k]
                    delta = v - self.mean[k]
                    self.mean[k] += delta / n
                    self.m2[k] += (v - self.mean[k]) * delta
            if self.count < self.min_samples:
                continue
            t = self.thresholds()
            for k, v in enumerate(row):
                if self.counters[k] > 0:
                    self.counters[k] -= 1
                elif t[k] < abs(v):
                    self.counters[k] = self.refractory
                    events.append((r, k, float(v)))
        return events

    def freeze(self):
        if self.frozen is None:
            self.frozen = self.thresholds()


def test_adaptive_worked_case():
    det = AdaptiveThresholdDetector(1, 2.0, 0, 3)
    assert det.process(column([1, -1])) == [] and det.is_calibrating
    assert det.process(column([1])) == [] and not det.is_calibrating
    assert det.thresholds[0] == pytest.approx(2 * np.std([1, -1, 1], ddof=1), rel=1e-6)
    assert_events(det.process(column([10])), [(0, 0, 10.0)])
    assert det.thresholds[0] == pytest.approx(2 * np.std([1, -1, 1, 10], ddof=1), rel=1e-6)


@pytest.mark.parametrize("min_samples", [0, 1])
def test_adaptive_without_calibration_fires_on_first_nonzero_row(min_samples):
    det = AdaptiveThresholdDetector(4, 4.0, 0, min_samples)
    assert_events(det.process(np.array([[0.5, 0, -0.25, 0]], dtype=F32)), [(0, 0, 0.5), (0, 2, -0.25)])


def test_adaptive_sample_equal_to_its_level_is_not_an_event():
    # with two samples a, b: sigma = |a - b| / sqrt(2); multiplier sqrt(2) puts the level at |a - b|
    det = AdaptiveThresholdDetector(1, math.sqrt(2), 0, 2)
    events = det.process(column([0, 4]))
    level = F32(math.sqrt(8.0)) * F32(math.sqrt(2))
    assert det.thresholds[0] == level
    assert events == ([(1, 0, 4.0)] if level < 4 else [])


@pytest.mark.parametrize("channels", ADAPTIVE_COUNTS)
def test_adaptive_matches_reference(rng, channels):
    det, ref = AdaptiveThresholdDetector(channels, 2.5, 3, 20), RefAdaptive(channels, 2.5, 3, 20)
    for step, rows in enumerate((15, 0, 40, 60, 30, 50)):
        if step == 3:
            det.freeze(), ref.freeze()
        if step == 5:
            det.unfreeze()
            ref.frozen = None
        x = spiky(rng, rows, channels) * F32(2)
        assert_events(det.process(x), ref.process(x))
        assert_identical(det.thresholds, np.array(ref.thresholds(), dtype=F32))
        assert det.is_calibrating == (ref.count < 20)


def test_adaptive_levels_follow_numpy_std(rng):
    x = (rng.standard_normal((2000, 8)) * np.arange(1, 9) + 50).astype(F32)
    det = AdaptiveThresholdDetector(8, 4.0, 10, 100)
    det.process(x)
    np.testing.assert_allclose(det.thresholds, 4.0 * x.astype(np.float64).std(axis=0, ddof=1), rtol=1e-6)


def test_adaptive_nan_keeps_the_channel_armed():
    det = AdaptiveThresholdDetector(4, 3.0, 0, 4)
    base = np.array([[1, 1, 1, 1], [-1, -1, -1, -1]] * 10, dtype=F32)
    det.process(base)
    before = det.thresholds
    # one NaN row: the statistics of every channel stay, the count moves on
    assert det.process(np.array([[NAN, NAN, math.inf, -math.inf]], dtype=F32)) == \
        [(0, 2, math.inf), (0, 3, -math.inf)]
    assert np.isfinite(det.thresholds).all()
    np.testing.assert_allclose(det.thresholds, before * np.sqrt(19 / 20), rtol=1e-6)  # m2 same, n - 1 grew
    assert_events(det.process(np.array([[50, -50, 0, 0]], dtype=F32)), [(0, 0, 50.0), (0, 1, -50.0)])


def test_adaptive_nan_counts_towards_calibration():
    det = AdaptiveThresholdDetector(4, 3.0, 0, 3)
    det.process(np.array([[NAN, 1, 1, 1], [NAN, 2, 2, 2], [NAN, 3, 3, 3]], dtype=F32))
    assert not det.is_calibrating
    assert det.thresholds[0] == 0.0 and det.thresholds[1] == F32(3.0)


def test_adaptive_freeze_during_calibration_and_twice():
    det = AdaptiveThresholdDetector(1, 1.0, 0, 3)
    det.process(column([1]))
    det.freeze()
    assert det.process(column([100, 100, 100])) == [] and det.is_calibrating and det.is_frozen
    det.unfreeze()
    det.process(column([3, 5]))
    assert not det.is_calibrating
    det.freeze()
    first = det.thresholds
    det.process(column([1000]))
    det.freeze()
    assert_identical(det.thresholds, first)
    assert_events(det.process(column([first[0] * 1.01])), [(0, 0, float(F32(first[0] * 1.01)))])
    det.reset()
    assert not det.is_frozen and det.is_calibrating
    assert_identical(det.thresholds, np.zeros(1, dtype=F32))


def test_adaptive_blocks_match_whole(rng):
    x = spiky(rng, 200, 4)
    offsets = [0, 37, 73, 150]
    check_blocks_match_whole(
        lambda: AdaptiveThresholdDetector(4, 2.0, 4, 10), lambda d, b: d.process(b), x, offsets[1:],
        combine=lambda pieces: [e for off, p in zip(offsets, pieces) for e in shift(p, off)],
        same=assert_events)


@pytest.mark.parametrize("layout", VIEWS, ids=VIEW_IDS)
def test_adaptive_any_layout_gives_the_c_order_result(rng, layout):
    view = layout(spiky(rng, 64, 16), 8)
    assert view.shape[1] == 8 and not (view.flags.c_contiguous and view.flags.aligned)
    got = AdaptiveThresholdDetector(8, 1.5, 2, 3).process(view)
    assert_events(got, AdaptiveThresholdDetector(8, 1.5, 2, 3).process(np.ascontiguousarray(view)))


def test_adaptive_reset_replays(rng):
    check_reset_replays(lambda: AdaptiveThresholdDetector(64, 2.0, 4, 8), lambda d, b: d.process(b),
                        spiky(rng, 60, 64), same=assert_events)


@pytest.mark.parametrize("channels, message", [
    (0, "channels must be at least 1"),
    (2**20 + 1, "channels must be at most 1048576"),
    (2**64 - 1, "channels must be at most 1048576"),
])
def test_adaptive_channels_refused(channels, message):
    with pytest.raises(ValueError) as e:
        AdaptiveThresholdDetector(channels, 4.0, 10, 100)
    assert str(e.value) == message


# ---- AdaptiveThresholdDetector at counts without a fixed variant ----

ADAPTIVE_CUTS = [("whole", None), ("blocks", [7, 7, 20, 41, 55]), ("row-by-row", "rows")]


def adaptive_trace(det, x, cuts):
    """A run as one array: per row the amplitude of each channel's event (NaN where
    none), and the thresholds after every piece; frozen during the fourth piece."""
    cuts = range(1, len(x)) if cuts == "rows" else cuts or []
    trace = []
    for i, piece in enumerate(split(x, cuts)):
        if i == 3:
            det.freeze()
        if i == 4:
            det.unfreeze()
        dense = np.full(piece.shape, NAN, dtype=F32)
        for r, k, a in det.process(piece):
            dense[r, k] = a
        trace += [dense, det.thresholds[None, :]]
    return np.concatenate(trace)


@pytest.mark.parametrize("cuts", [c[1] for c in ADAPTIVE_CUTS], ids=[c[0] for c in ADAPTIVE_CUTS])
@pytest.mark.parametrize("channels", MONTAGES)
def test_adaptive_general_equals_fixed(rng, channels, cuts):
    x = spiky(rng, 80, channels) * F32(2)
    make = lambda n: AdaptiveThresholdDetector(n, 1.5, 3, 12)  # noqa: E731
    assert len(make(channels).process(x)) > 2 * channels
    got = adaptive_trace(make(channels), x, cuts)
    assert_identical(got, fixed_reference(make, lambda d, p: adaptive_trace(d, p, cuts), x))


@pytest.mark.parametrize("layout", VIEWS, ids=VIEW_IDS)
def test_adaptive_general_any_layout(rng, layout):
    view = layout(spiky(rng, 64, 44), 22)
    got = AdaptiveThresholdDetector(22, 1.5, 2, 3).process(view)
    assert got and max(k for _, k, _ in got) > 16
    assert_events(got, AdaptiveThresholdDetector(22, 1.5, 2, 3).process(np.ascontiguousarray(view)))


@pytest.mark.parametrize("channels", [3, 72])
def test_adaptive_general_reset_replays(rng, channels):
    check_reset_replays(lambda: AdaptiveThresholdDetector(channels, 2.0, 4, 8),
                        lambda d, b: adaptive_trace(d, b, [10, 20, 30, 40]), spiky(rng, 60, channels))


def test_adaptive_general_repr_and_properties():
    det = AdaptiveThresholdDetector(19, 4.5, 30, 3000)
    assert repr(det) == "AdaptiveThresholdDetector(channels=19, multiplier=4.5, refractory=30, min_samples=3000)"
    assert (det.channels, det.multiplier, det.is_calibrating, det.is_frozen) == (19, 4.5, True, False)
    assert det.thresholds.shape == (19,) and not det.thresholds.any()
    with pytest.raises(ValueError) as e:
        det.process(np.ones((5, 20), dtype=F32))
    assert str(e.value) == "Channel count mismatch: detector configured for 19 channels, got 20"


def test_adaptive_mismatch_and_conversion_change_nothing():
    det = AdaptiveThresholdDetector(4, 1.0, 0, 2)
    det.process(np.ones((1, 4), dtype=F32))
    with pytest.raises(ValueError) as e:
        det.process(np.ones((5, 3), dtype=F32))
    assert str(e.value) == "Channel count mismatch: detector configured for 4 channels, got 3"
    with pytest.raises(TypeError, match=r"^argument 'input': "):
        det.process(np.ones((5, 4)))
    assert det.is_calibrating  # only one row absorbed
    for make, kind in ((lambda: AdaptiveThresholdDetector(4, 1.0, -1, 2), OverflowError),
                       (lambda: AdaptiveThresholdDetector(4, 1.0, 2**32, 2), OverflowError),
                       (lambda: AdaptiveThresholdDetector(4, 1.0, 1, -1), OverflowError),
                       (lambda: AdaptiveThresholdDetector(4, "x", 1, 1), TypeError)):
        with pytest.raises(kind):
            make()


def test_adaptive_repr_properties_and_signatures():
    det = AdaptiveThresholdDetector(channels=16, multiplier=4.5, refractory=30, min_samples=3000)
    assert repr(det) == "AdaptiveThresholdDetector(channels=16, multiplier=4.5, refractory=30, min_samples=3000)"
    assert (det.channels, det.multiplier, det.is_calibrating, det.is_frozen) == (16, 4.5, True, False)
    t = det.thresholds
    assert t.dtype == F32 and t.shape == (16,) and t.flags.owndata and not t.any()
    assert str(inspect.signature(AdaptiveThresholdDetector)) == "(channels, multiplier, refractory, min_samples)"
    assert str(inspect.signature(AdaptiveThresholdDetector.process)) == "(self, /, input)"
    assert str(inspect.signature(AdaptiveThresholdDetector.freeze)) == "(self, /)"
    with pytest.raises(AttributeError):
        det.multiplier = 1.0
