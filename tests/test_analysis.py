"""WindowedRms and EnvelopeFollower: numpy sliding-window and recurrence references,
the long-stream accuracy of the window sum, streaming equivalence, refusals (in their
order), reprs, properties and reset."""

import inspect
import math

import numpy as np
import pytest

from fixed_groups import MONTAGES, by_fixed
from streaming import assert_identical, check_blocks_match_whole, check_reset_replays
from vorla import EnvelopeFollower, WindowedRms

F32 = np.float32
NAN = math.nan
INF = math.inf
CHANNELS = (1, 4, 8, 16, 32, 64)
WINDOWS = (16, 32, 64, 128)


def window_power(x, window):
    """Mean square over each full window of rows (row i: rows i-window+1 .. i), float64."""
    sq = x.astype(np.float64) ** 2
    return np.lib.stride_tricks.sliding_window_view(sq, window, axis=0).mean(axis=-1)


def feed(rms, x):
    """Processes each row; returns the stacked (power, rms) after each row that has them."""
    powers, roots = [], []
    for row in x:
        rms.process(row)
        p = rms.power()
        if p is not None:
            powers.append(p)
            roots.append(rms.rms())
    return np.array(powers), np.array(roots)


# ---------------------------------------------------------------- WindowedRms

@pytest.mark.parametrize("channels, window", [(1, 16), (4, 32), (8, 64), (64, 128), (32, 16)])
def test_rms_matches_sliding_window(rng, channels, window):
    x = (rng.standard_normal((window * 4 + 7, channels)) * rng.uniform(0.1, 10, channels)).astype(F32)
    powers, roots = feed(WindowedRms(channels, window), x)
    expected = window_power(x, window)
    assert powers.shape == expected.shape and powers.dtype == F32 and roots.dtype == F32
    np.testing.assert_allclose(powers, expected, rtol=1e-5)
    np.testing.assert_allclose(roots, np.sqrt(expected), rtol=1e-5)


def test_rms_long_stream_after_burst(rng):
    """A burst of 1e4 in 1e-3 noise: once the burst has left the window, every value
    matches the direct computation over the window to float32 accuracy."""
    channels, window = 4, 128
    x = (rng.standard_normal((60_000, channels)) * 1e-3).astype(F32)
    burst = slice(20_000, 20_000 + 5 * window + 37)  # ends in the middle of a ring turn
    x[burst] = np.where(rng.random((burst.stop - burst.start, channels)) < 0.5, 1e4, -1e4).astype(F32)
    powers, roots = feed(WindowedRms(channels, window), x)
    expected = window_power(x, window)
    after = burst.stop  # powers[i] covers rows i .. i + window - 1: the first window after the burst
    np.testing.assert_allclose(powers[after:], expected[after:], rtol=1e-5)
    np.testing.assert_allclose(roots[after:], np.sqrt(expected[after:]), rtol=1e-5)
    np.testing.assert_allclose(powers[:burst.start - window + 1], expected[:burst.start - window + 1], rtol=1e-5)
    assert np.all(powers >= 0)


def test_rms_nonfinite_sample_leaves_with_the_window():
    rms = WindowedRms(1, 16)
    for v in [1.0] * 20 + [INF, NAN] + [2.0] * 15:
        rms.process(np.array([v], F32))
    assert math.isnan(rms.power()[0])  # NaN is the oldest sample
    rms.process(np.array([2.0], F32))
    assert_identical(rms.power(), np.array([4.0], F32))
    assert_identical(rms.rms(), np.array([2.0], F32))


def test_rms_filling_then_ready():
    rms = WindowedRms(4, 16)
    assert repr(rms) == "WindowedRms(channels=4, window_size=16, is_ready=false)"
    for i in range(15):
        rms.process(np.full(4, 3.0, F32))
    assert rms.count == 15 and not rms.is_ready
    assert rms.rms() is None and rms.power() is None
    rms.process(np.full(4, 3.0, F32))
    assert rms.count == 16 and rms.is_ready is True
    assert repr(rms) == "WindowedRms(channels=4, window_size=16, is_ready=true)"
    assert_identical(rms.rms(), np.full(4, 3.0, F32))
    assert_identical(rms.power(), np.full(4, 9.0, F32))
    for _ in range(1000):
        rms.process(np.full(4, 3.0, F32))
    assert rms.count == 16


def test_rms_step_rises_linearly():
    rms = WindowedRms(1, 32)
    for _ in range(40):
        rms.process(np.zeros(1, F32))
    rise = []
    for _ in range(32):
        rms.process(np.array([2.0], F32))
        rise.append(rms.power()[0])
    assert_identical(np.array(rise, F32), (np.arange(1, 33) * 4.0 / 32).astype(F32))


