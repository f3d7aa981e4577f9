"""OnlineStats and OnlineCov: Welford running statistics checked against numpy, plus the
exact arithmetic of the recurrence, refusals and their messages, repr and reset."""

import math
import re

import numpy as np
import pytest

import vorla
from layouts import VIEW_IDS, VIEWS
from streaming import assert_identical, check_blocks_match_whole, check_reset_replays, split

COUNTS = (4, 8, 16, 32, 64)
GENERAL_COUNTS = (2, 3, 19, 22, 62, 72, 128, 256)  # OnlineCov's counts without a fixed variant
NOT_VECTOR = "'%s' object cannot be converted to '1-D float64 array'"


def welford_scalar(values):
    """The per-value recurrence in Python floats (IEEE double, same operation order)."""
    count, mean, m2 = 0, 0.0, 0.0
    for x in values:
        count += 1
        delta = x - mean
        mean = mean + delta / count
        m2 = m2 + (x - mean) * delta
    return count, mean, m2


def welford_cov(rows):
    """The covariance recurrence with numpy element-wise ops: bit-identical by construction."""
    c = rows.shape[1]
    mean, m2 = np.zeros(c), np.zeros((c, c))
    for n, x in enumerate(rows, start=1):
        d_old = x - mean
        mean = mean + d_old / float(n)
        d_new = x - mean
        m2 = m2 + np.outer(d_old, d_new)
    return mean, m2


def cov_from_m2(m2, n):
    return m2 / float(n - 1) if n >= 2 else np.zeros_like(m2)


def corr_from_m2(m2, n):
    if n <= 1:
        return np.zeros_like(m2)
    cov = m2 / float(n - 1)
    sigma = np.sqrt(np.diag(cov))
    ok = sigma > 1e-10  # NaN compares false, so a NaN channel is zeroed too
    with np.errstate(invalid="ignore", divide="ignore"):
        rho = cov / (sigma[:, None] * sigma[None, :])
    return np.where(ok[:, None] & ok[None, :], rho, 0.0)


def stats_snapshot(s):
    return (s.count, s.mean, s.variance, s.std)


def cov_snapshot(c):
    return (c.count, c.mean, c.covariance, c.correlation)


def assert_same_cov_state(a, b):
    assert a[0] == b[0]
    for x, y in zip(a[1:], b[1:]):
        assert_identical(x, y)


def feed(cov, rows):
    for row in rows:
        cov.update(row)


# ---------------------------------------------------------------- OnlineStats


def test_stats_fresh_and_single_value():
    s = vorla.OnlineStats()
    assert stats_snapshot(s) == (0, 0.0, 0.0, 0.0)
    s.update(-7.25)
    assert stats_snapshot(s) == (1, -7.25, 0.0, 0.0)


@pytest.mark.parametrize("way", ["update", "update_batch"])
def test_stats_one_to_five(way):
    s = vorla.OnlineStats()
    values = np.arange(1.0, 6.0)
    if way == "update":
        for v in values:
            s.update(float(v))
    else:
        s.update_batch(values)
    assert (s.count, s.mean, s.variance) == (5, 3.0, 2.5)
    assert s.std == math.sqrt(2.5)


def test_stats_against_numpy_and_exact_recurrence(rng):
    # A large offset is where a naive sum-of-squares formula would fall apart.
    x = 1e6 + rng.standard_normal(5000) * 3.0
    batch = vorla.OnlineStats()
    batch.update_batch(x)
    single = vorla.OnlineStats()
    for v in x:
        single.update(float(v))

    count, mean, m2 = welford_scalar(x.tolist())
    assert stats_snapshot(batch) == stats_snapshot(single)
    assert (batch.count, batch.mean, batch.variance) == (count, mean, m2 / (count - 1))
    assert batch.std == math.sqrt(m2 / (count - 1))

    np.testing.assert_allclose(batch.mean, np.mean(x), rtol=1e-14)
    np.testing.assert_allclose(batch.variance, np.var(x, ddof=1), rtol=1e-9)
    np.testing.assert_allclose(batch.std, np.std(x, ddof=1), rtol=1e-9)


def test_stats_batches_match_whole_and_empty_batch(rng):
    x = rng.standard_normal(300) * 5.0 - 2.0

    def run(s, block):
        s.update_batch(block)
        return np.array([s.count, s.mean, s.variance, s.std])

    # Equal-cut pairs give empty pieces, which must change nothing.
    check_blocks_match_whole(vorla.OnlineStats, run, x, [0, 1, 1, 50, 217, 300], combine=lambda p: p[-1])


def test_stats_reset_replays(rng):
    x = rng.standard_normal(100)

    def run(s, values):
        s.update_batch(values)
        return np.array(stats_snapshot(s))

    check_reset_replays(vorla.OnlineStats, run, x)
    s = vorla.OnlineStats()
    s.update_batch(x)
    s.reset()
    assert stats_snapshot(s) == (0, 0.0, 0.0, 0.0)


