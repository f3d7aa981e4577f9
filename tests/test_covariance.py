"""AdaptiveCsp and TangentSpace against scipy's generalized eigh and pyriemann's
tangent-space maps, at unit scale and at the volts² scale of real EEG covariances."""

import math

import numpy as np
import pytest
import scipy.linalg

import vorla
from layouts import VIEW_IDS, VIEWS
from streaming import split


@pytest.fixture
def pyriemann_tangent():
    return pytest.importorskip("pyriemann.geometry.tangentspace")


CSP_PAIRS = [(4, 2), (4, 4), (8, 2), (8, 4), (8, 6), (16, 2), (16, 4), (16, 6), (32, 2), (32, 4), (32, 6),
             (64, 2), (64, 4), (64, 6)]


def trials(rng, channels, rows, loud, unit=1.0):
    """Correlated noise with one loud channel per class."""
    mix = np.eye(channels) + 0.3 * rng.standard_normal((channels, channels))
    a = rng.standard_normal((rows, channels)) @ mix
    b = rng.standard_normal((rows, channels)) @ mix
    a[:, loud[0]] *= 4.0
    b[:, loud[1]] *= 4.0
    return a * unit, b * unit


def trained(channels, filters, a, b, **kw):
    csp = vorla.AdaptiveCsp(channels, filters, **kw)
    csp.update_class1(a)
    csp.update_class2(b)
    csp.recompute_filters()
    return csp


def scipy_csp(a, b, filters, regularization=1e-6):
    """Filters from scipy's generalized eigh with the scale-relative ridge."""
    s1, s2 = np.cov(a.T), np.cov(b.T)
    total = s1 + s2
    trace = np.trace(total)
    scale = trace / total.shape[0] if trace != 0 else 1.0
    values, vectors = scipy.linalg.eigh(s1, total + regularization * scale * np.eye(total.shape[0]))
    vectors = vectors[:, ::-1] / np.linalg.norm(vectors, axis=0)[::-1]  # descending, unit length
    h = filters // 2
    columns = list(range(h)) + list(range(total.shape[0] - h, total.shape[0]))
    return values[::-1], vectors[:, columns].T


def assert_same_up_to_sign(ours, want, atol):
    signs = np.sign(np.sum(ours * want, axis=1))
    np.testing.assert_allclose(ours * signs[:, None], want, atol=atol)


# ---------------------------------------------------------------- AdaptiveCsp construction


@pytest.mark.parametrize("channels, filters", CSP_PAIRS, ids=lambda v: str(v))
def test_csp_supported_pairs(channels, filters):
    csp = vorla.AdaptiveCsp(channels, filters)
    assert (csp.channels, csp.num_filters) == (channels, filters)
    assert repr(csp) == f"AdaptiveCsp(channels={channels}, filters={filters}, is_ready=false)"


GENERAL_CSP_PAIRS = [(2, 2), (3, 2), (5, 2), (5, 4), (19, 6), (22, 6), (62, 4), (72, 6), (128, 2), (128, 6)]


@pytest.mark.parametrize("channels, filters", GENERAL_CSP_PAIRS, ids=lambda v: str(v))
def test_csp_general_counts_are_accepted(channels, filters):
    csp = vorla.AdaptiveCsp(channels, filters)
    assert (csp.channels, csp.num_filters) == (channels, filters)
    assert repr(csp) == f"AdaptiveCsp(channels={channels}, filters={filters}, is_ready=false)"


@pytest.mark.parametrize(
    "channels, filters, msg",
    [
        (0, 0, "channels must be between 2 and 128 for AdaptiveCsp, got 0"),
        (1, 2, "channels must be between 2 and 128 for AdaptiveCsp, got 1"),
        (129, 2, "channels must be between 2 and 128 for AdaptiveCsp, got 129"),
        (2**40, 2, f"channels must be between 2 and 128 for AdaptiveCsp, got {2**40}"),
        (4, 6, "filters must be 2, 4, or 6 and at most channels, got 6"),
        (3, 4, "filters must be 2, 4, or 6 and at most channels, got 4"),
        (8, 3, "filters must be 2, 4, or 6 and at most channels, got 3"),
        (8, 8, "filters must be 2, 4, or 6 and at most channels, got 8"),
        (22, 0, "filters must be 2, 4, or 6 and at most channels, got 0"),
    ],
    ids=str,
)
def test_csp_unsupported_pairs(channels, filters, msg):
    with pytest.raises(ValueError) as e:
        vorla.AdaptiveCsp(channels, filters)
    assert str(e.value) == msg