def test_rms_wrong_sample_changes_nothing():
    rms = WindowedRms(8, 16)
    rms.process(np.ones(8, F32))
    with pytest.raises(ValueError) as e:
        rms.process(np.ones(4, F32))
    assert str(e.value) == "Sample has 4 elements, expected 8"
    assert rms.count == 1
    with pytest.raises(TypeError) as e:
        rms.process(np.ones(16, F32)[::2])
    assert str(e.value) == "The given array is not contiguous"
    with pytest.raises(TypeError) as e:
        rms.process(np.ones((1, 8), F32))
    assert str(e.value) == "argument 'sample': 'ndarray' object cannot be converted to '1-D float32 array'"
    assert rms.count == 1


def test_rms_reset(rng):
    x = rng.standard_normal((50, 4)).astype(F32)
    rms = WindowedRms(4, 16)
    feed(rms, x)
    rms.reset()
    assert rms.count == 0 and not rms.is_ready and rms.rms() is None
    check_reset_replays(lambda: WindowedRms(4, 16), lambda r, b: feed(r, b)[0], x)


@pytest.mark.parametrize("channels", CHANNELS)
@pytest.mark.parametrize("window", WINDOWS)
def test_rms_every_supported_pair(channels, window):
    rms = WindowedRms(channels, window)
    assert (rms.channels, rms.window_size) == (channels, window)
    for _ in range(window):
        rms.process(np.full(channels, -0.5, F32))
    assert_identical(rms.rms(), np.full(channels, 0.5, F32))


RMS_REFUSALS = [
    ("window", (8, 100), "window_size must be 16, 32, 64, or 128"),
    ("window-too-long", (64, 256), "window_size must be 16, 32, 64, or 128"),
    ("window-of-a-general-count", (3, 100), "window_size must be 16, 32, 64, or 128"),
    ("no-channels", (0, 16), "channels must be at least 1"),
    ("channels-before-window", (0, 100), "channels must be at least 1"),
    ("channels-above-cap", (2**20 + 1, 16), "channels must be at most 1048576"),
    ("huge-channels", (2**64 - 1, 16), "channels must be at most 1048576"),
]


@pytest.mark.parametrize("args, text", [c[1:] for c in RMS_REFUSALS], ids=[c[0] for c in RMS_REFUSALS])
def test_rms_refusals(args, text):
    with pytest.raises(ValueError) as e:
        WindowedRms(*args)
    assert str(e.value) == text


