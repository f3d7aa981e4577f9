"""The correlation functions: numpy.correlate and scipy's correlation_lags as oracles,
a longhand float32 reference for exact sums, the lag convention, normalisations,
peaks and lag/index conversion."""

import inspect

import numpy as np
import pytest
from scipy import signal

from vorla import autocorr, find_peak, index_to_lag, lag_to_index, xcorr

F32 = np.float32
NAN = float("nan")
INF = float("inf")


def f32(values):
    return np.asarray(values, dtype=F32)


def ref_sums(x, y):
    """Longhand: position k holds lag k - (N - 1), r = sum of x[n] * y[n + lag] in
    increasing n, each product rounded to float32 before it is added."""
    n, m = len(x), len(y)
    out = np.zeros(n + m - 1, F32)
    counts = np.zeros(n + m - 1, np.int64)
    for k in range(n + m - 1):
        lag = k - (n - 1)
        s = F32(0)
        for i in range(max(0, -lag), min(n, m - lag)):
            with np.errstate(invalid="ignore"):
                s = F32(s + F32(x[i] * y[i + lag]))
            counts[k] += 1
        out[k] = s
    return out, counts


def oracle(x, y):
    """scipy's full correlation of y against x in float64: lags -(N - 1) .. M - 1."""
    return signal.correlate(y.astype(np.float64), x.astype(np.float64), "full", method="direct")


# ---- worked cases ----

@pytest.mark.parametrize(
    "mode, expected",
    [("none", [6, 11, 4]), ("biased", [3, 5.5, 2]), ("unbiased", [6, 5.5, 4])],
)
def test_two_sample_example(mode, expected):
    np.testing.assert_array_equal(xcorr(f32([1, 2]), f32([3, 4]), mode), f32(expected))


def test_delay_is_a_positive_lag():
    x = f32([0, 0, 1, 2, 1, 0, 0, 0])
    y = np.roll(x, 2)  # x delayed by 2 samples
    r = xcorr(x, y)
    assert len(r) == 15
    index, value = find_peak(r)
    assert (index, value) == (9, 6.0)
    assert index_to_lag(9, 8) == 2 and lag_to_index(2, 8) == 9


@pytest.mark.parametrize("n, m", [(1, 1), (7, 7), (40, 40), (5, 9), (9, 5), (1, 33), (33, 1), (70, 3), (3, 70)],
                         ids=lambda v: str(v))
def test_sums_match_numpy_and_longhand(rng, n, m):
    x = rng.standard_normal(n).astype(F32)
    y = rng.standard_normal(m).astype(F32)
    r = xcorr(x, y)
    assert r.dtype == F32 and r.shape == (n + m - 1,)
    exact, _ = ref_sums(x, y)
    np.testing.assert_array_equal(r, exact)  # the specified order, bit for bit
    np.testing.assert_allclose(r, oracle(x, y), rtol=1e-5, atol=1e-5)


def test_long_signals_match_numpy(rng):
    # Long enough for the vector path, with lengths that are not multiples of its width.
    x = rng.standard_normal(1031).astype(F32)
    y = rng.standard_normal(517).astype(F32)
    np.testing.assert_allclose(xcorr(x, y), oracle(x, y), rtol=1e-4, atol=1e-3)
    np.testing.assert_allclose(xcorr(y, x), oracle(y, x), rtol=1e-4, atol=1e-3)


def test_long_signals_sum_in_order(rng):
    # Every lag summed in increasing n from +0: compare the long case bit for bit
    # with the longhand sums computed column-wise in numpy float32.
    n, m = 300, 211
    x = rng.standard_normal(n).astype(F32)
    y = rng.standard_normal(m).astype(F32)
    expected = np.zeros(n + m - 1, F32)
    for i in range(n):  # add the terms of every lag in increasing n, each rounded
        lags = np.arange(-(n - 1), m)
        j = i + lags
        ok = (j >= 0) & (j < m)
        terms = np.zeros(n + m - 1, F32)
        terms[ok] = x[i] * y[j[ok]]
        expected = np.where(ok, expected + terms, expected).astype(F32)
    np.testing.assert_array_equal(xcorr(x, y), expected)