def conditioned_classes(rng, channels, condition, unit):
    """Two classes whose covariances have about the given condition number and differ
    by a factor between 1/4 and 4 along each principal direction."""
    q, _ = np.linalg.qr(rng.standard_normal((channels, channels)))
    spread = np.sqrt(np.geomspace(1.0, 1.0 / condition, channels))
    rows = 4 * channels + 50
    a = (rng.standard_normal((rows, channels)) * spread) @ q.T * np.sqrt(unit)
    b = (rng.standard_normal((rows, channels)) * spread * rng.uniform(0.25, 4.0, channels)) @ q.T * np.sqrt(unit)
    return a, b


@pytest.mark.parametrize("unit", [1e-10, 100.0], ids=["volts2", "uV2"])
@pytest.mark.parametrize("condition", [10.0, 1e3, 1e6], ids=lambda c: f"cond{c:g}")
@pytest.mark.parametrize("channels", [3, 19, 22, 62, 72, 128], ids=lambda c: f"c{c}")
def test_csp_general_counts_are_generalized_eigenvectors(rng, channels, condition, unit):
    a, b = conditioned_classes(rng, channels, condition, unit)
    filters = 2 if channels < 6 else 6
    csp = trained(channels, filters, a, b, min_samples=10)
    s1, s2 = np.cov(a.T), np.cov(b.T)
    total = s1 + s2
    metric = total + 1e-6 * (np.trace(total) / channels) * np.eye(channels)  # the scale-relative ridge
    values = scipy.linalg.eigh(s1, metric, eigvals_only=True)[::-1]
    h = filters // 2
    want = np.r_[values[:h], values[channels - h:]]
    w = csp.filters()
    assert w.shape == (filters, channels)
    np.testing.assert_allclose(np.linalg.norm(w, axis=1), 1.0, rtol=1e-13)
    for k in range(filters):
        lam = (w[k] @ s1 @ w[k]) / (w[k] @ metric @ w[k])
        residual = np.linalg.norm(s1 @ w[k] - lam * metric @ w[k])
        assert residual <= 1e-8 * np.linalg.norm(s1 @ w[k]), k
        assert abs(lam - want[k]) <= 1e-9 * abs(want[k]), k
    block = a[:7]
    np.testing.assert_allclose(csp.apply_block(block), block @ w.T, rtol=1e-12, atol=1e-12 * np.abs(block @ w.T).max())


def test_csp_argument_conversion():
    with pytest.raises(OverflowError):
        vorla.AdaptiveCsp(8, 2, -1)
    with pytest.raises(TypeError, match="argument 'min_samples'"):
        vorla.AdaptiveCsp(8, 2, 1.5)
    csp = vorla.AdaptiveCsp(channels=8, filters=2, min_samples=0, regularization=1)
    assert csp.is_ready is False


def test_csp_fresh_object():
    csp = vorla.AdaptiveCsp(8, 4)
    assert csp.is_ready is False
    assert (csp.class1_count, csp.class2_count) == (0, 0)
    assert csp.filters() is None
    with pytest.raises(ValueError) as e:
        csp.apply(np.zeros(8))
    assert str(e.value) == "CSP apply failed: FiltersNotReady"
    with pytest.raises(ValueError) as e:
        csp.apply_block(np.zeros((2, 8)))
    assert str(e.value) == "CSP apply failed: FiltersNotReady"
    empty = csp.apply_block(np.zeros((0, 8)))
    assert empty.shape == (0, 4) and empty.dtype == np.float64


# ---------------------------------------------------------------- AdaptiveCsp training


def test_csp_insufficient_data(rng):
    a, b = trials(rng, 8, 500, (0, 1))
    csp = vorla.AdaptiveCsp(8, 4)
    csp.update_class1(a[:99])
    csp.update_class2(b)
    assert (csp.class1_count, csp.class2_count) == (99, 500)
    with pytest.raises(ValueError) as e:
        csp.recompute_filters()
    assert str(e.value) == "Failed to compute CSP filters: InsufficientData"
    assert csp.is_ready is False
    csp.update_class1(a[99:100])
    csp.recompute_filters()
    assert csp.is_ready is True
    assert repr(csp) == "AdaptiveCsp(channels=8, filters=4, is_ready=true)"


