"""TangentSpace at every channel count, its batch calls, and riemannian_mean."""

import numpy as np
import pytest

import vorla

GENERAL = [3, 19, 22, 62, 72, 128]
FIXED = [4, 8, 16, 32]


def spd(rng, c, cond, unit=1.0):
    """A random SPD matrix with eigenvalues log-spaced from unit to unit * cond."""
    q, _ = np.linalg.qr(rng.standard_normal((c, c)))
    m = (q * np.logspace(0, np.log10(cond), c)) @ q.T
    return unit * (m + m.T) / 2


def near(rng, p, spread):
    """An SPD matrix near p: P^1/2 exp(S) P^1/2 with a random symmetric S of size ~spread."""
    w, v = np.linalg.eigh(p)
    half = (v * np.sqrt(w)) @ v.T
    s = rng.standard_normal(p.shape) * spread
    ws, vs = np.linalg.eigh((s + s.T) / 2)
    m = half @ ((vs * np.exp(ws)) @ vs.T) @ half
    return (m + m.T) / 2


def reference_log_map(p, x):
    w, v = np.linalg.eigh(p)
    half, inv_half = (v * np.sqrt(w)) @ v.T, (v / np.sqrt(w)) @ v.T
    m = inv_half @ x @ inv_half
    wm, vm = np.linalg.eigh((m + m.T) / 2)
    s = half @ ((vm * np.log(wm)) @ vm.T) @ half
    return s[np.triu_indices(len(p))]


def pairs(rng, c, cond, unit):
    """(reference, matrix) pairs whose log map is well posed at this conditioning: an
    independent pair, and a matrix near the reference (as trial covariances are near their mean)."""
    p = spd(rng, c, cond, unit)
    yield p, spd(rng, c, min(cond, 1e3), unit)
    yield p, near(rng, p, 0.3)


@pytest.mark.parametrize("unit", [1.0, 1e-10], ids=["unit", "volts2"])
@pytest.mark.parametrize("cond", [10.0, 1e3, 1e6])
@pytest.mark.parametrize("channels", FIXED + GENERAL)
def test_transform_matches_float64_reference(rng, channels, cond, unit):
    for p, x in pairs(rng, channels, cond, unit):
        ts = vorla.TangentSpace(channels)
        ts.fit(p)
        want = reference_log_map(p, x)
        scale = np.abs(want).max()
        got = ts.transform(x)
        np.testing.assert_allclose(got, want, rtol=1e-7, atol=1e-8 * scale)
        back = ts.inverse_transform(got)
        np.testing.assert_allclose(back, x, rtol=1e-7, atol=1e-8 * np.abs(x).max())
        np.testing.assert_array_equal(back, back.T)


