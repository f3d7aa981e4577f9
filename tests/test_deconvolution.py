"""OasisDeconvolution: the pool-merging rule against a direct float32 implementation,
worked examples, the bounded pool list, non-finite input, parameter refusals, the
offline OASIS package as a sanity check of the spike train, streaming and reset."""

import inspect
import math
import re

import numpy as np
import pytest

from channel_groups import MONTAGES, fixed_reference
from streaming import assert_identical, check_reset_replays
from vorla import OasisDeconvolution

F32 = np.float32
COUNTS = [1, 4, 8, 16, 32, 64]


class RefOasis:
    """The merge rule written out directly, one channel, float32 throughout."""

    CAPACITY = 256

    def __init__(self, gamma, lam):
        self.g = F32(gamma)
        self.margin = (F32(1) - self.g) * F32(lam)
        self.pools = []  # [value, weight, length], oldest first
        self.last = F32(0)

    def power(self, k):
        return self.g ** F32(k)

    def merged(self, p, q):
        g = self.power(p[2])
        w = p[1] + g * g * q[1]
        v = (p[1] * p[0] + g * q[1] * q[0]) / w
        return [v, w, p[2] + q[2]]

    def update(self, f, b):
        y = F32(f) - F32(b)
        if len(self.pools) == self.CAPACITY:
            self.pools[0:2] = [self.merged(self.pools[0], self.pools[1])]
        self.pools.append([y - self.margin if np.isfinite(y) else F32(0), F32(1), 1])
        while len(self.pools) >= 2 and self.pools[-1][0] < self.power(self.pools[-2][2]) * self.pools[-2][0]:
            q = self.pools.pop()
            self.pools[-1] = self.merged(self.pools[-1], q)
        v, _, length = self.pools[-1]
        calcium = max(v, F32(0)) * self.power(length - 1)
        spike = max(calcium - self.g * self.last, F32(0))
        self.last = calcium
        return calcium, spike


def run(oasis, f, b=None):
    """Frames of f (frames, channels) through update; (calcium, spike) stacked per frame."""
    f = np.asarray(f, dtype=F32).reshape(len(f), -1)
    b = np.zeros_like(f) if b is None else np.asarray(b, dtype=F32).reshape(f.shape)
    out = [oasis.update(np.ascontiguousarray(f[t]), np.ascontiguousarray(b[t])) for t in range(len(f))]
    calcium = np.array([c for c, _ in out], dtype=F32).reshape(f.shape)
    spike = np.array([s for _, s in out], dtype=F32).reshape(f.shape)
    return calcium, spike


def run_ref(gamma, lam, f, b=None):
    f = np.asarray(f, dtype=F32).reshape(len(f), -1)
    b = np.zeros_like(f) if b is None else np.asarray(b, dtype=F32).reshape(f.shape)
    calcium, spike = np.zeros_like(f), np.zeros_like(f)
    for c in range(f.shape[1]):
        ref = RefOasis(gamma, lam)
        for t in range(f.shape[0]):
            calcium[t, c], spike[t, c] = ref.update(f[t, c], b[t, c])
    return calcium, spike


def calcium_trace(rng, frames, gamma=0.95, noise=0.1, rate=0.02):
    """Spikes of 0.5 to 2 convolved with the AR(1) kernel, plus Gaussian noise."""
    s = np.where(rng.random(frames) < rate, rng.uniform(0.5, 2.0, frames), 0.0)
    c = np.zeros(frames)
    for t in range(frames):
        c[t] = (gamma * c[t - 1] if t else 0.0) + s[t]
    return s, c + noise * rng.standard_normal(frames)


# ---- worked examples of the merge rule (gamma 0.5, lambda 0.1: margin 0.05) ----

EXAMPLES = [
    # a rise after silence is one new pool: calcium and spike 4 - 0.05
    ("rise-after-silence", [0, 0, 4], [0, 0, 3.95], [0, 0, 3.95]),
    # each frame falls faster than the decay allows, so it pools backwards
    ("fast-fall-pools-back", [4, 2, 1, 0.5], [3.95, 1.97, 0.983333, 0.491177], [3.95, 0, 0, 0]),
    # a slower fall keeps separate pools, calcium follows the input less the margin
    ("slow-fall-keeps-pools", [4, 3, 2.5], [3.95, 2.95, 2.45], [3.95, 0.975, 0.975]),
    ("below-baseline-is-clipped", [-1, -1], [0, 0], [0, 0]),
]


