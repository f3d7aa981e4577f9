"""ClockOffset, OffsetBuffer, LinearDrift and SampleClock: worked cases, least squares
against numpy.polyfit, the ring's selection rules, exact index/time round trips,
refusals, reprs and properties."""

import inspect
import math
import re

import numpy as np
import pytest

from vorla import ClockOffset, LinearDrift, OffsetBuffer, SampleClock

NAN = float("nan")
INF = float("inf")


def exactly(text):
    return "^" + re.escape(text) + "$"


def fields(m):
    return (m.offset, m.local_time, m.rtt)


def same_fields(a, b):
    """Field by field, NaN equal to NaN."""
    return all((x == y) or (math.isnan(x) and math.isnan(y)) for x, y in zip(fields(a), fields(b)))


# ---- ClockOffset ----

def test_from_ntp():
    m = ClockOffset.from_ntp(0.0, 2.0, 3.0, 4.0)
    assert fields(m) == (0.5, 4.0, 3.0)
    assert m.quality == 1 / 3
    t1, t2, t3, t4 = 1.7e9, 1.7e9 + 0.0123, 1.7e9 + 0.0125, 1.7e9 + 0.004
    m = ClockOffset.from_ntp(t4=t4, t3=t3, t2=t2, t1=t1)
    assert m.offset == ((t2 - t1) + (t3 - t4)) * 0.5 and m.rtt == (t4 - t1) - (t3 - t2) and m.local_time == t4


@pytest.mark.parametrize("rtt, quality", [(0.002, 500.0), (0.0, INF), (-1.0, INF), (NAN, INF), (INF, 0.0),
                                          (4.0, 0.25)],
                         ids=["2ms", "zero", "negative", "nan", "inf", "quarter"])
def test_quality(rtt, quality):
    assert ClockOffset(0.0, 0.0, rtt).quality == quality


REPRS = [
    (lambda: ClockOffset(0.0015, 1.0, 0.002), "ClockOffset(offset=0.001500, rtt=0.002000, quality=500.00)"),
    (lambda: ClockOffset(0.0, 0.0, 0.0), "ClockOffset(offset=0.000000, rtt=0.000000, quality=inf)"),
    (lambda: ClockOffset(-2.5e-7, 0.0, 3.0), "ClockOffset(offset=-0.000000, rtt=3.000000, quality=0.33)"),
    (lambda: ClockOffset(NAN, 0.0, -INF), "ClockOffset(offset=NaN, rtt=-inf, quality=inf)"),
    (lambda: ClockOffset(0.0000005, 0.0, 0.0000015), "ClockOffset(offset=0.000000, rtt=0.000002, quality=666666.67)"),
    (lambda: OffsetBuffer(), "OffsetBuffer(count=0)"),
    (lambda: SampleClock(0.0, 250.0), "SampleClock(start_time=0, sample_rate=250 Hz)"),
    (lambda: SampleClock(-1.5, 0.1), "SampleClock(start_time=-1.5, sample_rate=0.1 Hz)"),
    (lambda: SampleClock(1.7e9, 1e-7), "SampleClock(start_time=1700000000, sample_rate=0.0000001 Hz)"),
    (lambda: LinearDrift(), "LinearDrift(count=0, slope=0.000000e0, intercept=0.000000e0)"),
]


@pytest.mark.parametrize("make, text", REPRS, ids=[r[1] for r in REPRS])
def test_repr(make, text):
    assert repr(make()) == text == str(make())


def test_clock_offset_properties():
    m = ClockOffset(offset=1.25, local_time=-3.0, rtt=0.5)
    assert fields(m) == (1.25, -3.0, 0.5) and m.quality == 2.0
    for name in ("offset", "local_time", "rtt", "quality"):
        with pytest.raises(AttributeError):
            setattr(m, name, 0.0)
    docs = [ClockOffset.offset.__doc__, ClockOffset.local_time.__doc__, ClockOffset.rtt.__doc__,
            ClockOffset.quality.__doc__]
    assert docs == ["Estimated clock offset in seconds.", "Local time of measurement in seconds.",
                    "Round-trip time in seconds.", "Quality metric (inverse of RTT). Higher is better."]


# ---- OffsetBuffer ----

