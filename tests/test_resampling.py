"""Decimator and Interpolator: worked cases, numpy references for every channel-count
variant, block streaming and reset, memory layouts, refusals, reprs and properties."""

import inspect

import numpy as np
import pytest

from streaming import assert_identical, check_blocks_match_whole, check_reset_replays
from vorla import Decimator, Interpolator

F32 = np.float32
NAN = float("nan")
INF = float("inf")

COUNTS = [1, 4, 8, 16, 32, 64, 3, 5, 70]
COUNT_IDS = [f"{'fixed' if n in (1, 4, 8, 16, 32, 64) else 'general'}-{n}" for n in COUNTS]
METHODS = ["zero_order", "linear", "zero_insert"]


def column(values):
    return np.array(values, dtype=F32).reshape(-1, 1)


# ---- references ----

def ref_decimate(x, factor, phase=0):
    """Rows kept from block x when the phase counter starts at `phase`; the new phase."""
    kept = [r for r in range(len(x)) if (phase + r) % factor == 0]
    return x[kept], (phase + len(x)) % factor


class RefInterpolator:
    def __init__(self, factor, channels, method="linear"):
        self.factor, self.method = factor, method
        self.previous = np.zeros(channels, F32)
        self.has_previous = False

    def process(self, x):
        out = np.zeros((len(x) * self.factor, x.shape[1]), F32)
        for r, frame in enumerate(x):
            for k in range(self.factor):
                if self.method == "zero_order":
                    o = frame
                elif self.method == "zero_insert":
                    o = frame if k == 0 else np.zeros_like(frame)
                elif self.has_previous:
                    t = F32(k) / F32(self.factor)
                    with np.errstate(invalid="ignore", over="ignore"):
                        o = t * (frame - self.previous) + self.previous  # float32 throughout
                else:
                    o = frame
                out[r * self.factor + k] = o
            self.previous = frame.copy()
            self.has_previous = True
        return out


def signal_with_specials(rng, rows, channels, subnormal=True):
    x = rng.standard_normal((rows, channels)).astype(F32)
    for value in (NAN, INF, -INF, 0.0, -0.0) + ((1e-40,) if subnormal else ()):
        x[rng.random(x.shape) < 0.01] = value
    return x


# ---- Decimator ----

def test_decimator_worked_cases():
    x = np.arange(80, dtype=F32).reshape(10, 8)
    np.testing.assert_array_equal(Decimator(4, 8).process(x), x[[0, 4, 8]])
    assert Decimator(4, 8).process(np.zeros((1000, 8), F32)).shape == (250, 8)
    d = Decimator(4, 8)
    np.testing.assert_array_equal(d.process(x[:5]), x[[0, 4]])
    np.testing.assert_array_equal(d.process(x[5:]), x[[8]])  # row 3 of the second block
    np.testing.assert_array_equal(Decimator(1, 8).process(x), x)
    y = np.arange(30, dtype=F32).reshape(10, 3)
    np.testing.assert_array_equal(Decimator(2, 3).process(y), y[[0, 2, 4, 6, 8]])


@pytest.mark.parametrize("channels", COUNTS, ids=COUNT_IDS)
@pytest.mark.parametrize("factor", [1, 2, 3, 7])
def test_decimator_matches_reference_and_streams(rng, channels, factor):
    x = signal_with_specials(rng, 45, channels)
    expected, _ = ref_decimate(x, factor)
    assert_identical(Decimator(factor, channels).process(x), expected)
    run = lambda d, block: d.process(block)
    check_blocks_match_whole(lambda: Decimator(factor, channels), run, x, [0, 1, 1, 4, 10, 11, 30])
    check_blocks_match_whole(lambda: Decimator(factor, channels), run, x, list(range(1, 45)))
    check_reset_replays(lambda: Decimator(factor, channels), run, x[:7])


def test_decimator_huge_factor_keeps_only_the_first_row():
    d = Decimator(2**64 - 1, 2)
    x = np.ones((5, 2), F32)
    assert d.process(x).shape == (1, 2)
    assert d.process(x).shape == (0, 2)
    d.reset()
    assert d.process(x).shape == (1, 2)


def test_decimator_empty_block_keeps_the_phase():
    d = Decimator(3, 2)
    x = np.arange(8, dtype=F32).reshape(4, 2)
    d.process(x[:2])
    assert d.process(np.zeros((0, 2), F32)).shape == (0, 2)
    np.testing.assert_array_equal(d.process(x), x[[1]])