@pytest.mark.parametrize("inputs, calcium, spike", [c[1:] for c in EXAMPLES], ids=[c[0] for c in EXAMPLES])
def test_worked_examples(inputs, calcium, spike):
    got_c, got_s = run(OasisDeconvolution(1, 0.5, 0.1), inputs)
    np.testing.assert_allclose(got_c[:, 0], calcium, rtol=1e-5, atol=1e-7)
    np.testing.assert_allclose(got_s[:, 0], spike, rtol=1e-5, atol=1e-7)


def test_first_frame_subtracts_baseline_and_margin():
    calcium, spike = OasisDeconvolution(1, 0.5, 0.1).update(np.array([2.0], F32), np.array([0.5], F32))
    assert_identical(calcium, np.array([F32(1.5) - F32(0.05)], F32))
    assert_identical(spike, calcium)
    calcium, spike = OasisDeconvolution(1, 0.5, 0.1).update(np.array([0.2], F32), np.array([0.5], F32))
    assert_identical(calcium, np.zeros(1, F32))
    assert_identical(spike, np.zeros(1, F32))


def test_spike_of_true_train_without_noise():
    # gamma 0.95, lambda 0.01: spikes 1, 0.5, 1, 2 on a clean AR(1) trace are recovered
    # to within the margin, and no spike is reported between them
    s = np.zeros(200)
    s[[20, 60, 100, 150]] = [1.0, 0.5, 1.0, 2.0]
    c = np.zeros(200)
    for t in range(200):
        c[t] = (0.95 * c[t - 1] if t else 0.0) + s[t]
    _, spike = run(OasisDeconvolution(1, 0.95, 0.01), c)
    np.testing.assert_allclose(spike[[20, 60, 100, 150], 0], [1.0, 0.5, 1.0, 2.0], atol=0.002)
    assert np.all(np.delete(spike[:, 0], [20, 60, 100, 150]) < 0.002)


# ---- the rule against the direct implementation ----

def traces():
    rng = np.random.default_rng(7)
    return [
        ("noise", 0.9, 0.05, rng.standard_normal(300)),
        ("calcium", 0.95, 0.01, calcium_trace(rng, 400)[1]),
        ("steps-and-drops", 0.5, 0.1, np.repeat([0, 4, 0.1, 3, 3, 0, 8, -2, 1], 7).astype(float)),
        ("fill-then-drop", 0.99, 0.2, np.concatenate([np.linspace(0, 30, 400), np.zeros(150), [5.0] * 50])),
        ("slow-rise-fills-capacity", 0.5, 0.1, np.concatenate([np.arange(600.0), np.zeros(40)])),
        ("tiny-values", 0.7, 1e-3, rng.standard_normal(200) * 1e-30),
    ]


@pytest.mark.parametrize("gamma, lam, x", [t[1:] for t in traces()], ids=[t[0] for t in traces()])
def test_matches_direct_implementation(gamma, lam, x):
    calcium, spike = run(OasisDeconvolution(1, gamma, lam), x)
    ref_c, ref_s = run_ref(gamma, lam, x)
    assert_identical(calcium, ref_c)
    assert_identical(spike, ref_s)


@pytest.mark.parametrize("channels", COUNTS)
def test_channels_are_independent(rng, channels):
    f = rng.standard_normal((120, channels)).astype(F32) + 1
    b = rng.uniform(0, 0.5, (120, channels)).astype(F32)
    calcium, spike = run(OasisDeconvolution(channels, 0.9, 0.05), f, b)
    ref_c, ref_s = run_ref(0.9, 0.05, f, b)
    assert_identical(calcium, ref_c)
    assert_identical(spike, ref_s)