@pytest.mark.parametrize("channels", MONTAGES)
@pytest.mark.parametrize("window", [16, 128])
def test_rms_general_counts_equal_fixed(rng, channels, window):
    # Channel k of any count is channel k of the next fixed count fed the same channels
    # (the others zero), or of the 64-channel tracker that holds it, bit for bit.
    x = (rng.standard_normal((window * 3 + 5, channels)) * rng.uniform(0.1, 10, channels)).astype(F32)
    x[window + 3, channels // 2] = 1e4  # a burst that leaves the window again
    expected = by_fixed(channels, lambda n: WindowedRms(n, window), lambda r, b: list(feed(r, b)), x)
    rms = WindowedRms(channels, window)
    for got, want in zip(feed(rms, x), expected):
        assert_identical(got, want)
    assert (rms.channels, rms.window_size, rms.count, rms.is_ready) == (channels, window, window, True)
    assert repr(rms) == f"WindowedRms(channels={channels}, window_size={window}, is_ready=true)"
    check_reset_replays(lambda: WindowedRms(channels, window), lambda r, b: feed(r, b)[0], x)


def test_rms_general_count_sample_checks():
    rms = WindowedRms(19, 16)
    assert rms.rms() is None and rms.power() is None and not rms.is_ready
    assert repr(rms) == "WindowedRms(channels=19, window_size=16, is_ready=false)"
    rms.process(np.ones(19, F32))
    for bad in (np.ones(18, F32), np.ones(20, F32), np.ones(32, F32)):
        with pytest.raises(ValueError) as e:
            rms.process(bad)
        assert str(e.value) == f"Sample has {bad.size} elements, expected 19"
    raw = np.zeros(19 * 4 + 1, np.uint8)
    unaligned = raw[1:].view(F32)
    unaligned[:] = 2.0
    for _ in range(15):
        rms.process(unaligned)
    assert rms.count == 16
    assert_identical(rms.power(), np.full(19, 15 * 4.0 / 16 + 1 / 16, F32))


def test_rms_signatures_and_docs():
    assert str(inspect.signature(WindowedRms.process)) == "(self, /, sample)"
    assert WindowedRms.count.__doc__ == "Get the number of samples processed."
    assert WindowedRms.is_ready.__doc__ == "Check if window is full (RMS values are ready)."
    assert WindowedRms.power.__doc__.endswith("Get the current power values (more efficient than RMS).\n\n"
                                              "Returns:\n    New float32 array of shape (channels,): the mean "
                                              "square of each channel\n    over the window; None until the "
                                              "window is full.\n")
    with pytest.raises(AttributeError):
        WindowedRms(1, 16).count = 3


# ---------------------------------------------------------------- EnvelopeFollower

def coefficient(fs, tau):
    if tau <= 0:
        return 1.0
    return 1.0 - math.exp(-6.2831855 / (float(F32(fs)) * float(F32(tau))))


def envelope_reference(x, fs, attack, release, squared=False):
    """The recurrence in float64 with float64 coefficients, one row at a time."""
    ka, kr = coefficient(fs, attack), coefficient(fs, release)
    e = np.zeros(x.shape[1])
    out = np.empty(x.shape)
    for i, row in enumerate(x.astype(np.float64)):
        r = row * row if squared else np.abs(row)
        k = np.where(r > e, ka, kr)
        e = (r - e) * k + e
        out[i] = e
    return out


@pytest.mark.parametrize("channels", CHANNELS)
@pytest.mark.parametrize("rectification", ["absolute", "squared"])
def test_envelope_matches_reference(rng, channels, rectification):
    x = (rng.standard_normal((400, channels)) * np.linspace(0.5, 3, channels)).astype(F32)
    env = EnvelopeFollower(channels, 250.0, 0.01, 0.1, rectification)
    got = env.process_block(x)
    assert got.shape == x.shape and got.dtype == F32
    ref = envelope_reference(x, 250.0, 0.01, 0.1, rectification == "squared")
    np.testing.assert_allclose(got, ref, rtol=2e-5, atol=1e-6)
    assert_identical(env.current(), got[-1])


def test_envelope_attack_and_release_coefficients():
    env = EnvelopeFollower(1, 250.0, 0.01, 0.1)
    up = env.process(np.ones(1, F32))[0]
    assert up == pytest.approx(1 - math.exp(-2 * math.pi / 2.5), rel=1e-6)  # about 0.92
    for _ in range(300):
        top = env.process(np.ones(1, F32))[0]
    down = env.process(np.zeros(1, F32))[0]
    assert down / top == pytest.approx(math.exp(-2 * math.pi / 25), rel=1e-5)  # keeps 1 - 0.22


def test_envelope_squared_tends_to_square():
    env = EnvelopeFollower(4, 250.0, 0.01, 0.1, rectification="squared")
    for _ in range(200):
        out = env.process(np.full(4, -2.0, F32))
    np.testing.assert_allclose(out, 4.0, rtol=1e-6)


def recurrence_with_unit_coefficients(r):
    """(r - e) * 1 + e in float32, the order of operations the follower uses."""
    e, out = np.zeros(r.shape[1], F32), []
    for row in r:
        e = (row - e) * F32(1.0) + e
        out.append(e)
    return np.array(out, F32)


def test_envelope_zero_times_follow_the_input_at_once(rng):
    # a zero time gives the coefficient 1 exactly, so float32 numpy reproduces every bit
    x = rng.standard_normal((50, 8)).astype(F32)
    absolute = EnvelopeFollower(8, 250.0, 0.0, 0.0).process_block(x)
    assert_identical(absolute, recurrence_with_unit_coefficients(np.abs(x)))
    np.testing.assert_allclose(absolute, np.abs(x), rtol=1e-6, atol=1e-6)
    squared = EnvelopeFollower.symmetric(8, 250.0, 0.0, "squared").process_block(x)
    assert_identical(squared, recurrence_with_unit_coefficients(x * x))


def test_envelope_process_equals_process_block_and_splits(rng):
    x = rng.standard_normal((300, 16)).astype(F32)

    def make():
        return EnvelopeFollower(16, 500.0, 0.005, 0.2)

    one = make()
    rows = np.array([one.process(row) for row in x])
    assert_identical(rows, make().process_block(x))
    check_blocks_match_whole(make, lambda e, b: e.process_block(np.ascontiguousarray(b)), x, [0, 1, 2, 150, 150])
    check_reset_replays(make, lambda e, b: e.process_block(b), x)


def test_envelope_empty_block_keeps_channels():
    env = EnvelopeFollower(8, 250.0, 0.01, 0.1)
    env.process(np.ones(8, F32))
    before = env.current()
    out = env.process_block(np.zeros((0, 8), F32))
    assert out.shape == (0, 8) and out.dtype == F32
    assert_identical(env.current(), before)


def test_envelope_block_checks():
    env = EnvelopeFollower(4, 250.0, 0.01, 0.1)
    with pytest.raises(ValueError) as e:
        env.process_block(np.zeros((10, 5), F32))
    assert str(e.value) == "Block has 5 channels, expected 4"
    # the width is checked before the layout
    with pytest.raises(ValueError) as e:
        env.process_block(np.asfortranarray(np.zeros((10, 5), F32)))
    assert str(e.value) == "Block has 5 channels, expected 4"
    for bad in (np.asfortranarray(np.ones((10, 4), F32)), np.ones((10, 8), F32)[:, ::2], np.ones((20, 4), F32)[::2]):
        with pytest.raises(TypeError) as e:
            env.process_block(bad)
        assert str(e.value) == "The given array is not contiguous"
    with pytest.raises(TypeError) as e:
        env.process_block(np.zeros(4, F32))
    assert str(e.value) == "argument 'block': 'ndarray' object cannot be converted to '2-D float32 array'"
    assert_identical(env.current(), np.zeros(4, F32))  # nothing was processed


def test_envelope_sample_checks():
    env = EnvelopeFollower(8, 250.0, 0.01, 0.1)
    with pytest.raises(ValueError) as e:
        env.process(np.ones(9, F32))
    assert str(e.value) == "Sample has 9 elements, expected 8"
    with pytest.raises(TypeError) as e:
        env.process(np.ones(16, F32)[::2])
    assert str(e.value) == "The given array is not contiguous"
    assert_identical(env.current(), np.zeros(8, F32))


def test_envelope_reads_unaligned_input(rng):
    x = rng.standard_normal((6, 4)).astype(F32)
    raw = np.zeros(x.nbytes + 1, np.uint8)
    unaligned = raw[1:].view(F32).reshape(6, 4)
    unaligned[:] = x
    assert_identical(EnvelopeFollower(4, 250.0, 0.01, 0.1).process_block(unaligned),
                     EnvelopeFollower(4, 250.0, 0.01, 0.1).process_block(x))
    assert_identical(EnvelopeFollower(4, 250.0, 0.01, 0.1).process(unaligned[0]),
                     EnvelopeFollower(4, 250.0, 0.01, 0.1).process(x[0]))


ENVELOPE_REFUSALS = [
    ("capital-rectification", (4, 250.0, 0.01, 0.1, "Absolute"), "rectification must be 'absolute' or 'squared'"),
    ("rectification-before-channels", (3, 250.0, 0.01, 0.1, "abs"),
     "rectification must be 'absolute' or 'squared'"),
    ("rectification-before-rate", (4, -1.0, 0.01, 0.1, "Squared"), "rectification must be 'absolute' or 'squared'"),
    ("rate-zero", (4, 0.0, 0.01, 0.1), "sample_rate must be positive"),
    ("rate-negative", (4, -250.0, 0.01, 0.1), "sample_rate must be positive"),
    ("rate-nan", (4, NAN, 0.01, 0.1), "sample_rate must be positive"),
    ("attack-negative", (4, 250.0, -0.01, 0.1), "attack_time must be non-negative"),
    ("attack-nan", (4, 250.0, NAN, 0.1), "attack_time must be non-negative"),
    ("release-negative", (4, 250.0, 0.01, -0.1), "release_time must be non-negative"),
    ("release-nan", (4, 250.0, 0.01, NAN), "release_time must be non-negative"),
    ("times-before-channels", (3, 250.0, 0.01, -1.0), "release_time must be non-negative"),
    ("channels-zero", (0, 250.0, 0.01, 0.1), "channels must be at least 1"),
    ("times-before-channels-zero", (0, 250.0, -1.0, 0.1), "attack_time must be non-negative"),
    ("channels-above-cap", (2**20 + 1, 250.0, 0.01, 0.1), "channels must be at most 1048576"),
    ("huge-channels", (2**64 - 1, 250.0, 0.01, 0.1), "channels must be at most 1048576"),
]


@pytest.mark.parametrize("args, text", [c[1:] for c in ENVELOPE_REFUSALS], ids=[c[0] for c in ENVELOPE_REFUSALS])
def test_envelope_refusals(args, text):
    with pytest.raises(ValueError) as e:
        EnvelopeFollower(*args)
    assert str(e.value) == text


@pytest.mark.parametrize(
    "args, text",
    [((4, 250.0, -1.0), "smoothing_time must be non-negative"), ((4, 250.0, NAN), "smoothing_time must be non-negative"),
     ((4, 0.0, 0.1), "sample_rate must be positive"), ((4, 250.0, 0.1, "ABS"), "rectification must be 'absolute' or 'squared'"),
     ((0, 250.0, 0.1), "channels must be at least 1")],
    ids=["negative", "nan", "rate", "rectification", "channels"])
def test_symmetric_refusals(args, text):
    with pytest.raises(ValueError) as e:
        EnvelopeFollower.symmetric(*args)
    assert str(e.value) == text


@pytest.mark.parametrize("channels", MONTAGES)
@pytest.mark.parametrize("rectification", ["absolute", "squared"])
def test_envelope_general_counts_equal_fixed(rng, channels, rectification):
    # Channel k of any count is channel k of the next fixed count fed the same channels
    # (the others zero), or of the 64-channel follower that holds it, bit for bit.
    x = (rng.standard_normal((300, channels)) * np.linspace(0.5, 3, channels)).astype(F32)

    def make(n):
        return EnvelopeFollower(n, 250.0, 0.01, 0.1, rectification)

    (expected,) = by_fixed(channels, make, lambda e, b: [e.process_block(b)], x)
    env = make(channels)
    assert_identical(env.process_block(x), expected)
    assert_identical(env.current(), expected[-1])
    one = make(channels)
    assert_identical(np.array([one.process(row) for row in x]), expected)
    check_blocks_match_whole(lambda: make(channels), lambda e, b: e.process_block(np.ascontiguousarray(b)), x,
                             [0, 1, 2, 150, 150])
    check_reset_replays(lambda: make(channels), lambda e, b: e.process_block(b), x)
    raw = np.zeros(x.nbytes + 1, np.uint8)
    unaligned = raw[1:].view(F32).reshape(x.shape)
    unaligned[:] = x
    assert_identical(make(channels).process_block(unaligned), expected)
    assert env.channels == channels
    assert repr(env) == (f"EnvelopeFollower(channels={channels}, sample_rate=250, attack=0.01, release=0.1, "
                         f"rectification='{rectification}')")


def test_envelope_general_count_symmetric_and_empty_block():
    env = EnvelopeFollower.symmetric(22, 250.0, 0.05)
    assert env.channels == 22 and env.attack_time == env.release_time
    out = env.process_block(np.zeros((0, 22), F32))
    assert out.shape == (0, 22) and out.dtype == F32
    with pytest.raises(ValueError) as e:
        env.process(np.ones(23, F32))
    assert str(e.value) == "Sample has 23 elements, expected 22"
    assert_identical(env.current(), np.zeros(22, F32))


def test_infinite_rate_or_time_freezes_the_envelope():
    for env in (EnvelopeFollower(1, INF, 0.01, 0.1), EnvelopeFollower(1, 250.0, INF, INF)):
        assert_identical(env.process(np.array([5.0], F32)), np.zeros(1, F32))


def test_symmetric_matches_equal_times(rng):
    x = rng.standard_normal((100, 4)).astype(F32)
    sym = EnvelopeFollower.symmetric(4, 250.0, 0.05, rectification="squared")
    assert (sym.attack_time, sym.release_time) == (float(F32(0.05)), float(F32(0.05)))
    assert_identical(sym.process_block(x), EnvelopeFollower(4, 250.0, 0.05, 0.05, "squared").process_block(x))
    assert type(sym) is EnvelopeFollower


def test_envelope_properties_repr_reset():
    env = EnvelopeFollower(channels=8, sample_rate=0.1, attack_time=0.01, release_time=2, rectification="squared")
    assert env.channels == 8
    assert env.sample_rate == 0.10000000149011612
    assert env.attack_time == float(F32(0.01)) and env.release_time == 2.0
    assert env.rectification == "squared"
    assert repr(env) == ("EnvelopeFollower(channels=8, sample_rate=0.1, attack=0.01, release=2, "
                         "rectification='squared')")
    assert EnvelopeFollower(1, 250, 0, 0).rectification == "absolute"
    env.process(np.ones(8, F32))
    env.reset()
    assert_identical(env.current(), np.zeros(8, F32))
    with pytest.raises(AttributeError):
        env.rectification = "absolute"


def test_envelope_signatures_and_docs():
    assert str(inspect.signature(EnvelopeFollower.symmetric)) == (
        "(channels, sample_rate, smoothing_time, rectification='absolute')")
    assert str(inspect.signature(EnvelopeFollower.process_block)) == "(self, /, block)"
    assert EnvelopeFollower.current.__doc__.endswith("Get the current envelope values.\n")
    assert EnvelopeFollower.reset.__doc__.endswith("Reset the envelope to zero.\n")