@pytest.mark.parametrize("channels", [2, 3, 22, 128])
def test_general_counts_refuse_as_the_fixed_ones(rng, channels):
    ts = vorla.TangentSpace(channels)
    with pytest.raises(ValueError, match="^LinalgError: NumericalInstability$"):
        ts.transform(np.eye(channels))
    for bad, kind in [(-np.eye(channels), "NotPositiveDefinite"),
                      (np.full((channels, channels), np.nan), "ConvergenceFailed")]:
        with pytest.raises(ValueError) as e:
            ts.fit(bad)
        assert str(e.value) == f"LinalgError: {kind}"
    ts.fit(np.eye(channels))
    np.testing.assert_array_equal(ts.transform(np.eye(channels)), np.zeros(channels * (channels + 1) // 2))
    with pytest.raises(ValueError) as e:
        ts.transform(np.diag(np.r_[-1.0, np.ones(channels - 1)]))
    assert str(e.value) == "LinalgError: NotPositiveDefinite"
    with pytest.raises(ValueError) as e:
        ts.transform(np.zeros((channels, channels + 1)))
    assert str(e.value) == f"Expected ({channels}, {channels}) matrix, got ({channels}, {channels + 1})"


@pytest.mark.parametrize("channels", [3, 8, 22])
def test_batch_calls_equal_single_calls_bit_for_bit(rng, channels):
    ts = vorla.TangentSpace(channels)
    ts.fit(spd(rng, channels, 100.0))
    stack = np.stack([spd(rng, channels, 1e3) for _ in range(5)])
    vs = ts.transform_many(stack)
    assert vs.shape == (5, channels * (channels + 1) // 2) and vs.dtype == np.float64
    for k in range(5):
        np.testing.assert_array_equal(vs[k], ts.transform(stack[k]))
    back = ts.inverse_transform_many(vs)
    assert back.shape == (5, channels, channels)
    for k in range(5):
        np.testing.assert_array_equal(back[k], ts.inverse_transform(vs[k]))
    assert ts.transform_many(np.zeros((0, channels, channels))).shape == (0, vs.shape[1])
    assert ts.inverse_transform_many(np.zeros((0, vs.shape[1]))).shape == (0, channels, channels)


def test_batch_call_checks(rng):
    ts = vorla.TangentSpace(3)
    with pytest.raises(ValueError, match="^LinalgError: NumericalInstability$"):
        ts.transform_many(np.stack([np.eye(3)]))
    ts.fit(np.eye(3))
    with pytest.raises(ValueError) as e:
        ts.transform_many(np.zeros((2, 3, 4)))
    assert str(e.value) == "Expected (n, 3, 3) matrices, got (2, 3, 4)"
    with pytest.raises(ValueError) as e:
        ts.inverse_transform_many(np.zeros((2, 5)))
    assert str(e.value) == "Expected (n, 6) vectors, got (2, 5)"
    with pytest.raises(TypeError):
        ts.transform_many(np.zeros((2, 3, 3)).transpose(1, 0, 2))
    with pytest.raises(TypeError):
        ts.transform_many(np.eye(3))
    # The first matrix that transform() refuses raises what it raises.
    with pytest.raises(ValueError) as e:
        ts.transform_many(np.stack([np.eye(3), -np.eye(3)]))
    assert str(e.value) == "LinalgError: NotPositiveDefinite"


@pytest.mark.parametrize("cond", [10.0, 1e2, 1e4])
@pytest.mark.parametrize("channels", [3, 8, 16, 22])
def test_riemannian_mean_matches_pyriemann(rng, channels, cond):
    mean = pytest.importorskip("pyriemann.utils.mean")
    center = spd(rng, channels, cond)
    matrices = np.stack([near(rng, center, 0.4) for _ in range(20)])
    want = mean.mean_riemann(matrices)
    got = vorla.riemannian_mean(matrices)
    assert got.shape == (channels, channels)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-7 * np.abs(want).max())


def test_riemannian_mean_cases_and_refusals(rng):
    np.testing.assert_allclose(vorla.riemannian_mean(np.stack([np.eye(2), 4.0 * np.eye(2)])), 2.0 * np.eye(2),
                               atol=1e-12)
    single = spd(rng, 5, 100.0)
    np.testing.assert_allclose(vorla.riemannian_mean(single[None]), single, rtol=1e-12)
    bad = np.stack([np.eye(3), np.diag([1.0, -1.0, 1.0]), np.eye(3)])
    with pytest.raises(ValueError) as e:
        vorla.riemannian_mean(bad)
    assert str(e.value) == "matrix 1 is not symmetric positive definite"
    asym = np.stack([np.eye(3), np.eye(3) + np.triu(np.ones((3, 3)), 1) * 0.1])
    with pytest.raises(ValueError) as e:
        vorla.riemannian_mean(asym)
    assert str(e.value) == "matrix 1 is not symmetric positive definite"
    nan = np.stack([np.full((3, 3), np.nan)])
    with pytest.raises(ValueError) as e:
        vorla.riemannian_mean(nan)
    assert str(e.value) == "matrix 0 is not symmetric positive definite"
    spread = np.stack([spd(rng, 4, 1e4) for _ in range(10)])
    with pytest.raises(ValueError) as e:
        vorla.riemannian_mean(spread, max_iter=1)
    assert str(e.value) == "riemannian_mean did not converge in 1 iterations"
    for shape, text in [((2, 3, 4), "Expected (n, C, C) matrices, got (2, 3, 4)"),
                        ((2, 1, 1), "channels must be between 2 and 128 for riemannian_mean, got 1"),
                        ((2, 129, 129), "channels must be between 2 and 128 for riemannian_mean, got 129"),
                        ((0, 3, 3), "riemannian_mean needs at least one matrix")]:
        with pytest.raises(ValueError) as e:
            vorla.riemannian_mean(np.zeros(shape))
        assert str(e.value) == text
    with pytest.raises(TypeError):
        vorla.riemannian_mean(np.stack([np.eye(3)] * 2).transpose(0, 2, 1)[:, ::-1])