def test_non_finite_frames_enter_as_zero():
    x = [3.0, math.nan, 2.0, math.inf, 1.0, -math.inf, 4.0, 3.5]
    calcium, spike = run(OasisDeconvolution(1, 0.9, 0.05), x)
    ref_c, ref_s = run_ref(0.9, 0.05, x)
    assert_identical(calcium, ref_c)
    assert_identical(spike, ref_s)
    assert np.isfinite(calcium).all() and np.isfinite(spike).all()
    # an overflowing difference is non-finite too, and the channel recovers
    oasis = OasisDeconvolution(1, 0.9, 0.05)
    c, s = oasis.update(np.array([3e38], F32), np.array([-3e38], F32))
    assert c[0] == 0 and s[0] == 0
    c, s = oasis.update(np.array([2.0], F32), np.zeros(1, F32))
    assert c[0] == F32(2.0) - (F32(1) - F32(0.9)) * F32(0.05)


def test_reset_replays_and_keeps_parameters(rng):
    x = rng.standard_normal((80, 4)).astype(F32)

    def feed(o, block):
        return np.concatenate(run(o, block), axis=1)

    check_reset_replays(lambda: OasisDeconvolution(4, 0.8, 0.1), feed, x)
    o = OasisDeconvolution(4, 0.8, 0.1)
    feed(o, x)
    assert o.sample_count == 80
    o.reset()
    assert (o.sample_count, o.channels, o.gamma, o.lambda_) == (0, 4, float(F32(0.8)), float(F32(0.1)))


def test_frames_split_over_objects_match(rng):
    # state lives in the object: two halves through one object equal the whole
    x = calcium_trace(rng, 300)[1]
    whole = run(OasisDeconvolution(1, 0.95, 0.01), x)
    o = OasisDeconvolution(1, 0.95, 0.01)
    first, second = run(o, x[:137]), run(o, x[137:])
    assert_identical(np.concatenate([first[0], second[0]]), whole[0])
    assert_identical(np.concatenate([first[1], second[1]]), whole[1])


# ---- lambda ----

def test_set_lambda_keeps_pools_and_changes_margin():
    o = OasisDeconvolution(1, 0.5, 0.1)
    run(o, [4, 3])
    o.set_lambda(0.5)
    assert o.lambda_ == 0.5 and o.sample_count == 2
    ref = RefOasis(0.5, 0.1)
    ref.update(4, 0)
    ref.update(3, 0)
    ref.margin = (F32(1) - F32(0.5)) * F32(0.5)
    for v in (2.5, 0.0, 6.0):
        c, s = o.update(np.array([v], F32), np.zeros(1, F32))
        assert (c[0], s[0]) == ref.update(v, 0)


@pytest.mark.parametrize("value", [0.0, -1.0, math.nan, -math.inf], ids=["zero", "negative", "nan", "-inf"])
def test_set_lambda_refused(value, capfd):
    o = OasisDeconvolution(1, 0.5, 0.1)
    with pytest.raises(ValueError, match=r"^lambda must be positive$"):
        o.set_lambda(value)
    assert o.lambda_ == F32(0.1)
    assert capfd.readouterr().err == ""


# ---- construction ----

def test_from_tau_gamma_is_float32_exp_of_float32_quotient():
    o = OasisDeconvolution.from_tau(4, 30.0, 1.0, 0.01)
    q = (F32(-1) / F32(30.0)) / F32(1.0)
    expected = F32(math.exp(float(q)))
    assert abs(o.gamma - float(expected)) <= float(np.spacing(expected))
    assert 0.96 < o.gamma < 0.97
    assert (o.channels, o.lambda_) == (4, float(F32(0.01)))
    ref = OasisDeconvolution(4, o.gamma, 0.01)
    x = np.abs(np.sin(np.arange(40.0)))[:, None].repeat(4, axis=1)
    assert_identical(np.stack(run(o, x)), np.stack(run(ref, x)))