@pytest.mark.parametrize(
    "values, text",
    [
        ([], "OnlineStats(count=0, mean=0.0000, std=0.0000)"),
        ([1.0, 2.0, 3.0, 4.0, 5.0], "OnlineStats(count=5, mean=3.0000, std=1.5811)"),
        ([0.03125], "OnlineStats(count=1, mean=0.0312, std=0.0000)"),
        ([0.09375], "OnlineStats(count=1, mean=0.0938, std=0.0000)"),
        ([-0.03125], "OnlineStats(count=1, mean=-0.0312, std=0.0000)"),
        ([-1e6, 1e6], "OnlineStats(count=2, mean=0.0000, std=1414213.5624)"),
        ([math.inf], "OnlineStats(count=1, mean=inf, std=0.0000)"),
        ([1.0, math.nan], "OnlineStats(count=2, mean=NaN, std=NaN)"),
    ],
    ids=["fresh", "one-to-five", "tie-down", "tie-up", "negative-tie", "large", "inf", "nan"],
)
def test_stats_repr(values, text):
    s = vorla.OnlineStats()
    s.update_batch(np.array(values, dtype=np.float64))
    assert repr(s) == text


@pytest.mark.parametrize(
    "values, msg",
    [
        (np.zeros((2, 2)), f"argument 'values': {NOT_VECTOR % 'ndarray'}"),
        (np.zeros(3, np.float32), f"argument 'values': {NOT_VECTOR % 'ndarray'}"),
        ([1.0, 2.0], f"argument 'values': {NOT_VECTOR % 'list'}"),
        (np.arange(6.0)[::2], "The given array is not contiguous"),
        (np.arange(3.0)[::-1], "The given array is not contiguous"),
    ],
    ids=["2-D", "float32", "list", "strided", "reversed"],
)
def test_stats_update_batch_refusals(values, msg):
    s = vorla.OnlineStats()
    s.update_batch(np.array([1.0, 4.0]))
    before = stats_snapshot(s)
    with pytest.raises(TypeError, match=re.escape(msg)):
        s.update_batch(values)
    assert stats_snapshot(s) == before


def test_stats_calling_conventions():
    msg = "OnlineStats.__new__() takes 0 positional arguments but 1 was given"
    with pytest.raises(TypeError, match=re.escape(msg)):
        vorla.OnlineStats(1)
    s = vorla.OnlineStats()
    s.update(value=2.0)
    s.update_batch(values=np.array([4.0]))
    assert (s.count, s.mean) == (2, 3.0)
    with pytest.raises(TypeError, match=re.escape("argument 'value': ")):
        s.update("1")
    with pytest.raises(AttributeError):
        s.mean = 1.0

    class Sneaky:
        def __float__(self):
            return s.mean  # reading the object while update() holds it

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        s.update(Sneaky())
    assert (s.count, s.mean) == (2, 3.0)


# ---------------------------------------------------------------- OnlineCov


