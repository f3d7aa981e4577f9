"""ThresholdDetector and ZeroCrossingDetector: hand-worked cases, a pure-Python
reference on random multichannel data for every channel-count variant, block
streaming, memory layouts, refusals, reprs and properties."""

import inspect
import math
import re

import numpy as np
import pytest

from streaming import assert_identical, check_blocks_match_whole, check_reset_replays, split
from vorla import ThresholdDetector, ZeroCrossingDetector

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

# Each takes a (rows, 2 * channels) array and views `channels` columns of it.
LAYOUTS = [
    ("fortran", lambda w, n: np.asfortranarray(w[:, :n])),
    ("every-other-column", lambda w, n: w[:, ::2]),
    ("reversed-rows", lambda w, n: np.ascontiguousarray(w[:, :n])[::-1]),
    ("column-slice", lambda w, n: w[:, n:]),
    ("both-strided-and-reversed", lambda w, n: w[::-3, ::-2]),
    ("unaligned", lambda w, n: np.frombuffer(b"\0" + w[:, :n].tobytes(), dtype=F32, offset=1).reshape(-1, n)),
]
RUNS = [
    ("process", lambda n: ThresholdDetector(n, 1.5, 2), lambda d, b: d.process(b), assert_events),
    ("detect", lambda n: ZeroCrossingDetector(n, 0.25), lambda d, b: d.detect(b), assert_identical),
    ("zcr", lambda n: ZeroCrossingDetector(n, 0.25), lambda d, b: d.zcr(b), assert_identical),
]


@pytest.mark.parametrize("layout", [c[1] for c in LAYOUTS], ids=[c[0] for c in LAYOUTS])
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