CONSTRUCTION_ERRORS = [
    ("channels-first", lambda: OasisDeconvolution(0, 2.0, -1.0), "channels must be at least 1"),
    ("channels-cap-first", lambda: OasisDeconvolution(2**20 + 1, 2.0, -1.0), "channels must be at most 1048576"),
    ("gamma-zero", lambda: OasisDeconvolution(1, 0.0, 0.1), "gamma must be in (0, 1), got 0"),
    ("gamma-one", lambda: OasisDeconvolution(1, 1.0, 0.1), "gamma must be in (0, 1), got 1"),
    ("gamma-rounds-to-one", lambda: OasisDeconvolution(1, 0.99999999, 0.1), "gamma must be in (0, 1), got 1"),
    ("gamma-negative", lambda: OasisDeconvolution(1, -0.5, 0.1), "gamma must be in (0, 1), got -0.5"),
    ("gamma-nan", lambda: OasisDeconvolution(1, math.nan, 0.1), "gamma must be in (0, 1), got NaN"),
    ("gamma-before-lambda", lambda: OasisDeconvolution(1, 1.5, 0.0), "gamma must be in (0, 1), got 1.5"),
    ("lambda-zero", lambda: OasisDeconvolution(1, 0.5, 0.0), "lambda must be positive, got 0"),
    ("lambda-negative", lambda: OasisDeconvolution(1, 0.5, -0.1), "lambda must be positive, got -0.1"),
    ("lambda-nan", lambda: OasisDeconvolution(1, 0.5, math.nan), "lambda must be positive, got NaN"),
    ("tau-zero", lambda: OasisDeconvolution.from_tau(1, 30.0, 0.0, 0.1), "gamma must be in (0, 1), got 0"),
    ("rate-zero", lambda: OasisDeconvolution.from_tau(1, 0.0, 1.0, 0.1), "gamma must be in (0, 1), got 0"),
    ("tau-infinite", lambda: OasisDeconvolution.from_tau(1, 30.0, math.inf, 0.1), "gamma must be in (0, 1), got 1"),
    ("tau-negative", lambda: OasisDeconvolution.from_tau(1, 30.0, -1.0, 0.1), None),
    ("from-tau-channels-first", lambda: OasisDeconvolution.from_tau(0, 30.0, 0.0, 0.1),
     "channels must be at least 1"),
    ("general-gamma", lambda: OasisDeconvolution(3, 2.0, -1.0), "gamma must be in (0, 1), got 2"),
    ("from-tau-lambda", lambda: OasisDeconvolution.from_tau(1, 30.0, 1.0, -2.0), "lambda must be positive, got -2"),
]


@pytest.mark.parametrize("make, text", [c[1:] for c in CONSTRUCTION_ERRORS], ids=[c[0] for c in CONSTRUCTION_ERRORS])
def test_construction_refused(make, text, capfd):
    with pytest.raises(ValueError) as e:
        make()
    if text:
        assert str(e.value) == text
    else:  # a negative tau gives a gamma above 1
        assert re.fullmatch(r"gamma must be in \(0, 1\), got 1\.0\d+", str(e.value))
    assert capfd.readouterr().err == ""


def test_update_length_mismatch_changes_nothing():
    o = OasisDeconvolution(4, 0.5, 0.1)
    o.update(np.full(4, 4.0, F32), np.zeros(4, F32))
    for f, b in ((3, 3), (4, 5), (5, 4)):
        with pytest.raises(ValueError) as e:
            o.update(np.zeros(f, F32), np.zeros(b, F32))
        assert str(e.value) == f"Expected 4 channels, got fluorescence={f}, baseline={b}"
    assert o.sample_count == 1
    ref = RefOasis(0.5, 0.1)
    ref.update(4.0, 0.0)
    c, s = o.update(np.full(4, 2.0, F32), np.zeros(4, F32))
    assert (c[0], s[0]) == ref.update(2.0, 0.0)


def test_arrays_converted_in_order():
    o = OasisDeconvolution(4, 0.5, 0.1)
    with pytest.raises(TypeError, match=r"^argument 'fluorescence': "):
        o.update(np.zeros(4), np.zeros(4))
    with pytest.raises(TypeError, match=r"^argument 'baseline': "):
        o.update(np.zeros(4, F32), [0.0] * 4)
    with pytest.raises(TypeError, match=r"^The given array is not contiguous$"):
        o.update(np.zeros(8, F32)[::2], np.zeros(4, F32))
    assert o.sample_count == 0


def test_results_are_new_float32_arrays():
    o = OasisDeconvolution(8, 0.5, 0.1)
    result = o.update(np.ones(8, F32), np.zeros(8, F32))
    assert type(result) is tuple and len(result) == 2
    for a in result:
        assert a.dtype == F32 and a.shape == (8,) and a.flags.c_contiguous and a.flags.owndata