def test_csp_without_data():
    # Both covariances zero: with a ridge the whitened matrix is zero and converges at once.
    csp = vorla.AdaptiveCsp(4, 2, min_samples=0, regularization=1e-3)
    csp.recompute_filters()
    assert csp.is_ready
    np.testing.assert_allclose(np.linalg.norm(csp.filters(), axis=1), 1.0)
    bare = vorla.AdaptiveCsp(4, 2, min_samples=0, regularization=0.0)
    with pytest.raises(ValueError) as e:
        bare.recompute_filters()
    assert str(e.value) == "Failed to compute CSP filters: EigenDecompositionFailed"
    assert not bare.is_ready


@pytest.mark.parametrize("unit", [1.0, 1e-5], ids=["unit", "volts"])
@pytest.mark.parametrize("channels, filters", [(4, 2), (8, 6), (16, 4), (32, 6), (64, 6)], ids=str)
def test_csp_matches_scipy_generalized_eigh(rng, channels, filters, unit):
    a, b = trials(rng, channels, max(20 * channels, 200), (1, channels - 2), unit)
    csp = trained(channels, filters, a, b)
    values, want = scipy_csp(a, b, filters)
    # Eigenvectors are defined up to sign; near-equal eigenvalues would make
    # them ill-defined, and this data keeps them apart.
    gaps = np.abs(np.diff(values))
    assert gaps.min() > 1e-6
    assert_same_up_to_sign(csp.filters(), want, atol=1e-6)
    # The first filter passes most of class 1's variance relative to class 2's, the last least.
    first, last = csp.filters()[0], csp.filters()[-1]
    assert np.var(a @ first) > np.var(b @ first)
    assert np.var(a @ last) < np.var(b @ last)


def test_csp_regularization_is_relative_to_scale(rng):
    a, b = trials(rng, 8, 400, (3, 6))
    unit = trained(8, 4, a, b).filters()
    volts = trained(8, 4, a * 1e-5, b * 1e-5).filters()
    assert_same_up_to_sign(volts, unit, atol=1e-9)


def test_csp_all_filters_for_four_channels(rng):
    a, b = trials(rng, 4, 300, (0, 3))
    csp = trained(4, 4, a, b)
    _, want = scipy_csp(a, b, 4)
    assert_same_up_to_sign(csp.filters(), want, atol=1e-8)


def test_csp_eight_channel_noise_converges(rng):
    # Independent noise needs ~90 Jacobi rotations at 8 channels: well within 30 sweeps.
    a = rng.standard_normal((300, 8))
    b = rng.standard_normal((300, 8))
    csp = trained(8, 2, a, b)
    assert_same_up_to_sign(csp.filters(), scipy_csp(a, b, 2)[1], atol=1e-6)


def test_csp_apply_is_the_filter_product(rng):
    a, b = trials(rng, 16, 400, (2, 9))
    csp = trained(16, 6, a, b)
    w = csp.filters()
    block = rng.standard_normal((7, 16))
    out = csp.apply_block(block)
    assert out.shape == (7, 6) and out.dtype == np.float64
    for r in range(7):
        row = csp.apply(block[r])
        np.testing.assert_array_equal(out[r], row)
        np.testing.assert_allclose(row, w @ block[r], rtol=1e-13, atol=1e-13)
        # Accumulated in channel order from zero.
        for k in range(6):
            acc = 0.0
            for c in range(16):
                acc = acc + w[k, c] * block[r, c]
            assert row[k] == acc


def test_csp_trials_in_pieces_match_one_trial(rng):
    a, b = trials(rng, 8, 300, (1, 4))
    whole = trained(8, 6, a, b).filters()
    csp = vorla.AdaptiveCsp(8, 6)
    for piece in split(a, [0, 13, 13, 150]):
        csp.update_class1(np.ascontiguousarray(piece))
    for piece in split(b, [77]):
        csp.update_class2(np.ascontiguousarray(piece))
    assert (csp.class1_count, csp.class2_count) == (300, 300)
    csp.recompute_filters()
    np.testing.assert_array_equal(csp.filters(), whole)