@pytest.mark.parametrize("channels", COUNTS + GENERAL_COUNTS, ids=[f"c{c}" for c in COUNTS + GENERAL_COUNTS])
def test_cov_against_numpy_and_exact_recurrence(rng, channels):
    n = 150
    x = rng.standard_normal((n, channels)) @ rng.standard_normal((channels, channels))
    x += rng.uniform(-100.0, 100.0, channels)  # per-channel offsets
    cov = vorla.OnlineCov(channels)
    feed(cov, x)

    mean, m2 = welford_cov(x)
    assert (cov.count, cov.channels) == (n, channels)
    assert repr(cov) == f"OnlineCov(channels={channels}, count={n})"
    expected = [(cov.mean, mean), (cov.covariance, cov_from_m2(m2, n)), (cov.correlation, corr_from_m2(m2, n))]
    for got, want in expected:
        assert got.flags.c_contiguous and got.flags.writeable and got.flags.owndata
        assert_identical(got, want)

    np.testing.assert_allclose(cov.mean, np.mean(x, axis=0), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(cov.covariance, np.cov(x, rowvar=False), rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(cov.correlation, np.corrcoef(x, rowvar=False), rtol=1e-10, atol=1e-10)

    full = cov.covariance
    got = np.array([[cov.get(i, j) for j in range(channels)] for i in range(channels)])
    assert_identical(got, full)
    assert cov.get(i=channels - 1, j=0) == full[channels - 1, 0]

    # Results are copies: scribbling on one leaves the accumulator alone.
    cov.mean[:] = 0.0
    cov.covariance[:] = 0.0
    assert_identical(cov.mean, mean)


@pytest.mark.parametrize("samples", [0, 1], ids=["fresh", "one-sample"])
def test_cov_fewer_than_two_samples(rng, samples):
    cov = vorla.OnlineCov(8)
    x = rng.standard_normal((samples, 8))
    feed(cov, x)
    assert cov.count == samples
    assert_identical(cov.mean, x[0] if samples else np.zeros(8))
    assert_identical(cov.covariance, np.zeros((8, 8)))
    assert_identical(cov.correlation, np.zeros((8, 8)))
    assert {cov.get(i, j) for i in range(8) for j in range(8)} == {0.0}


@pytest.mark.parametrize(
    "special",
    [np.full(50, 3.5), np.full(50, 3.5) + np.tile([0.0, 1e-11], 25), np.r_[np.nan, np.ones(49)]],
    ids=["constant", "sigma-below-1e-10", "nan"],
)
def test_cov_correlation_of_degenerate_channel(rng, special):
    x = rng.standard_normal((50, 4))
    x[:, 2] = special
    cov = vorla.OnlineCov(4)
    feed(cov, x)
    rho = cov.correlation
    assert_identical(rho[2], np.zeros(4))
    assert_identical(rho[:, 2], np.zeros(4))
    np.testing.assert_allclose(np.diag(rho)[[0, 1, 3]], 1.0, rtol=0, atol=1e-14)
    _, m2 = welford_cov(x)
    assert_identical(rho, corr_from_m2(m2, 50))


@pytest.mark.parametrize("channels", [0, 1, 257, 1000, 2**40], ids=lambda c: f"c{c}")
def test_cov_unsupported_channels(channels):
    msg = f"channels must be between 2 and 256 for OnlineCov, got {channels}"
    with pytest.raises(ValueError, match=f"^{re.escape(msg)}$"):
        vorla.OnlineCov(channels)


def conditioned_samples(rng, rows, channels, condition, unit):
    """Samples whose covariance has about the given condition number, at the given scale."""
    q, _ = np.linalg.qr(rng.standard_normal((channels, channels)))
    spread = np.sqrt(np.geomspace(1.0, 1.0 / condition, channels))
    return (rng.standard_normal((rows, channels)) * spread) @ q.T * np.sqrt(unit) + 3.0 * np.sqrt(unit)


@pytest.mark.parametrize("unit", [1e-10, 100.0], ids=["volts2", "uV2"])
@pytest.mark.parametrize("condition", [10.0, 1e3, 1e6], ids=lambda c: f"cond{c:g}")
@pytest.mark.parametrize("channels", [3, 19, 22, 62, 72, 128, 256], ids=lambda c: f"c{c}")
def test_cov_general_counts_equal_numpy_cov(rng, channels, condition, unit):
    x = conditioned_samples(rng, 2 * channels + 50, channels, condition, unit)
    cov = vorla.OnlineCov(channels)
    cov.update_block(x)
    want = np.cov(x, rowvar=False)
    np.testing.assert_allclose(cov.covariance, want, rtol=0, atol=1e-12 * np.max(np.abs(want)))
    np.testing.assert_allclose(cov.mean, np.mean(x, axis=0), rtol=1e-13)



@pytest.mark.parametrize("view", [lambda w, n: np.ascontiguousarray(w[:, :n]), *VIEWS], ids=["c-order", *VIEW_IDS])
@pytest.mark.parametrize("channels", [4, 22, 64, 72], ids=lambda c: f"c{c}")
def test_cov_update_block_is_update_per_row(rng, channels, view):
    block = view(rng.standard_normal((60, 2 * channels)) + 5.0, channels)
    by_rows, by_block = vorla.OnlineCov(channels), vorla.OnlineCov(channels)
    feed(by_rows, np.ascontiguousarray(block))
    for piece in split(block, [0, 1, 17, 17]):  # empty pieces, a single row, the rest
        by_block.update_block(piece)
    assert_same_cov_state(cov_snapshot(by_block), cov_snapshot(by_rows))
    assert by_block.count == len(block)


@pytest.mark.parametrize(
    "block, exc, msg",
    [
        (np.zeros((3, 5)), ValueError, "Expected 4 channels, got 5"),
        (np.zeros((0, 3)), ValueError, "Expected 4 channels, got 3"),
        (np.zeros(4), TypeError, "argument 'block': 'ndarray' object cannot be converted to '2-D float64 array'"),
        (np.zeros((3, 4), np.float32), TypeError,
         "argument 'block': 'ndarray' object cannot be converted to '2-D float64 array'"),
        ([[0.0] * 4], TypeError, "argument 'block': 'list' object cannot be converted to '2-D float64 array'"),
    ],
    ids=["wide", "empty-wrong-width", "1-D", "float32", "list"],
)
def test_cov_update_block_refusals(rng, block, exc, msg):
    cov = vorla.OnlineCov(4)
    feed(cov, rng.standard_normal((5, 4)))
    before = cov_snapshot(cov)
    with pytest.raises(exc, match=f"^{re.escape(msg)}$"):
        cov.update_block(block)
    assert_same_cov_state(cov_snapshot(cov), before)


def test_cov_constructor_conversion():
    assert vorla.OnlineCov(channels=16).channels == 16
    with pytest.raises(OverflowError):
        vorla.OnlineCov(-4)
    with pytest.raises(TypeError, match=re.escape("argument 'channels': ")):
        vorla.OnlineCov(4.0)
    msg = "OnlineCov.__new__() missing 1 required positional argument: 'channels'"
    with pytest.raises(TypeError, match=re.escape(msg)):
        vorla.OnlineCov()


@pytest.mark.parametrize(
    "sample, exc, msg",
    [
        (np.zeros(3), ValueError, "Expected 4 channels, got 3"),
        (np.zeros(5), ValueError, "Expected 4 channels, got 5"),
        (np.zeros(0), ValueError, "Expected 4 channels, got 0"),
        (np.zeros((1, 4)), TypeError, f"argument 'sample': {NOT_VECTOR % 'ndarray'}"),
        (np.zeros(4, np.float32), TypeError, f"argument 'sample': {NOT_VECTOR % 'ndarray'}"),
        ([0.0] * 4, TypeError, f"argument 'sample': {NOT_VECTOR % 'list'}"),
        (np.zeros(8)[::2], TypeError, "The given array is not contiguous"),
    ],
    ids=["short", "long", "empty", "2-D", "float32", "list", "strided"],
)
def test_cov_update_refusals(rng, sample, exc, msg):
    cov = vorla.OnlineCov(4)
    feed(cov, rng.standard_normal((5, 4)))
    before = cov_snapshot(cov)
    with pytest.raises(exc, match=re.escape(msg)):
        cov.update(sample)
    assert_same_cov_state(cov_snapshot(cov), before)


BAD_INDICES = [(4, 0, 4), (4, 4, 0), (4, 4, 4), (4, 9, 1), (64, 64, 0), (64, 3, 1000)]


@pytest.mark.parametrize("samples", [0, 1, 2], ids=lambda n: f"{n}-samples")
@pytest.mark.parametrize("channels, i, j", BAD_INDICES, ids=[f"c{c}-get({i},{j})" for c, i, j in BAD_INDICES])
def test_cov_get_index_checked_at_every_count(rng, samples, channels, i, j):
    cov = vorla.OnlineCov(channels)
    feed(cov, rng.standard_normal((samples, channels)))
    with pytest.raises(IndexError) as e:
        cov.get(i, j)
    assert str(e.value) == f"OnlineCov index ({i}, {j}) out of range for {channels} channels"
    assert cov.count == samples


def test_cov_get_negative_index():
    cov = vorla.OnlineCov(4)
    with pytest.raises(OverflowError):
        cov.get(-1, 0)
    with pytest.raises(OverflowError):
        cov.get(0, -1)


def test_cov_reset(rng):
    x = rng.standard_normal((40, 16))

    def run(cov, rows):
        feed(cov, rows)
        return np.concatenate([cov.mean, cov.covariance.ravel(), cov.correlation.ravel(), [cov.count]])

    check_reset_replays(lambda: vorla.OnlineCov(16), run, x)
    cov = vorla.OnlineCov(16)
    feed(cov, x)
    cov.reset()
    assert (cov.count, cov.channels) == (0, 16)
    assert repr(cov) == "OnlineCov(channels=16, count=0)"
    assert_same_cov_state(cov_snapshot(cov), cov_snapshot(vorla.OnlineCov(16)))


def test_cov_reentrant_use_is_refused(rng):
    cov = vorla.OnlineCov(4)
    feed(cov, rng.standard_normal((3, 4)))
    before = cov_snapshot(cov)

    class Sneaky:
        def __index__(self):
            cov.update(np.zeros(4))  # changing the object while get() reads it
            return 0

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        cov.get(Sneaky(), 0)
    assert_same_cov_state(cov_snapshot(cov), before)


def test_docstrings():
    assert vorla.OnlineStats.__text_signature__ == "()"
    assert vorla.OnlineCov.__text_signature__ == "(channels)"
    assert vorla.OnlineStats.update_batch.__text_signature__ == "($self, values)"
    assert vorla.OnlineCov.get.__text_signature__ == "($self, i, j)"
    assert vorla.OnlineCov.update_block.__text_signature__ == "($self, block)"
    assert "Returns 0.0 if no samples have been added." in vorla.OnlineStats.mean.__doc__
    assert "n-1" in vorla.OnlineStats.variance.__doc__
    assert "shape (channels,)" in vorla.OnlineCov.mean.__doc__
    for prop in (vorla.OnlineCov.covariance, vorla.OnlineCov.correlation):
        assert "shape (channels, channels)" in prop.__doc__