def measurements(offsets=None, rtts=None, n=None):
    n = n if n is not None else len(offsets if offsets is not None else rtts)
    offsets = offsets if offsets is not None else [0.001 * k for k in range(n)]
    rtts = rtts if rtts is not None else [0.01] * n
    return [ClockOffset(o, 100.0 + k, r) for k, (o, r) in enumerate(zip(offsets, rtts))]


def filled(ms, capacity=32):
    buf = OffsetBuffer(capacity)
    for m in ms:
        buf.add(m)
    return buf


def test_empty_buffer():
    buf = OffsetBuffer()
    assert buf.count == 0
    assert buf.best_offset() is None and buf.latest_offset() is None and buf.median_offset() is None


def test_default_capacity_is_32():
    ms = measurements(rtts=[0.001 * (k + 1) for k in range(40)])
    buf = OffsetBuffer()
    for m in ms:
        buf.add(m)
    assert buf.count == 32 and repr(buf) == "OffsetBuffer(count=32)"
    assert same_fields(buf.best_offset(), ms[8])  # the oldest eight are gone


def test_ties_keep_the_lower_slot_after_wrapping():
    ms = measurements(n=10)  # equal round trips
    buf = filled(ms, 8)
    assert same_fields(buf.best_offset(), ms[8])  # slot 0 now holds the ninth measurement


def test_ring_keeps_the_most_recent():
    ms = measurements(rtts=[0.001, 0.002] + [0.01] * 7 + [0.005], n=10)
    buf = filled(ms, 8)
    assert buf.count == 8
    assert same_fields(buf.latest_offset(), ms[9])
    assert same_fields(buf.best_offset(), ms[9])  # the first two (lower rtt) were overwritten


@pytest.mark.parametrize("capacity", [8, 16, 32, 64, 128])
def test_latest_across_wraps(capacity):
    buf = OffsetBuffer(capacity)
    for k in range(3 * capacity + 1):
        m = ClockOffset(float(k), float(k), 1.0)
        buf.add(m)
        assert buf.latest_offset().offset == float(k)
        assert buf.count == min(k + 1, capacity)


BEST_CASES = [
    ("lowest", [0.3, 0.1, 0.2], 1),
    ("tie-keeps-lower-slot", [0.3, 0.1, 0.5, 0.1], 1),
    ("nan-in-slot-0-loses", [NAN, 0.3, 0.2, NAN], 2),
    ("nan-later-ignored", [0.3, NAN, 0.4], 0),
    ("all-nan-gives-slot-0", [NAN, NAN, NAN], 0),
    ("negative-wins", [0.3, -1.0, 0.0], 1),
    ("inf-loses-to-numbers", [INF, 5.0], 1),
    ("single", [0.7], 0),
]


@pytest.mark.parametrize("rtts, slot", [c[1:] for c in BEST_CASES], ids=[c[0] for c in BEST_CASES])
def test_best_offset(rtts, slot):
    ms = measurements(rtts=rtts)
    best = filled(ms).best_offset()
    assert same_fields(best, ms[slot])


def test_best_never_picks_nan_while_a_number_is_stored(rng):
    for _ in range(50):
        rtts = [NAN if rng.random() < 0.6 else float(rng.random()) for _ in range(12)]
        best = filled(measurements(rtts=rtts), 16).best_offset()
        numbers = [r for r in rtts if not math.isnan(r)]
        if numbers:
            assert best.rtt == min(numbers)
        else:
            assert math.isnan(best.rtt)


MEDIAN_CASES = [
    ("even-takes-upper", [1.0, 3.0, 2.0, 4.0], 1),
    ("odd", [5.0, -1.0, 2.0], 2),
    ("duplicates-first-slot", [2.0, 1.0, 2.0, 3.0, 2.0], 0),
    ("single", [9.0], 0),
    ("two", [9.0, 1.0], 0),
]


@pytest.mark.parametrize("offsets, slot", [c[1:] for c in MEDIAN_CASES], ids=[c[0] for c in MEDIAN_CASES])
def test_median_offset(offsets, slot):
    ms = measurements(offsets=offsets)
    assert same_fields(filled(ms).median_offset(), ms[slot])