def test_csp_reset_and_retrain(rng):
    a, b = trials(rng, 8, 300, (1, 4))
    csp = trained(8, 4, a, b)
    first = csp.filters()
    csp.reset()
    assert (csp.class1_count, csp.class2_count, csp.is_ready, csp.filters()) == (0, 0, False, None)
    assert (csp.channels, csp.num_filters) == (8, 4)
    with pytest.raises(ValueError, match="FiltersNotReady"):
        csp.apply(a[0])
    csp.update_class1(a)
    csp.update_class2(b)
    csp.recompute_filters()
    np.testing.assert_array_equal(csp.filters(), first)


def test_csp_failed_recompute_keeps_filters(rng):
    a, b = trials(rng, 8, 300, (1, 4))
    csp = trained(8, 4, a, b)
    before = csp.filters()
    bad = a[:1].copy()
    bad[0, 3] = np.nan
    csp.update_class1(bad)
    with pytest.raises(ValueError) as e:
        csp.recompute_filters()
    assert str(e.value) == "Failed to compute CSP filters: EigenDecompositionFailed"
    assert csp.is_ready
    np.testing.assert_array_equal(csp.filters(), before)


@pytest.mark.parametrize("regularization", [math.inf, -math.inf, math.nan, -1.0], ids=str)
def test_csp_unusable_regularization_fails(rng, regularization):
    a, b = trials(rng, 4, 200, (0, 1))
    csp = vorla.AdaptiveCsp(4, 2, regularization=regularization)
    csp.update_class1(a)
    csp.update_class2(b)
    with pytest.raises(ValueError) as e:
        csp.recompute_filters()
    assert str(e.value) == "Failed to compute CSP filters: EigenDecompositionFailed"
    assert not csp.is_ready


def test_csp_empty_trial_changes_nothing(rng):
    csp = vorla.AdaptiveCsp(4, 2)
    csp.update_class1(np.zeros((0, 4)))
    assert csp.class1_count == 0


# ---------------------------------------------------------------- AdaptiveCsp array checks


@pytest.mark.parametrize("method", ["update_class1", "update_class2"])
def test_csp_trial_checks(rng, method):
    csp = vorla.AdaptiveCsp(4, 2)
    update = getattr(csp, method)
    with pytest.raises(ValueError) as e:
        update(np.zeros((10, 3)))
    assert str(e.value) == "Trial has 3 channels, expected 4"
    # The channel count is checked before the layout.
    with pytest.raises(ValueError) as e:
        update(np.zeros((3, 10)).T)
    assert str(e.value) == "Trial has 3 channels, expected 4"
    fortran = np.asfortranarray(rng.standard_normal((10, 4)))
    with pytest.raises(TypeError) as e:
        update(fortran)
    assert str(e.value) == "The given array is not contiguous"
    update(np.ascontiguousarray(fortran))
    with pytest.raises(TypeError, match="argument 'trial'"):
        update(np.zeros((10, 4), np.float32))
    with pytest.raises(TypeError, match="argument 'trial'"):
        update(np.zeros(4))


def test_csp_sample_and_block_checks(rng):
    a, b = trials(rng, 4, 200, (0, 1))
    csp = trained(4, 2, a, b)
    with pytest.raises(ValueError) as e:
        csp.apply(np.zeros(5))
    assert str(e.value) == "Sample has 5 elements, expected 4"
    # Layout before length for a single sample.
    with pytest.raises(TypeError) as e:
        csp.apply(np.zeros(10)[::2])
    assert str(e.value) == "The given array is not contiguous"
    with pytest.raises(ValueError) as e:
        csp.apply_block(np.zeros((2, 5)))
    assert str(e.value) == "Block has 5 channels, expected 4"
    with pytest.raises(ValueError) as e:
        csp.apply_block(np.zeros((2, 5)).T)
    assert str(e.value) == "Block has 2 channels, expected 4"
    with pytest.raises(TypeError) as e:
        csp.apply_block(np.asfortranarray(a[:6]))
    assert str(e.value) == "The given array is not contiguous"
    # Unaligned but contiguous input is read correctly.
    raw = np.zeros(4 * 8 + 1, np.uint8)
    unaligned = np.frombuffer(raw.data, dtype=np.float64, count=4, offset=1)
    assert not unaligned.flags.aligned
    np.testing.assert_array_equal(csp.apply(unaligned), csp.apply(np.zeros(4)))


# ---------------------------------------------------------------- TangentSpace


