"""StreamingPercentile: a longhand P-square reference on short streams (exact),
numpy.percentile on long stationary streams (within the estimator's tolerance),
worked examples, non-finite samples, refusals, repr and properties."""

import inspect
import math

import numpy as np
import pytest

from fixed_groups import MONTAGES, by_fixed
from streaming import assert_identical, check_reset_replays, split
from vorla import StreamingPercentile

COUNTS = [1, 4, 8, 16, 32, 64]


class RefP2:
    """P-square for one channel, written out as the textbook gives it (double precision)."""

    def __init__(self, p):
        self.p = p
        self.inc = [0.0, p / 2.0, p, (1.0 + p) / 2.0, 1.0]
        self.first = []

    def update(self, v):
        if len(self.first) < 5:
            self.first.append(v)
            if len(self.first) == 5:
                p = self.p
                self.q = sorted(self.first)
                self.n = [0, 1, 2, 3, 4]
                self.d = [0.0, 2.0 * p, 4.0 * p, 2.0 + 2.0 * p, 4.0]
            return
        q, n, d = self.q, self.n, self.d
        k = 0 if v < q[1] else 1 if v < q[2] else 2 if v < q[3] else 3
        if v < q[0]:
            q[0] = v
        if v > q[4]:
            q[4] = v
        for i in range(k + 1, 5):
            n[i] += 1
        for i in range(5):
            d[i] += self.inc[i]
        for i in (1, 2, 3):
            di = d[i] - n[i]
            if (di >= 1 and n[i + 1] - n[i] > 1) or (di <= -1 and n[i - 1] - n[i] < -1):
                s = 1 if di >= 0 else -1
                r = 1 / (n[i + 1] - n[i - 1])
                c = q[i] + s * ((n[i] - n[i - 1] + s) * (q[i + 1] - q[i]) / (n[i + 1] - n[i])
                                + (n[i + 1] - n[i] - s) * (q[i] - q[i - 1]) / (n[i] - n[i - 1])) * r
                if q[i - 1] < c < q[i + 1]:
                    q[i] = c
                else:
                    q[i] = q[i] + ((q[i + s] - q[i]) * s) / (n[i + s] - n[i])
                n[i] += s


def feed(est, x):
    for row in np.asarray(x, dtype=np.float64).reshape(len(x), -1):
        est.update(np.ascontiguousarray(row))


def markers(est):
    return est.min(), est.percentile(), est.max()


# ---- worked examples ----

@pytest.mark.parametrize("p", [0.5, 0.08, 0.99])
def test_five_samples_initialise_to_sorted(p):
    est = StreamingPercentile(1, p)
    feed(est, [5, 1, 4, 2])
    assert (est.percentile(), est.min(), est.max()) == (None, None, None)
    assert not est.is_initialized and est.count == 4
    feed(est, [3])
    assert est.is_initialized and est.count == 5
    assert [m.tolist() for m in markers(est)] == [[1.0], [3.0], [5.0]]


def test_markers_move_as_worked_by_hand():
    est = StreamingPercentile(1, 0.5)
    feed(est, [5, 1, 4, 2, 3, 6, 7])
    # heights 1, 2, 3, 5, 7: the fourth marker moved to 5 by the parabolic formula
    assert [m.tolist() for m in markers(est)] == [[1.0], [3.0], [7.0]]
    feed(est, [8, 9, 10])
    # heights 1, 3, 5, 7, 10
    assert [m.tolist() for m in markers(est)] == [[1.0], [5.0], [10.0]]


# ---- longhand reference ----

STREAMS = [
    ("normal", lambda rng, n: rng.standard_normal(n)),
    ("ties", lambda rng, n: rng.integers(0, 4, n).astype(float)),
    ("ramp-up", lambda rng, n: np.arange(n, dtype=float)),
    ("ramp-down", lambda rng, n: -np.arange(n, dtype=float)),
    ("heavy-tail", lambda rng, n: rng.standard_cauchy(n)),
]


@pytest.mark.parametrize("p", [0.08, 0.5, 0.9])
@pytest.mark.parametrize("make", [s[1] for s in STREAMS], ids=[s[0] for s in STREAMS])
def test_matches_longhand_reference(rng, make, p):
    x = make(rng, 300)
    est, ref = StreamingPercentile(1, p), RefP2(p)
    for t, v in enumerate(x):
        est.update(np.array([v]))
        ref.update(float(v))
        if t >= 4:
            assert [m[0] for m in markers(est)] == [ref.q[0], ref.q[2], ref.q[4]], f"sample {t}"