def test_repr_properties_and_signatures():
    o = OasisDeconvolution(channels=16, gamma=0.95, lambda_=0.01)
    assert repr(o) == "OasisDeconvolution(channels=16, gamma=0.95, lambda=0.01)"
    assert (o.channels, o.gamma, o.lambda_, o.sample_count) == (16, float(F32(0.95)), float(F32(0.01)), 0)
    assert str(inspect.signature(OasisDeconvolution)) == "(channels, gamma, lambda_)"
    assert str(inspect.signature(OasisDeconvolution.from_tau)) == "(channels, sample_rate, tau, lambda_)"
    assert str(inspect.signature(OasisDeconvolution.update)) == "(self, /, fluorescence, baseline)"
    assert str(inspect.signature(OasisDeconvolution.set_lambda)) == "(self, /, lambda_)"
    with pytest.raises(AttributeError):
        o.gamma = 0.5


# ---- the offline OASIS package as a sanity check ----

def test_spike_train_agrees_with_offline_oasis():
    oasis = pytest.importorskip("oasis.functions")
    rng = np.random.default_rng(11)
    gamma, lam = 0.95, 0.01
    s, y = calcium_trace(rng, 10_000, gamma=gamma, noise=0.1, rate=0.01)
    _, offline = oasis.oasisAR1(y, gamma, lam=lam)
    _, ours = run(OasisDeconvolution(1, gamma, lam), y)
    ours = ours[:, 0].astype(float)
    spikes = s > 0
    err_ours = np.mean(np.abs(ours[spikes] - s[spikes]))
    err_offline = np.mean(np.abs(offline[spikes] - s[spikes]))
    assert err_ours <= err_offline + 0.02
    assert np.corrcoef(ours, offline)[0, 1] >= 0.8


# ---- counts without a fixed variant ----

def oasis_trace(oasis, x):
    """x[0] fluorescence and x[1] baseline, (frames, channels) each, through update with a
    new lambda from frame 150: calcium and spike stacked, (2, frames, channels)."""
    calcium, spike = run(oasis, x[0][:150], x[1][:150])
    oasis.set_lambda(0.02)
    later = run(oasis, x[0][150:], x[1][150:])
    return np.stack([np.concatenate([calcium, later[0]]), np.concatenate([spike, later[1]])])


def oasis_input(rng, frames, channels):
    """Noisy calcium traces, with every fifth channel a rising ramp (one pool per frame,
    so its pool list fills up) and a few non-finite frames."""
    f = np.stack([calcium_trace(rng, frames, gamma=0.9)[1] for _ in range(channels)], axis=1).astype(F32)
    f[:, ::5] = np.arange(frames, dtype=F32)[:, None] * F32(0.01)
    f[rng.random(f.shape) < 0.005] = np.nan
    b = rng.uniform(0, 0.2, f.shape).astype(F32)
    return np.stack([f, b])


@pytest.mark.parametrize("channels", MONTAGES)
def test_general_equals_fixed(rng, channels):
    x = oasis_input(rng, 300, channels)
    make = lambda n: OasisDeconvolution(n, 0.9, 0.05)  # noqa: E731
    got = oasis_trace(make(channels), x)
    assert got[1].any()
    assert_identical(got, fixed_reference(make, oasis_trace, x))


def test_general_reset_replays_and_keeps_parameters(rng):
    x = oasis_input(rng, 270, 22)
    oasis = OasisDeconvolution.from_tau(22, 30.0, 1.0, 0.05)
    first = oasis_trace(oasis, x)
    oasis.reset()
    assert (oasis.sample_count, oasis.lambda_) == (0, float(F32(0.02)))
    oasis.set_lambda(0.05)
    assert_identical(oasis_trace(oasis, x), first)


def test_general_repr_properties_and_mismatch():
    oasis = OasisDeconvolution(19, 0.95, 0.01)
    assert repr(oasis) == "OasisDeconvolution(channels=19, gamma=0.95, lambda=0.01)"
    assert (oasis.channels, oasis.sample_count) == (19, 0)
    calcium, spike = oasis.update(np.ones(19, F32), np.zeros(19, F32))
    assert calcium.shape == spike.shape == (19,) and oasis.sample_count == 1
    with pytest.raises(ValueError) as e:
        oasis.update(np.ones(19, F32), np.ones(20, F32))
    assert str(e.value) == "Expected 19 channels, got fluorescence=19, baseline=20"
    assert oasis.sample_count == 1