def spd(rng, channels, unit=1.0, rows=None):
    x = rng.standard_normal((rows or 5 * channels, channels))
    return np.cov(x.T) * unit


def upper(m):
    return m[np.triu_indices(m.shape[0])]


@pytest.mark.parametrize("channels", [2, 3, 4, 5, 8, 16, 19, 22, 32, 64, 128])
def test_tangent_construction(channels):
    ts = vorla.TangentSpace(channels)
    length = channels * (channels + 1) // 2
    assert (ts.channels, ts.vector_length) == (channels, length)
    assert repr(ts) == f"TangentSpace(channels={channels}, vector_length={length})"


@pytest.mark.parametrize("channels", [0, 1, 129, 2**20])
def test_tangent_unsupported_channels(channels):
    with pytest.raises(ValueError) as e:
        vorla.TangentSpace(channels)
    assert str(e.value) == f"channels must be between 2 and 128 for TangentSpace, got {channels}"


def test_tangent_before_fit(rng):
    ts = vorla.TangentSpace(4)
    with pytest.raises(ValueError) as e:
        ts.transform(np.eye(4))
    assert str(e.value) == "LinalgError: NumericalInstability"
    with pytest.raises(ValueError) as e:
        ts.inverse_transform(np.zeros(10))
    assert str(e.value) == "LinalgError: NumericalInstability"


def test_tangent_identity_and_scaled_identity():
    ts = vorla.TangentSpace(4)
    ts.fit(np.eye(4))
    np.testing.assert_array_equal(ts.transform(np.eye(4)), np.zeros(10))
    np.testing.assert_array_equal(ts.inverse_transform(np.zeros(10)), np.eye(4))
    ts.fit(2 * np.eye(4))
    np.testing.assert_allclose(ts.transform(2 * np.eye(4)), np.zeros(10), atol=1e-15)
    v = ts.transform(2 * math.e * np.eye(4))
    np.testing.assert_allclose(v, [2, 0, 0, 0, 2, 0, 0, 2, 0, 2], atol=1e-14)


def test_tangent_vector_layout_is_unscaled_upper_triangle(rng):
    ts = vorla.TangentSpace(4)
    ts.fit(np.eye(4))
    s = rng.standard_normal((4, 4)) * 0.1
    s = s + s.T
    v = ts.transform(scipy.linalg.expm(s))
    np.testing.assert_allclose(v, [s[0, 0], s[0, 1], s[0, 2], s[0, 3], s[1, 1], s[1, 2], s[1, 3], s[2, 2],
                                   s[2, 3], s[3, 3]], atol=1e-13)


@pytest.mark.parametrize("unit", [1.0, 1e-10], ids=["unit", "volts2"])
@pytest.mark.parametrize("channels", [4, 8, 16, 32])
def test_tangent_matches_pyriemann(rng, pyriemann_tangent, channels, unit):
    ref, x = spd(rng, channels, unit), spd(rng, channels, unit)
    ts = vorla.TangentSpace(channels)
    ts.fit(ref)
    want = upper(pyriemann_tangent.log_map_riemann(x, ref, C12=True))
    scale = np.abs(want).max()
    np.testing.assert_allclose(ts.transform(x), want, rtol=0, atol=1e-9 * scale)
    # The same formula with scipy's matrix functions.
    isq = np.real(scipy.linalg.inv(scipy.linalg.sqrtm(ref)))
    sq = np.real(scipy.linalg.sqrtm(ref))
    by_scipy = sq @ np.real(scipy.linalg.logm(isq @ x @ isq)) @ sq
    np.testing.assert_allclose(ts.transform(x), upper(by_scipy), rtol=0, atol=1e-8 * scale)


@pytest.mark.parametrize("unit", [1.0, 1e-10], ids=["unit", "volts2"])
@pytest.mark.parametrize("channels", [4, 8, 16, 32])
def test_tangent_inverse_round_trip(rng, pyriemann_tangent, channels, unit):
    ref, x = spd(rng, channels, unit), spd(rng, channels, unit)
    ts = vorla.TangentSpace(channels)
    ts.fit(ref)
    v = ts.transform(x)
    back = ts.inverse_transform(v)
    assert back.shape == (channels, channels) and back.dtype == np.float64
    np.testing.assert_allclose(back, x, rtol=0, atol=1e-8 * np.abs(x).max())
    s = np.zeros((channels, channels))
    s[np.triu_indices(channels)] = v
    s = s + np.triu(s, 1).T
    want = pyriemann_tangent.exp_map_riemann(s, ref, Cm12=True)
    np.testing.assert_allclose(back, want, rtol=0, atol=1e-9 * np.abs(want).max())