# ---- Interpolator ----

def test_interpolator_worked_cases():
    np.testing.assert_array_equal(Interpolator(2, 1).process(column([1, 3])), column([1, 1, 1, 2]))
    np.testing.assert_array_equal(Interpolator(3, 1, "zero_insert").process(column([1, 2])),
                                  column([1, 0, 0, 2, 0, 0]))
    np.testing.assert_array_equal(Interpolator(3, 1, "zero_order").process(column([1, 2])),
                                  column([1, 1, 1, 2, 2, 2]))
    # The ramp continues from the last frame of the previous block.
    up = Interpolator(4, 1)
    up.process(column([2]))
    np.testing.assert_array_equal(up.process(column([6])), column([2, 3, 4, 5]))


@pytest.mark.parametrize("channels", COUNTS, ids=COUNT_IDS)
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("factor", [1, 3, 4])
def test_interpolator_matches_reference_and_streams(rng, channels, method, factor):
    # Subnormal samples are read as zero by the ramp (see below), not by this reference.
    x = signal_with_specials(rng, 20, channels, subnormal=method != "linear")
    assert_identical(Interpolator(factor, channels, method).process(x),
                     RefInterpolator(factor, channels, method).process(x))
    run = lambda up, block: up.process(block)
    make = lambda: Interpolator(factor, channels, method)
    check_blocks_match_whole(make, run, x, [0, 1, 1, 5, 12])
    check_blocks_match_whole(make, run, x, list(range(1, 20)))
    check_reset_replays(make, run, x[:6])


def test_linear_ramp_is_single_precision():
    # t = k / factor rounded to float32, then t * (x - p) + p, each step rounded.
    up = Interpolator(7, 1)
    x = column([0.1, 1e8 + 0.3, -2.5])
    ref = RefInterpolator(7, 1)
    assert_identical(up.process(x), ref.process(x))


def test_subnormals_pass_through_copies_and_are_flushed_by_the_ramp():
    tiny = F32(1e-40)
    np.testing.assert_array_equal(Interpolator(2, 1, "zero_order").process(column([tiny])), column([tiny, tiny]))
    np.testing.assert_array_equal(Interpolator(2, 1, "zero_insert").process(column([tiny])), column([tiny, 0]))
    up = Interpolator(2, 1)
    assert up.process(column([tiny]))[1, 0] == tiny  # held: the first frame is copied
    out = up.process(column([1.0]))
    assert out[0, 0] == 0.0 and out[1, 0] == 0.5  # arithmetic reads the subnormal as zero


def test_interpolator_empty_block_keeps_state():
    up = Interpolator(2, 2)
    up.process(np.ones((1, 2), F32))
    assert up.process(np.zeros((0, 2), F32)).shape == (0, 2)
    np.testing.assert_array_equal(up.process(np.full((1, 2), 3.0, F32)), [[1, 1], [2, 2]])


# ---- both ----

LAYOUTS = [
    ("fortran", np.asfortranarray),
    ("column-step", lambda x: np.repeat(x, 2, axis=1)[:, ::2]),
    ("reversed-rows", lambda x: x[::-1].copy()[::-1]),
    ("unaligned", lambda x: np.frombuffer(b"\0" + x.tobytes(), F32, offset=1).reshape(x.shape) if x.size else x),
]


@pytest.mark.parametrize("layout", [l[1] for l in LAYOUTS], ids=[l[0] for l in LAYOUTS])
@pytest.mark.parametrize("channels", [4, 5], ids=["fixed", "general"])
@pytest.mark.parametrize(
    "make",
    [lambda c: Decimator(3, c), lambda c: Interpolator(3, c, "linear"), lambda c: Interpolator(2, c, "zero_order")],
    ids=["decimator", "linear", "zero-order"],
)
def test_any_memory_layout(rng, make, channels, layout):
    x = rng.standard_normal((11, channels)).astype(F32)
    view = layout(x)
    np.testing.assert_array_equal(view, x)
    assert_identical(make(channels).process(view), make(channels).process(x))