def test_unequal_lengths_cover_every_overlapping_lag():
    x = f32([1, 2, 3, 4, 5])
    y = f32([1, 1])
    np.testing.assert_array_equal(xcorr(x, y), f32([5, 9, 7, 5, 3, 1]))  # lags -4 .. 1
    np.testing.assert_array_equal(xcorr(y, x), f32([1, 3, 5, 7, 9, 5]))  # lags -1 .. 4
    _, counts = ref_sums(y, x)
    assert counts.min() == 1  # every position pairs samples
    np.testing.assert_array_equal(xcorr(y, x, "unbiased"), f32([1, 3, 5, 7, 9, 5]) / counts.astype(F32))
    np.testing.assert_array_equal(xcorr(y, x, "biased"), f32([1, 3, 5, 7, 9, 5]) / F32(5))


def scipy_normalised(x, y, mode):
    """scipy's correlation in float64, normalised as each mode says."""
    r = oracle(x, y)
    n, m = len(x), len(y)
    if mode == "biased":
        return r / max(n, m)
    if mode == "unbiased":
        lags = signal.correlation_lags(m, n)  # the lag of each position of correlate(y, x)
        pairs = np.minimum(n, m - lags) - np.maximum(0, -lags)
        return r / pairs
    if mode == "coeff":
        x64, y64 = x.astype(np.float64), y.astype(np.float64)
        return r / np.sqrt(np.dot(x64, x64) * np.dot(y64, y64))
    return r


@pytest.mark.parametrize("mode", ["none", "biased", "unbiased", "coeff"])
@pytest.mark.parametrize("n, m", [(1, 4), (4, 1), (7, 3), (3, 7), (50, 1000), (1000, 50)], ids=lambda v: str(v))
def test_every_length_pair_matches_scipy(rng, n, m, mode):
    x = rng.standard_normal(n).astype(F32)
    y = rng.standard_normal(m).astype(F32)
    r = xcorr(x, y, mode)
    expected = scipy_normalised(x, y, mode)
    scale = np.abs(expected).max()
    np.testing.assert_allclose(r, expected, rtol=1e-5, atol=1e-5 * scale)
    if mode == "none":
        np.testing.assert_array_equal(r, ref_sums(x, y)[0])


def test_template_is_found_at_its_lag():
    rng = np.random.default_rng(0)
    t = rng.standard_normal(50).astype(F32)
    s = (0.1 * rng.standard_normal(1000)).astype(F32)
    s[700:750] += t
    assert index_to_lag(find_peak(xcorr(t, s))[0], len(t)) == 700
    assert index_to_lag(find_peak(xcorr(s, t))[0], len(s)) == -700


# ---- normalisations ----

def test_normalisations_against_longhand(rng):
    x = rng.standard_normal(13).astype(F32)
    y = rng.standard_normal(8).astype(F32)
    raw, counts = ref_sums(x, y)
    np.testing.assert_array_equal(xcorr(x, y, "biased"), raw / F32(13))
    unbiased = np.where(counts > 0, raw / np.maximum(counts, 1).astype(F32), F32(0)).astype(F32)
    np.testing.assert_array_equal(xcorr(x, y, "unbiased"), unbiased)
    ex = F32(0)
    for v in x:
        ex = F32(ex + F32(v * v))
    ey = F32(0)
    for v in y:
        ey = F32(ey + F32(v * v))
    d = np.sqrt(F32(ex * ey))
    np.testing.assert_array_equal(xcorr(x, y, "coeff"), raw / d)
    np.testing.assert_array_equal(xcorr(x, y, "coefficient"), raw / d)


def test_coeff_of_identical_signals_peaks_at_one(rng):
    x = rng.standard_normal(64).astype(F32)
    r = xcorr(x, x, "coeff")
    assert find_peak(r)[0] == 63
    assert r[63] == pytest.approx(1.0, abs=1e-6)