def test_tangent_failed_fit_keeps_reference(rng):
    ts = vorla.TangentSpace(4)
    ref, x = spd(rng, 4), spd(rng, 4)
    ts.fit(ref)
    before = ts.transform(x)
    singular = ref.copy()
    singular[3, :] = singular[:, 3] = 0.0
    negative = -np.eye(4)
    for bad, kind in [(singular, "NotPositiveDefinite"), (negative, "NotPositiveDefinite"),
                      (np.full((4, 4), np.nan), "ConvergenceFailed"), (np.diag([1, 1, np.inf, 1.0]),
                                                                       "ConvergenceFailed")]:
        with pytest.raises(ValueError) as e:
            ts.fit(bad)
        assert str(e.value) == f"LinalgError: {kind}"
    np.testing.assert_array_equal(ts.transform(x), before)


def test_tangent_transform_refuses_non_spd(rng):
    ts = vorla.TangentSpace(4)
    ts.fit(spd(rng, 4))
    with pytest.raises(ValueError) as e:
        ts.transform(np.diag([1.0, 2.0, -1.0, 1.0]))
    assert str(e.value) == "LinalgError: NotPositiveDefinite"


def test_tangent_shape_and_layout_checks(rng):
    ts = vorla.TangentSpace(4)
    ref = spd(rng, 4)
    for method in (ts.fit, ts.transform):
        with pytest.raises(ValueError) as e:
            method(np.zeros((4, 3)))
        assert str(e.value) == "Expected (4, 4) matrix, got (4, 3)"
        with pytest.raises(ValueError) as e:
            method(np.zeros((3, 3)))
        assert str(e.value) == "Expected (4, 4) matrix, got (3, 3)"
        # Shape before layout.
        with pytest.raises(ValueError) as e:
            method(np.zeros((3, 4)).T)
        assert str(e.value) == "Expected (4, 4) matrix, got (4, 3)"
        with pytest.raises(TypeError) as e:
            method(np.asfortranarray(ref + np.triu(np.ones((4, 4)), 1) * 0.01))
        assert str(e.value) == "The given array is not contiguous"
        with pytest.raises(TypeError, match="argument"):
            method(ref.astype(np.float32))
    ts.fit(ref)
    with pytest.raises(ValueError) as e:
        ts.inverse_transform(np.zeros(9))
    assert str(e.value) == "Expected vector of length 10, got 9"
    # Layout before length for the vector.
    with pytest.raises(TypeError) as e:
        ts.inverse_transform(np.zeros(18)[::2])
    assert str(e.value) == "The given array is not contiguous"
    for channels, length in [(8, 36), (16, 136), (32, 528)]:
        big = vorla.TangentSpace(channels)
        big.fit(np.eye(channels))
        with pytest.raises(ValueError) as e:
            big.inverse_transform(np.zeros(3))
        assert str(e.value) == f"Expected vector of length {length}, got 3"


def test_tangent_inputs_are_not_modified(rng):
    ts = vorla.TangentSpace(8)
    ref, x = spd(rng, 8), spd(rng, 8)
    ref.setflags(write=False)
    x.setflags(write=False)
    ts.fit(ref)
    v = ts.transform(x)
    v.setflags(write=False)
    ts.inverse_transform(v)
    assert ts.transform(x) is not v


def test_tangent_transform_is_repeatable(rng):
    ts = vorla.TangentSpace(16)
    ts.fit(spd(rng, 16))
    x, y = spd(rng, 16), spd(rng, 16)
    first = ts.transform(x)
    ts.transform(y)
    ts.inverse_transform(first)
    np.testing.assert_array_equal(ts.transform(x), first)


# ---------------------------------------------------------------- covariance (one epoch)

ESTIMATORS = ["scm", "lwf", "oas"]


def conditioned_epoch(rng, samples, channels, condition, unit):
    q, _ = np.linalg.qr(rng.standard_normal((channels, channels)))
    spread = np.sqrt(np.geomspace(1.0, 1.0 / condition, channels))
    return (rng.standard_normal((samples, channels)) * spread) @ q.T * np.sqrt(unit) + 2.0 * np.sqrt(unit)