@pytest.mark.parametrize("channels", COUNTS)
def test_channels_are_independent(rng, channels):
    x = rng.standard_normal((200, channels)) * rng.uniform(0.1, 10, channels)
    est = StreamingPercentile(channels, 0.3)
    feed(est, x)
    want = []
    for c in range(channels):
        ref = RefP2(0.3)
        for v in x[:, c]:
            ref.update(float(v))
        want.append([ref.q[0], ref.q[2], ref.q[4]])
    assert_identical(np.stack(markers(est), axis=1), np.array(want))


# ---- numpy.percentile on long stationary streams ----

@pytest.mark.parametrize("p", [0.08, 0.25, 0.5, 0.9])
def test_estimates_track_numpy_percentile(rng, p):
    x = np.concatenate([rng.standard_normal((20_000, 4)), rng.uniform(-3, 3, (20_000, 4))], axis=1)
    est = StreamingPercentile(8, p)
    feed(est, x)
    np.testing.assert_allclose(est.percentile(), np.percentile(x, 100 * p, axis=0), atol=0.05)
    assert_identical(est.min(), x.min(axis=0))
    assert_identical(est.max(), x.max(axis=0))


def test_calcium_baseline(rng):
    # 8th percentile of a noisy baseline with sparse positive transients
    frames = 30_000
    f = 100 + rng.standard_normal((frames, 16)) + 20 * (rng.random((frames, 16)) < 0.02)
    est = StreamingPercentile(16, 0.08)
    feed(est, f)
    np.testing.assert_allclose(est.percentile(), np.percentile(f, 8, axis=0), atol=0.06)


# ---- non-finite samples ----

def test_nan_counts_above_every_marker_after_initialisation():
    est, ref = StreamingPercentile(1, 0.5), RefP2(0.5)
    x = [5.0, 1.0, 4.0, 2.0, 3.0, math.nan, 0.5, math.nan, math.nan, 2.5, 7.0, math.nan, 1.5]
    for v in x:
        est.update(np.array([v]))
        ref.update(v)
    assert [m[0] for m in markers(est)] == [ref.q[0], ref.q[2], ref.q[4]]


@pytest.mark.parametrize("first", [
    [math.nan, 1, 2, 3, 4], [1, math.inf, 2, -math.inf, 3], [math.nan] * 5, [math.inf, math.nan, -math.inf, 0, 0],
], ids=["one-nan", "infinities", "all-nan", "mixed"])
def test_non_finite_first_samples_never_become_markers(rng, first):
    est = StreamingPercentile(1, 0.5)
    feed(est, first)
    assert all(np.isfinite(m).all() for m in markers(est))
    x = rng.standard_normal(5000)
    feed(est, x)
    assert all(np.isfinite(m).all() for m in markers(est))
    assert abs(est.percentile()[0] - np.median(x)) < 0.1


def test_infinite_samples_do_not_poison_the_estimate(rng):
    # an infinite sample ranks at the top or bottom but never becomes a height:
    # were it the maximum, the next moves of the markers beside it would give inf - inf
    x = rng.standard_normal((4000, 4))
    x[100, 0], x[200, 1], x[300, 2], x[[400, 401], 3] = math.inf, -math.inf, math.inf, [math.inf, -math.inf]
    est = StreamingPercentile(4, 0.5)
    feed(est, x)
    assert all(np.isfinite(m).all() for m in markers(est))
    np.testing.assert_allclose(est.percentile(), np.median(x, axis=0), atol=0.1)
    finite = np.where(np.isfinite(x), x, np.nan)
    assert_identical(est.max(), np.nanmax(finite, axis=0))
    assert_identical(est.min(), np.nanmin(finite, axis=0))


# ---- streaming, reset ----

def test_reset_replays(rng):
    x = rng.standard_normal((50, 8))

    def run(est, block):
        feed(est, block)
        return np.stack(markers(est))

    check_reset_replays(lambda: StreamingPercentile(8, 0.2), run, x)
    est = StreamingPercentile.median(8)
    feed(est, x)
    est.reset()
    assert (est.count, est.is_initialized, est.percentile(), est.channels, est.target) == (0, False, None, 8, 0.5)


# ---- any montage: counts without a fixed variant ----

def ties_and_nan(rng, rows, channels):
    """Gaussian samples, a tenth rounded to whole numbers (ties with the markers), a few
    NaN and infinities after the first five rows."""
    x = rng.standard_normal((rows, channels))
    pick = rng.random(x.shape)
    x[pick < 0.1] = np.round(x[pick < 0.1])
    late = np.arange(rows)[:, None] >= 5
    x[(pick > 0.99) & late] = math.nan
    x[(pick > 0.985) & (pick <= 0.99) & late] = math.inf
    return x


def run_markers(est, block):
    feed(est, block)
    return list(markers(est))