def test_coeff_with_zero_energy_divides_by_one():
    np.testing.assert_array_equal(xcorr(np.zeros(4, F32), np.zeros(3, F32), "coeff"), np.zeros(6, F32))
    tiny = f32([1e-6, 0])  # energy 1e-12: not above 1e-10
    np.testing.assert_array_equal(autocorr(tiny, "coeff"), autocorr(tiny))


def test_coeff_survives_energies_whose_product_overflows():
    # Ex = Ey = 2e20: Ex * Ey overflows float32, sqrt(Ex) * sqrt(Ey) does not.
    x = f32([1e10, 1e10])
    r = xcorr(x, x, "coeff")
    np.testing.assert_allclose(r, [0.5, 1.0, 0.5], rtol=1e-6)
    np.testing.assert_allclose(r, autocorr(x, "coeff"), rtol=1e-6)


@pytest.mark.parametrize("name", ["NONE", "Biased", "UNBIASED", "Coeff", "COEFFICIENT", "cOeFf"])
def test_names_are_case_insensitive(name):
    x, y = f32([1, 2, 3]), f32([2, 1])
    np.testing.assert_array_equal(xcorr(x, y, name), xcorr(x, y, name.lower()))
    np.testing.assert_array_equal(autocorr(x, name), autocorr(x, name.lower()))


@pytest.mark.parametrize("name", ["pearson", "", "none ", "coef", "Ｎone"])
def test_unknown_normalisation(name):
    for call in (lambda: xcorr(f32([1]), f32([1]), name), lambda: autocorr(f32([1]), normalization=name)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == f"Unknown normalization '{name}'. Use: 'none', 'biased', 'unbiased', or 'coeff'"


def test_layout_is_checked_before_the_name():
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        xcorr(np.zeros(8, F32)[::2], f32([1]), "pearson")
    with pytest.raises(TypeError, match="^argument 'normalization': 'int' object cannot be converted to 'str'$"):
        xcorr(np.zeros(8, F32)[::2], f32([1]), 3)


def test_argument_errors():
    with pytest.raises(TypeError, match=r"^argument 'y': 'ndarray' object cannot be converted to '1-D float32 array'$"):
        xcorr(f32([1]), np.zeros(2))
    with pytest.raises(TypeError, match=r"^xcorr\(\) missing 1 required positional argument: 'y'$"):
        xcorr(f32([1]))


# ---- empty inputs ----

@pytest.mark.parametrize("n, m", [(0, 0), (0, 3), (3, 0)])
@pytest.mark.parametrize("mode", ["none", "biased", "unbiased", "coeff"])
def test_empty_inputs_give_empty_results(n, m, mode):
    r = xcorr(np.zeros(n, F32), np.ones(m, F32), mode)
    assert r.dtype == F32 and r.shape == (0,)


def test_empty_autocorr():
    r = autocorr(np.zeros(0, F32))
    assert r.dtype == F32 and r.shape == (0,)
    with pytest.raises(ValueError, match="^Unknown normalization 'x'"):
        autocorr(np.zeros(0, F32), "x")


# ---- autocorr ----

@pytest.mark.parametrize("n", [1, 2, 5, 31, 32, 33, 100])
def test_autocorr_is_xcorr_with_itself_and_symmetric(rng, n):
    x = rng.standard_normal(n).astype(F32)
    for mode in ("none", "biased", "unbiased"):
        r = autocorr(x, mode)
        assert r.shape == (2 * n - 1,)
        np.testing.assert_array_equal(r, r[::-1])
        np.testing.assert_array_equal(r[n - 1:], xcorr(x, x, mode)[n - 1:])
    r = autocorr(x, "coeff")
    assert r[n - 1] == 1.0
    np.testing.assert_array_equal(r, r[::-1])
    np.testing.assert_allclose(r, xcorr(x, x, "coeff"), rtol=1e-6, atol=1e-7)


def test_non_finite_samples_flow_into_their_own_sums_only():
    x = f32([1, INF, 1, 1])
    y = f32([1, 0, 0])
    r = xcorr(x, y)  # inf * 0 = NaN only where x[1] is paired with a zero of y
    exact, _ = ref_sums(x, y)
    np.testing.assert_array_equal(r, exact)
    assert np.isnan(r).any() and np.isfinite(r).any()


# ---- find_peak ----

@pytest.mark.parametrize(
    "values, expected",
    [
        ([1, 3, 3, 2], (1, 3.0)),
        ([NAN, 2, NAN, 5], (3, 5.0)),
        ([NAN, NAN], (0, -INF)),
        ([-INF, -INF], (0, -INF)),
        ([-5], (0, -5.0)),
        ([-0.0, 0.0], (0, 0.0)),
        ([INF, 1], (0, INF)),
    ],
)
def test_find_peak(values, expected):
    index, value = find_peak(f32(values))
    assert (index, value) == expected
    assert type(index) is int and type(value) is float


def test_find_peak_of_empty_array():
    with pytest.raises(ValueError, match="^Correlation array is empty$"):
        find_peak(np.zeros(0, F32))


# ---- lags and indices ----

@pytest.mark.parametrize("m", [1, 2, 8, 1000])
def test_lag_index_round_trip(m):
    assert lag_to_index(-(m - 1), m) == 0
    assert index_to_lag(0, m) == -(m - 1)
    lags = signal.correlation_lags(5, m)  # the lags of a full correlation of 5 samples with m
    assert [index_to_lag(k, m) for k in range(len(lags))] == list(lags)
    assert [lag_to_index(int(lag), m) for lag in lags] == list(range(len(lags)))


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: lag_to_index(-10, 3), -8),              # below -(m - 1): negative position
        (lambda: index_to_lag(2**32 + 5, 3), 3),          # low 32 bits of the index
        (lambda: index_to_lag(0, 2**32 + 3), -2),         # low 32 bits of m
        (lambda: index_to_lag(2**31 + 1, 1), -(2**31) + 1),  # wraps in 32 bits
        (lambda: lag_to_index(2**31 - 1, 2), -(2**31)),
        (lambda: lag_to_index(0, 0), -1),
    ],
    ids=["negative-position", "index-low-bits", "m-low-bits", "lag-wraps", "index-wraps", "m-zero"],
)
def test_thirty_two_bit_arithmetic(call, expected):
    assert call() == expected