def pyriemann_covariance(epoch, estimator):
    covariances = pytest.importorskip("pyriemann.geometry.covariance").covariances
    return covariances(np.ascontiguousarray(epoch.T)[None], estimator=estimator)[0]


@pytest.mark.parametrize("estimator", ESTIMATORS)
@pytest.mark.parametrize("unit", [1e-10, 100.0], ids=["volts2", "uV2"])
@pytest.mark.parametrize("condition", [10.0, 1e3, 1e6], ids=lambda c: f"cond{c:g}")
@pytest.mark.parametrize("channels, samples", [(2, 2), (3, 750), (16, 750), (19, 40), (22, 750), (62, 100),
                                               (64, 750), (72, 300), (128, 129), (256, 300)], ids=str)
def test_covariance_matches_pyriemann(rng, channels, samples, condition, unit, estimator):
    epoch = conditioned_epoch(rng, samples, channels, condition, unit)
    want = pyriemann_covariance(epoch, estimator)
    got = vorla.covariance(epoch, estimator)
    assert got.shape == (channels, channels) and got.dtype == np.float64 and got.flags.c_contiguous
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12 * np.max(np.abs(want)))
    assert np.array_equal(got, got.T)



@pytest.mark.parametrize("view", VIEWS, ids=VIEW_IDS)
@pytest.mark.parametrize("estimator", ESTIMATORS)
def test_covariance_any_layout(rng, estimator, view):
    epoch = view(rng.standard_normal((90, 2 * 11)), 11)
    assert_exact = np.testing.assert_array_equal
    assert_exact(vorla.covariance(epoch, estimator), vorla.covariance(np.ascontiguousarray(epoch), estimator))


def test_covariance_default_and_keywords(rng):
    epoch = rng.standard_normal((50, 4))
    np.testing.assert_array_equal(vorla.covariance(epoch), vorla.covariance(epoch, "scm"))
    np.testing.assert_array_equal(vorla.covariance(epoch=epoch, estimator="oas"), vorla.covariance(epoch, "oas"))
    assert vorla.covariance.__text_signature__ == '(epoch, estimator="scm")'


def test_covariance_degenerate_epochs():
    # A flat epoch has no spread: every estimate is zero (Ledoit-Wolf shrinks by 0, OAS by 1).
    flat = np.full((10, 3), 2.5)
    for estimator in ESTIMATORS:
        np.testing.assert_array_equal(vorla.covariance(flat, estimator), np.zeros((3, 3)))
    # A NaN poisons its estimate rather than vanishing.
    x = np.ones((10, 3))
    x[4, 1] = np.nan
    assert np.isnan(vorla.covariance(x)[1, 1])


@pytest.mark.parametrize(
    "args, exc, msg",
    [
        ((np.zeros((10, 1)),), ValueError, "channels must be between 2 and 256 for covariance, got 1"),
        ((np.zeros((10, 257)),), ValueError, "channels must be between 2 and 256 for covariance, got 257"),
        ((np.zeros((1, 4)),), ValueError, "covariance needs at least 2 samples, got 1"),
        ((np.zeros((0, 4)),), ValueError, "covariance needs at least 2 samples, got 0"),
        ((np.zeros((10, 4)), "cov"), ValueError, "Unknown estimator 'cov'. Use: 'scm', 'lwf', or 'oas'"),
        ((np.zeros((10, 4)), "LWF"), ValueError, "Unknown estimator 'LWF'. Use: 'scm', 'lwf', or 'oas'"),
        ((np.zeros((10, 4)), None), TypeError, None),
        ((np.zeros(4),), TypeError, "argument 'epoch': 'ndarray' object cannot be converted to '2-D float64 array'"),
        ((np.zeros((10, 4), np.float32),), TypeError,
         "argument 'epoch': 'ndarray' object cannot be converted to '2-D float64 array'"),
    ],
    ids=["one-channel", "257-channels", "one-sample", "no-samples", "unknown", "upper-case", "none", "1-D",
         "float32"],
)
def test_covariance_refusals(args, exc, msg):
    with pytest.raises(exc) as e:
        vorla.covariance(*args)
    if msg is not None:
        assert str(e.value) == msg