@pytest.mark.parametrize("channels", MONTAGES)
def test_general_counts_equal_fixed(rng, channels):
    # Channel k of any count is channel k of the next fixed count fed the same channels
    # (the others zero), or of the 64-channel estimator that holds it, bit for bit.
    x = ties_and_nan(rng, 400, channels)
    expected = by_fixed(channels, lambda n: StreamingPercentile(n, 0.08), run_markers, x)
    est = StreamingPercentile(channels, 0.08)
    for got, want in zip(run_markers(est, x), expected):
        assert_identical(got, want)
    assert (est.channels, est.count, est.is_initialized, est.target) == (channels, 400, True, 0.08)
    assert repr(est) == f"StreamingPercentile(channels={channels}, percentile=0.08, count=400, initialized=true)"
    pieces = StreamingPercentile(channels, 0.08)
    for piece in split(x, [1, 3, 4, 6, 250]):  # the markers start inside the fourth piece
        feed(pieces, piece)
    assert_identical(np.stack(markers(pieces)), np.stack(expected))
    check_reset_replays(lambda: StreamingPercentile(channels, 0.08), lambda e, b: np.stack(run_markers(e, b)), x)


def test_general_count_matches_longhand_reference(rng):
    x = rng.standard_normal((300, 22)) * rng.uniform(0.1, 10, 22)
    est = StreamingPercentile(22, 0.3)
    assert est.percentile() is None and est.min() is None
    feed(est, x)
    want = []
    for c in range(22):
        ref = RefP2(0.3)
        for v in x[:, c]:
            ref.update(float(v))
        want.append([ref.q[0], ref.q[2], ref.q[4]])
    assert_identical(np.stack(markers(est), axis=1), np.array(want))


def test_general_count_wrong_sample_changes_nothing():
    est = StreamingPercentile.median(19)
    feed(est, np.ones((6, 19)))
    for bad in (np.zeros(18), np.zeros(20), np.zeros(64)):
        with pytest.raises(ValueError) as e:
            est.update(bad)
        assert str(e.value) == f"Sample has {bad.size} elements, expected 19"
    assert est.count == 6
    assert_identical(est.percentile(), np.ones(19))


# ---- refusals ----

@pytest.mark.parametrize("channels, p, text", [
    (4, 0.0, "percentile must be in (0.0, 1.0) exclusive"),
    (4, 1.0, "percentile must be in (0.0, 1.0) exclusive"),
    (4, math.nan, "percentile must be in (0.0, 1.0) exclusive"),
    (4, -0.5, "percentile must be in (0.0, 1.0) exclusive"),
    (3, 1.5, "percentile must be in (0.0, 1.0) exclusive"),
    (0, 1.5, "percentile must be in (0.0, 1.0) exclusive"),
    (0, 0.5, "channels must be at least 1"),
    (2**20 + 1, 0.5, "channels must be at most 1048576"),
    (2**64 - 1, 0.5, "channels must be at most 1048576"),
], ids=["zero", "one", "nan", "negative", "both-wrong", "both-wrong-no-channels", "no-channels", "above-cap",
        "huge-channels"])
def test_construction_refused(channels, p, text):
    with pytest.raises(ValueError) as e:
        StreamingPercentile(channels, p)
    assert str(e.value) == text


def test_median_refuses_like_the_constructor():
    with pytest.raises(ValueError, match=r"^channels must be at least 1$"):
        StreamingPercentile.median(0)
    assert StreamingPercentile.median(8).target == 0.5
    assert StreamingPercentile.median(5).channels == 5


def test_wrong_sample_changes_nothing():
    est = StreamingPercentile(4, 0.5)
    feed(est, np.ones((3, 4)))
    with pytest.raises(ValueError) as e:
        est.update(np.zeros(3))
    assert str(e.value) == "Sample has 3 elements, expected 4"
    with pytest.raises(TypeError, match=r"^argument 'sample': "):
        est.update(np.zeros(4, dtype=np.float32))
    with pytest.raises(TypeError, match=r"^The given array is not contiguous$"):
        est.update(np.zeros(8)[::2])
    assert est.count == 3


def test_repr_properties_and_signatures():
    est = StreamingPercentile(channels=4, percentile=0.1)
    assert repr(est) == "StreamingPercentile(channels=4, percentile=0.1, count=0, initialized=false)"
    feed(est, np.ones((5, 4)))
    assert repr(est) == "StreamingPercentile(channels=4, percentile=0.1, count=5, initialized=true)"
    assert (est.channels, est.target, est.count, est.is_initialized) == (4, 0.1, 5, True)
    assert str(inspect.signature(StreamingPercentile)) == "(channels, percentile)"
    assert str(inspect.signature(StreamingPercentile.median)) == "(channels)"
    assert str(inspect.signature(StreamingPercentile.update)) == "(self, /, sample)"
    assert str(inspect.signature(StreamingPercentile.percentile)) == "(self, /)"
    out = est.percentile()
    assert out.dtype == np.float64 and out.flags.owndata and out is not est.percentile()