def test_lag_range():
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        lag_to_index(2**31, 4)
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        lag_to_index(-(2**31) - 1, 4)
    with pytest.raises(OverflowError):
        index_to_lag(-1, 4)
    with pytest.raises(TypeError, match="^argument 'lag': "):
        lag_to_index(1.5, 4)


# ---- module functions as Python objects ----

@pytest.mark.parametrize(
    "fn, signature",
    [
        (xcorr, "(x, y, normalization='none')"),
        (autocorr, "(x, normalization='none')"),
        (find_peak, "(correlation)"),
        (index_to_lag, "(index, m)"),
        (lag_to_index, "(lag, m)"),
    ],
)
def test_signatures(fn, signature):
    assert str(inspect.signature(fn)) == signature
    assert fn.__module__ == "vorla"
    assert fn.__doc__.strip()


def test_keywords():
    x, y = f32([1, 2]), f32([3, 4])
    np.testing.assert_array_equal(xcorr(y=y, x=x, normalization="biased"), f32([3, 5.5, 2]))
    assert index_to_lag(m=8, index=9) == 2


def test_misaligned_buffers_are_read_correctly(rng):
    def misaligned(a):
        return np.frombuffer(b"\0" + a.tobytes(), F32, offset=1)

    x = rng.standard_normal(37).astype(F32)
    y = rng.standard_normal(20).astype(F32)
    np.testing.assert_array_equal(xcorr(misaligned(x), misaligned(y), "coeff"), xcorr(x, y, "coeff"))
    np.testing.assert_array_equal(autocorr(misaligned(x)), autocorr(x))
    assert find_peak(misaligned(x)) == find_peak(x)