@pytest.mark.parametrize("cls, name", [(Decimator, "Decimator"), (Interpolator, "Interpolator")])
def test_channel_mismatch_leaves_state_unchanged(cls, name):
    obj = cls(2, 4)
    first = obj.process(np.ones((1, 4), F32))
    with pytest.raises(ValueError) as e:
        obj.process(np.ones((100, 8), F32))
    assert str(e.value) == f"Channel count mismatch: {name} configured for 4 channels, got 8"
    fresh = cls(2, 4)
    fresh.process(np.ones((1, 4), F32))
    x = np.arange(12, dtype=F32).reshape(3, 4)
    assert_identical(obj.process(x), fresh.process(x))
    assert first.shape[1] == 4


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: Decimator(0, 4), "factor must be at least 1"),
        (lambda: Decimator(2, 0), "channels must be at least 1"),
        (lambda: Decimator(0, 0), "factor must be at least 1"),
        (lambda: Interpolator(0, 4), "factor must be at least 1"),
        (lambda: Interpolator(0, 4, "cubic"), "factor must be at least 1"),
        (lambda: Interpolator(2, 0, "cubic"), "channels must be at least 1"),
        (lambda: Interpolator(2, 4, "cubic"), "method must be 'zero_order', 'linear', or 'zero_insert'"),
        (lambda: Interpolator(2, 4, "Linear"), "method must be 'zero_order', 'linear', or 'zero_insert'"),
        (lambda: Interpolator(2**20 + 1, 4), "factor must be at most 1048576"),
        (lambda: Interpolator(2, 2**20 + 1), "channels must be at most 1048576"),
        (lambda: Interpolator(2**62, 4), "factor must be at most 1048576"),
    ],
    ids=["dec-factor", "dec-channels", "dec-both", "factor", "factor-before-method", "channels-before-method",
         "method", "method-case", "factor-cap", "channels-cap", "factor-huge"],
)
def test_construction_refusals(call, text):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == text


def test_largest_factor_is_accepted_and_sizes_are_checked():
    up = Interpolator(2**20, 1, "zero_insert")
    out = up.process(column([5]))
    assert out.shape == (2**20, 1) and out[0, 0] == 5 and not out[1:].any()
    # rows × factor beyond what an array can hold: refused before anything is written
    big = np.lib.stride_tricks.as_strided(np.zeros(1, F32), shape=(2**43, 1), strides=(0, 4))
    with pytest.raises(MemoryError):
        up.process(big)  # 2**63 output rows: the size computation itself overflows
    np.testing.assert_array_equal(up.process(column([1]))[:2], column([1, 0]))


def test_argument_conversion():
    with pytest.raises(OverflowError):
        Decimator(-1, 4)
    with pytest.raises(TypeError, match="^argument 'factor': "):
        Decimator(2.0, 4)
    with pytest.raises(TypeError, match="^argument 'method': 'NoneType' object cannot be converted to 'str'$"):
        Interpolator(2, 4, None)
    with pytest.raises(TypeError, match="^argument 'input': 'ndarray' object cannot be converted to '2-D float32 array'$"):
        Decimator(2, 4).process(np.zeros((3, 4)))
    assert Interpolator(factor=2, channels=1, method="zero_order").method == "zero_order"


def test_reprs_properties_and_signatures():
    up = Interpolator(4, 8)
    assert repr(up) == "Interpolator(factor=4, channels=8, method='linear')"
    assert (up.factor, up.channels, up.method) == (4, 8, "linear")
    assert repr(Interpolator(2, 3, "zero_insert")) == "Interpolator(factor=2, channels=3, method='zero_insert')"
    d = Decimator(4, 70)
    assert repr(d) == "Decimator(factor=4, channels=70)"
    assert (d.factor, d.channels) == (4, 70)
    assert str(inspect.signature(Decimator)) == "(factor, channels)"
    assert str(inspect.signature(Interpolator)) == "(factor, channels, method='linear')"
    assert Decimator.factor.__doc__ == "Get the decimation factor."
    assert Interpolator.factor.__doc__ == "Get the interpolation factor."
    assert Decimator.channels.__doc__ == "Get the number of channels."
    assert Interpolator.method.__doc__ == "Get the interpolation method."
    with pytest.raises(AttributeError):
        d.factor = 2


def test_results_are_fresh_arrays():
    x = np.ones((4, 2), F32)
    x.setflags(write=False)
    for obj in (Decimator(1, 2), Interpolator(1, 2)):
        y = obj.process(x)
        assert y.flags.c_contiguous and y.flags.writeable and y.flags.owndata
        assert y.dtype == F32 and y is not x