def test_median_matches_numpy(rng):
    for n in (1, 2, 7, 8, 33, 128):
        offsets = [float(v) for v in rng.standard_normal(n)]
        m = filled(measurements(offsets=offsets), 128).median_offset()
        assert m.offset == np.sort(offsets)[n // 2]


def test_median_with_nan_offsets():
    # The exchange sort treats NaN as unordered; the result follows the specified
    # comparisons and is None when the selected value is NaN.
    assert filled(measurements(offsets=[NAN])).median_offset() is None
    assert filled(measurements(offsets=[NAN, NAN, 1.0])).median_offset() is None
    assert filled(measurements(offsets=[1.0, 2.0, NAN])).median_offset().offset == 2.0


def test_results_are_new_copies():
    m = ClockOffset(0.5, 1.0, 0.25)
    buf = filled([m])
    a, b = buf.best_offset(), buf.best_offset()
    assert a is not m and a is not b and type(a) is ClockOffset
    assert same_fields(a, m) and same_fields(buf.latest_offset(), m) and same_fields(buf.median_offset(), m)


def test_reset_empties_and_keeps_capacity():
    buf = filled(measurements(n=20), 8)
    assert buf.reset() is None
    assert buf.count == 0 and buf.best_offset() is None
    for k in range(9):
        buf.add(ClockOffset(float(k), 0.0, 1.0))
    assert buf.count == 8 and buf.latest_offset().offset == 8.0


BUFFER_ERRORS = [
    ("capacity-20", lambda: OffsetBuffer(20), ValueError, exactly("capacity must be 8, 16, 32, 64, or 128")),
    ("capacity-12", lambda: OffsetBuffer(capacity=12), ValueError,
     exactly("capacity must be 8, 16, 32, 64, or 128")),
    ("capacity-0", lambda: OffsetBuffer(0), ValueError, exactly("capacity must be 8, 16, 32, 64, or 128")),
    ("capacity-negative", lambda: OffsetBuffer(-8), OverflowError, None),
    ("capacity-float", lambda: OffsetBuffer(8.0), TypeError, "^" + re.escape("argument 'capacity': ")),
    ("add-float", lambda: OffsetBuffer().add(1.0), TypeError,
     exactly("argument 'offset': 'float' object cannot be converted to 'ClockOffset'")),
    ("add-none", lambda: OffsetBuffer().add(None), TypeError,
     exactly("argument 'offset': 'NoneType' object cannot be converted to 'ClockOffset'")),
    ("add-missing", lambda: OffsetBuffer().add(), TypeError,
     exactly("OffsetBuffer.add() missing 1 required positional argument: 'offset'")),
    ("too-many", lambda: OffsetBuffer(8, 8), TypeError,
     exactly("OffsetBuffer.__new__() takes from 0 to 1 positional arguments but 2 were given")),
    ("offset-missing", lambda: ClockOffset(1.0, 2.0), TypeError,
     exactly("ClockOffset.__new__() missing 1 required positional argument: 'rtt'")),
    ("from-ntp-str", lambda: ClockOffset.from_ntp(0.0, "1", 2.0, 3.0), TypeError,
     "^" + re.escape("argument 't2': ")),
]


@pytest.mark.parametrize("make, kind, pattern", [c[1:] for c in BUFFER_ERRORS], ids=[c[0] for c in BUFFER_ERRORS])
def test_buffer_and_offset_refusals(make, kind, pattern):
    with pytest.raises(kind, match=pattern):
        make()


def test_buffer_count_property():
    buf = filled(measurements(n=3), 16)
    assert buf.count == 3 and type(buf.count) is int
    assert OffsetBuffer.count.__doc__
    with pytest.raises(AttributeError):
        buf.count = 0


# ---- LinearDrift ----

def drift_of(points):
    d = LinearDrift()
    for t, o in points:
        d.add_measurement(t, o)
    return d


WORKED = [
    ("two-points", [(0, 0.1), (10, 0.3)], 0.02, 0.1),
    ("first-point-counts", [(0, 5), (1, 1), (2, 2)], -1.5, 25 / 6),
    ("exact-line", [(0, 0.001), (10, 0.002), (20, 0.003)], 1e-4, 0.001),
]


@pytest.mark.parametrize("points, slope, intercept", [c[1:] for c in WORKED], ids=[c[0] for c in WORKED])
def test_worked_examples(points, slope, intercept):
    d = drift_of(points)
    assert d.count == len(points)
    assert d.slope == pytest.approx(slope, rel=1e-12)
    assert d.intercept == pytest.approx(intercept, rel=1e-12)
    np_slope, np_intercept = np.polyfit([p[0] for p in points], [p[1] for p in points], 1)
    assert d.slope == pytest.approx(np_slope, rel=1e-12) and d.intercept == pytest.approx(np_intercept, rel=1e-12)


@pytest.mark.parametrize("t0, span, n", [(0.0, 100.0, 50), (1.7e9, 3600.0, 200), (-40.0, 1.0, 7),
                                        (1e6, 1e4, 1000)],
                         ids=["from-zero", "epoch-seconds", "negative-times", "many"])
def test_matches_polyfit(rng, t0, span, n):
    t = t0 + np.sort(rng.random(n)) * span
    offsets = 0.0123 + 3.7e-5 * (t - t0) + rng.standard_normal(n) * 1e-4
    d = drift_of(zip(t.tolist(), offsets.tolist()))
    # polyfit on times measured from t0, which it fits without losing digits.
    slope, b = np.polyfit(t - t0, offsets, 1)
    assert d.slope == pytest.approx(slope, rel=1e-9)
    mid = float(t[n // 2])
    predicted = slope * (mid - t0) + b
    # correct() returns a time of mid's magnitude, good to about one unit in its last place.
    assert d.correct(mid) - mid == pytest.approx(predicted, abs=4 * math.ulp(mid) + 1e-12)
    assert d.intercept == pytest.approx(b - slope * t0, rel=1e-9, abs=1e-9)


def test_fresh_and_single_measurement():
    d = LinearDrift()
    assert (d.slope, d.intercept, d.count, d.correct(5.0)) == (0.0, 0.0, 0, 5.0)
    d.add_measurement(10.0, 0.25)
    assert (d.slope, d.intercept, d.count, d.correct(5.0)) == (0.0, 0.25, 1, 5.25)
    assert repr(d) == "LinearDrift(count=1, slope=0.000000e0, intercept=2.500000e-1)"


def test_same_time_gives_slope_zero():
    d = drift_of([(5.0, 1.0), (5.0, 2.0), (5.0, 6.0)])
    assert d.slope == 0.0
    assert d.intercept == pytest.approx(3.0)
    # A spread below the degenerate limit (variance under 1e-12 s^2) as well.
    assert drift_of([(0.0, 0.0), (1e-7, 1.0)]).slope == 0.0


def test_correct_formula():
    d = drift_of([(0.0, 0.5), (10.0, 0.6), (20.0, 0.8)])
    for t in (0.0, 7.25, 1e3):
        assert d.correct(t) == (d.slope * t) + (d.intercept + t)


def test_add_offset_is_add_measurement():
    ms = [ClockOffset.from_ntp(t, t + 0.01 + 1e-5 * t, t + 0.011 + 1e-5 * t, t + 0.002) for t in (0.0, 5.0, 9.0, 30.0)]
    a, b = LinearDrift(), LinearDrift()
    for m in ms:
        a.add_offset(m)
        b.add_measurement(m.local_time, m.offset)
    assert (a.slope, a.intercept, a.count) == (b.slope, b.intercept, b.count)
    with pytest.raises(TypeError, match=exactly("argument 'offset': 'tuple' object cannot be converted to 'ClockOffset'")):
        a.add_offset((0.0, 1.0))


def test_drift_reset_and_repr():
    d = drift_of([(0, 0.001), (10, 0.002), (20, 0.003)])
    assert re.fullmatch(r"LinearDrift\(count=3, slope=1\.000000e-4, intercept=1\.000000e-3\)", repr(d))
    assert d.reset() is None
    assert (d.slope, d.intercept, d.count) == (0.0, 0.0, 0)
    d.add_measurement(1.0, 2.0)
    assert d.intercept == 2.0


def test_drift_special_values():
    assert math.isnan(drift_of([(0.0, 0.0), (1.0, NAN)]).slope)
    assert repr(drift_of([(0.0, 0.0), (1.0, NAN), (2.0, 1.0)])) == "LinearDrift(count=3, slope=NaN, intercept=NaN)"


def test_drift_docs():
    assert LinearDrift.slope.__doc__ == "Estimated drift slope (seconds of offset per second)."
    assert LinearDrift.intercept.__doc__ == "Estimated intercept (initial offset in seconds)."
    assert LinearDrift.count.__doc__ == "Number of measurements added."
    assert str(inspect.signature(LinearDrift.add_measurement)) == "(self, /, time, offset)"
    assert str(inspect.signature(LinearDrift.correct)) == "(self, /, local_time)"


# ---- SampleClock ----

def test_clock_worked_cases():
    c = SampleClock(0.0, 250.0)
    assert c.sample_to_time(1000) == 4.0
    assert c.time_to_sample(4.0) == 1000
    assert c.time_to_sample(3.999) == 999  # truncation: the latest sample at or before
    assert c.time_to_sample(-1.0) == 0
    assert c.time_to_sample_frac(0.002) == 0.5
    assert (c.start_time, c.sample_rate) == (0.0, 250.0)


@pytest.mark.parametrize("rate", [0.0, -0.0, -250.0, NAN, -INF], ids=["zero", "negative-zero", "negative", "nan",
                                                                      "minus-inf"])
def test_rate_must_be_positive(rate):
    with pytest.raises(ValueError, match=exactly("sample_rate must be positive")):
        SampleClock(0.0, rate)


@pytest.mark.parametrize("start, rate", [(0.0, 250.0), (0.0, 1000.0), (0.0, 30000.0), (1.7e9, 250.0),
                                        (1.7e9, 30000.0), (-5.3, 44100.0), (12.345, 7.3), (0.0, 0.1),
                                        (1e3, 1e6), (0.1, 3.0)])
def test_index_round_trip(rng, start, rate):
    c = SampleClock(start, rate)
    indices = np.concatenate([np.arange(0, 5000), rng.integers(0, 2**40, 5000)]).tolist()
    for i in indices:
        assert c.time_to_sample(c.sample_to_time(i)) == i


@pytest.mark.parametrize("start, rate", [(0.0, 250.0), (1.7e9, 30000.0), (-2.0, 7.3)])
def test_time_to_sample_is_latest_at_or_before(rng, start, rate):
    c = SampleClock(start, rate)
    for t in (start + rng.random(3000) * 1e4 / rate).tolist():
        i = c.time_to_sample(t)
        assert c.sample_to_time(i) <= t < c.sample_to_time(i + 1)


def test_time_to_sample_saturates():
    c = SampleClock(0.0, 250.0)
    assert c.time_to_sample(NAN) == 0
    assert c.time_to_sample(-INF) == 0
    assert c.time_to_sample(INF) == 2**64 - 1
    assert c.time_to_sample(1e300) == 2**64 - 1
    big = c.time_to_sample(2.0**62)
    assert c.sample_to_time(big) <= 2.0**62
    assert c.sample_to_time(2**64 - 1) == pytest.approx(2**64 / 250.0)


def test_sample_index_conversion():
    c = SampleClock(1.0, 2.0)
    assert c.sample_to_time(True) == 1.5 and c.sample_to_time(np.uint64(4)) == 3.0
    with pytest.raises(OverflowError):
        c.sample_to_time(-1)
    with pytest.raises(OverflowError):
        c.sample_to_time(2**64)
    with pytest.raises(TypeError, match="^" + re.escape("argument 'sample_index': ")):
        c.sample_to_time(1.0)
    assert c.time_to_sample_frac(0.0) == -2.0


def test_clock_properties_and_docs():
    c = SampleClock(start_time=2.5, sample_rate=512)
    assert (c.start_time, c.sample_rate) == (2.5, 512.0) and type(c.sample_rate) is float
    for name in ("start_time", "sample_rate"):
        with pytest.raises(AttributeError):
            setattr(c, name, 1.0)
    assert SampleClock.start_time.__doc__ == "Start time in seconds."
    assert SampleClock.sample_rate.__doc__ == "Sample rate in Hz."
    assert "latest sample at or before" in SampleClock.time_to_sample.__doc__


def test_constructor_signatures():
    assert str(inspect.signature(ClockOffset)) == "(offset, local_time, rtt)"
    assert str(inspect.signature(ClockOffset.from_ntp)) == "(t1, t2, t3, t4)"
    assert str(inspect.signature(OffsetBuffer)) == "(capacity=32)"
    assert str(inspect.signature(LinearDrift)) == "()"
    assert str(inspect.signature(SampleClock)) == "(start_time, sample_rate)"
    assert str(inspect.signature(OffsetBuffer.best_offset)) == "(self, /)"
