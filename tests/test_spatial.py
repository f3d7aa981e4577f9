"""CAR, SurfaceLaplacian and ChannelRouter: NumPy oracles that follow the specified
float32 arithmetic step by step, every channel-count variant, memory layouts,
refusals (with the sequence limits), reprs and properties."""

import inspect
import re

import numpy as np
import pytest

from layouts import VIEWS, VIEW_IDS
from vorla import CAR, ChannelRouter, SurfaceLaplacian

F32 = np.float32
NAN = float("nan")
LIMIT = 2**20


def exactly(text):
    return "^" + re.escape(text) + "$"


def assert_bits(a, b):
    """Same dtype, shape and bit patterns (NaN payloads and signed zeros included)."""
    a, b = np.asarray(a), np.asarray(b)
    assert a.dtype == b.dtype == F32 and a.shape == b.shape
    np.testing.assert_array_equal(a.view(np.uint32), b.view(np.uint32))


def noisy(rng, rows, channels):
    """Unit noise with offsets, a few exact zeros and large values (no subnormals)."""
    x = (rng.standard_normal((rows, channels)) * 3 + rng.standard_normal(channels) * 50).astype(F32)
    x[rng.random(x.shape) < 0.03] = 0.0
    x[rng.random(x.shape) < 0.03] = F32(1e30)
    return x


# ---- oracles: the specified float32 arithmetic, one operation at a time ----

def ref_car(x):
    rows, n = x.shape
    s = np.zeros(rows, F32)
    for c in range(n):  # the sum runs in channel order, each addition rounded
        s = s + x[:, c]
    mean = s / F32(n)
    return x - mean[:, None]


def strip_lists(n):
    return [[j for j in (i - 1, i + 1) if 0 <= j < n] for i in range(n)]


def ref_weighted(x, lists):
    """Fixed tables: acc = 0, acc + (1/count) * x[n] per neighbour, y = x - acc."""
    y = np.empty_like(x)
    for i, nbrs in enumerate(lists):
        acc = np.zeros(x.shape[0], F32)
        w = F32(1) / F32(len(nbrs)) if nbrs else F32(0)
        for n in nbrs:
            acc = acc + w * x[:, n]
        y[:, i] = x[:, i] - acc
    return y


def ref_divided(x, lists):
    """Variable tables: the neighbour sum in list order divided by the count."""
    y = np.empty_like(x)
    for i, nbrs in enumerate(lists):
        if not nbrs:
            y[:, i] = x[:, i]
            continue
        s = np.zeros(x.shape[0], F32)
        for n in nbrs:
            s = s + x[:, n]
        y[:, i] = x[:, i] - s / F32(len(nbrs))
    return y


CAR_COUNTS = [4, 8, 16, 32, 64, 1, 2, 3, 5, 70]
CAR_IDS = [f"{'fixed' if n in (4, 8, 16, 32, 64) else 'general'}-{n}" for n in CAR_COUNTS]
STRIP_COUNTS = [4, 8, 16, 32, 64, 2, 3, 5, 70]
STRIP_IDS = [f"{'fixed' if n in (4, 8, 16, 32, 64) else 'general'}-{n}" for n in STRIP_COUNTS]


# ---- CAR ----

@pytest.mark.parametrize("channels", CAR_COUNTS, ids=CAR_IDS)
def test_car_matches_reference(rng, channels):
    for rows in (37, 8, 1, 0):  # rows handled eight at a time, then one by one
        x = noisy(rng, rows, channels)
        assert_bits(CAR(channels).process(x), ref_car(x))


def test_car_rows_have_zero_mean(rng):
    x = rng.standard_normal((200, 16)).astype(F32)
    y = CAR(16).process(x)
    np.testing.assert_allclose(y.mean(axis=1, dtype=np.float64), 0.0, atol=1e-6)


def test_car_one_channel_gives_zeros(rng):
    x = noisy(rng, 50, 1)
    assert_bits(CAR(1).process(x), np.zeros((50, 1), F32))


def test_car_rows_are_independent(rng):
    x = noisy(rng, 30, 8)
    car = CAR(8)
    whole = car.process(x)
    assert_bits(np.concatenate([car.process(x[i:i + 1]) for i in range(30)]), whole)
    assert car.reset() is None
    assert_bits(car.process(x), whole)


def test_car_special_values():
    x = np.array([[1.0, NAN, 2.0, 3.0], [np.inf, 1.0, 2.0, 3.0], [3e38, 3e38, 0.0, 0.0]], F32)
    y = CAR(4).process(x)
    assert np.isnan(y[0]).all() and np.isnan(y[1, 0]) and (y[1, 1:] == -np.inf).all()
    assert (np.isinf(y[2])).all()  # the sum overflows in float32


# ---- SurfaceLaplacian ----

@pytest.mark.parametrize("channels", STRIP_COUNTS, ids=STRIP_IDS)
def test_linear_matches_reference(rng, channels):
    ref = ref_weighted if channels in (4, 8, 16, 32, 64) else ref_divided
    lap = SurfaceLaplacian.linear(channels)
    for rows in (23, 1, 0):
        x = noisy(rng, rows, channels)
        assert_bits(lap.process(x), ref(x, strip_lists(channels)))


def test_linear_8_formula(rng):
    x = rng.standard_normal((10, 8)).astype(F32)
    expected = np.empty_like(x)
    expected[:, 0] = x[:, 0] - x[:, 1]
    expected[:, 1:7] = x[:, 1:7] - (x[:, 0:6] + x[:, 2:8]) / F32(2)
    expected[:, 7] = x[:, 7] - x[:, 6]
    assert_bits(SurfaceLaplacian.linear(8).process(x), expected)


def test_linear_small_strips():
    x = np.array([[1.0, 5.0], [-2.0, 0.5]], F32)
    assert_bits(SurfaceLaplacian.linear(2).process(x), np.array([[-4.0, 4.0], [-2.5, 2.5]], F32))
    x3 = np.array([[1.0, 4.0, 9.0]], F32)
    assert_bits(SurfaceLaplacian.linear(3).process(x3), np.array([[-3.0, -1.0, 5.0]], F32))


CUSTOM_CASES = [
    ("strip-4", 4, [[1], [0, 2], [1, 3], [2]]),
    ("empty-list-passes-through", 3, [[1, 2], [], [0]]),
    ("repeated-index-counts-twice", 3, [[1, 1], [0, 2, 2, 0], [0, 1]]),
    ("asymmetric", 4, [[3], [3], [3], [0, 1, 2]]),
    ("one-channel", 1, [[]]),
]


@pytest.mark.parametrize("channels, lists", [c[1:] for c in CUSTOM_CASES], ids=[c[0] for c in CUSTOM_CASES])
def test_custom_matches_reference(rng, channels, lists):
    x = noisy(rng, 40, channels)
    assert_bits(SurfaceLaplacian.custom(channels, lists).process(x), ref_divided(x, lists))


def test_custom_list_values(rng):
    x = np.array([[1.0, 2.0, 7.0]], F32)
    y = SurfaceLaplacian.custom(3, [[], [1 - 1, 0], (1,)]).process(x)  # any sequences, tuples too
    assert_bits(y, np.array([[1.0, 1.0, 5.0]], F32))
    y = SurfaceLaplacian.custom(3, [[1, 1], [0], [0]]).process(x)
    assert_bits(y[:, 0], np.array([-1.0], F32))  # [1, 1] subtracts x[1] itself


@pytest.mark.parametrize("channels", [4, 8, 16, 32, 64])
def test_fixed_and_general_strips_agree(rng, channels):
    # The fixed table multiplies by 1/count, the custom lists divide by the count:
    # allowed to differ in the last bit, and for counts 1 and 2 they do not.
    x = noisy(rng, 64, channels)
    fixed = SurfaceLaplacian.linear(channels).process(x)
    general = SurfaceLaplacian.custom(channels, strip_lists(channels)).process(x)
    np.testing.assert_allclose(fixed, general, rtol=2e-7, atol=0)
    x = rng.standard_normal((64, channels)).astype(F32)
    assert_bits(SurfaceLaplacian.linear(channels).process(x),
                SurfaceLaplacian.custom(channels, strip_lists(channels)).process(x))


@pytest.mark.parametrize("make", [lambda: SurfaceLaplacian.linear(8), lambda: SurfaceLaplacian.linear(5),
                                  lambda: SurfaceLaplacian.custom(3, [[1, 2], [0], [0, 1]])],
                         ids=["fixed", "general-strip", "custom"])
def test_constant_rows_filter_to_zero(make):
    lap = make()
    x = np.full((4, lap.channels), 3.25, F32)
    assert_bits(lap.process(x), np.zeros_like(x))
    assert lap.reset() is None


# ---- ChannelRouter ----

PERM32 = [int(v) for v in np.random.default_rng(5).permutation(32)]
ROUTES = [
    ("identity-4", lambda: ChannelRouter.identity(4), 4, list(range(4))),
    ("identity-64", lambda: ChannelRouter.identity(64), 64, list(range(64))),
    ("identity-general-5", lambda: ChannelRouter.identity(5), 5, list(range(5))),
    ("permute-8-reversed", lambda: ChannelRouter.permute(8, list(range(7, -1, -1))), 8, list(range(7, -1, -1))),
    ("permute-4-repeats", lambda: ChannelRouter.permute(4, [0, 0, 1, 1]), 4, [0, 0, 1, 1]),
    ("permute-32", lambda: ChannelRouter.permute(32, PERM32), 32, PERM32),
    ("select-8-4", lambda: ChannelRouter.select(8, [7, 1, 1, 3]), 8, [7, 1, 1, 3]),
    ("select-16-8", lambda: ChannelRouter.select(16, list(range(15, 0, -2))), 16, list(range(15, 0, -2))),
    ("select-16-16", lambda: ChannelRouter.select(16, [3] * 16), 16, [3] * 16),
    ("select-general-4-3", lambda: ChannelRouter.select(4, [2, 2, 0]), 4, [2, 2, 0]),
    ("select-general-8-3", lambda: ChannelRouter.select(8, (0, 2, 4)), 8, [0, 2, 4]),
    ("select-general-3-70", lambda: ChannelRouter.select(3, [k % 3 for k in range(70)]), 3,
     [k % 3 for k in range(70)]),
]


def payloads(rng, rows, channels):
    """Values whose bits must survive routing: NaN payloads, signed zeros, subnormals."""
    bits = rng.integers(0, 2**32, size=(rows, channels), dtype=np.uint64).astype(np.uint32)
    x = bits.view(F32).copy()
    x[:1, :] = -0.0
    return x


@pytest.mark.parametrize("make, in_channels, indices", [c[1:] for c in ROUTES], ids=[c[0] for c in ROUTES])
def test_router_matches_fancy_indexing(rng, make, in_channels, indices):
    router = make()
    assert (router.in_channels, router.out_channels) == (in_channels, len(indices))
    for rows in (21, 4, 1, 0):
        x = payloads(rng, rows, in_channels)
        assert_bits(router.process(x), x[:, indices])


def test_empty_router():
    router = ChannelRouter.permute(0, [])
    assert (router.in_channels, router.out_channels) == (0, 0)
    assert_bits(router.process(np.zeros((6, 0), F32)), np.zeros((6, 0), F32))
    assert repr(router) == "ChannelRouter(in_channels=0, out_channels=0)"


def test_router_reset_is_a_no_op(rng):
    router = ChannelRouter.select(8, [3, 1])
    x = payloads(rng, 5, 8)
    assert router.reset() is None
    assert_bits(router.process(x), x[:, [3, 1]])


# ---- every class: layouts, empty blocks, fresh results ----

SPATIAL = [
    ("car-fixed", lambda: CAR(8), 8),
    ("car-general", lambda: CAR(5), 5),
    ("laplacian-fixed", lambda: SurfaceLaplacian.linear(8), 8),
    ("laplacian-general", lambda: SurfaceLaplacian.linear(5), 5),
    ("laplacian-custom", lambda: SurfaceLaplacian.custom(5, [[4], [0, 2], [], [2, 2], [0, 1, 2, 3]]), 5),
    ("router-fixed", lambda: ChannelRouter.select(8, [6, 0, 3, 3]), 8),
    ("router-general", lambda: ChannelRouter.select(5, [4, 0, 0]), 5),
]



@pytest.mark.parametrize("layout", VIEWS, ids=VIEW_IDS)
@pytest.mark.parametrize("make, channels", [c[1:] for c in SPATIAL], ids=[c[0] for c in SPATIAL])
def test_any_layout_gives_the_c_order_result(rng, layout, make, channels):
    view = layout(noisy(rng, 33, 2 * channels), channels)
    assert view.shape[1] == channels and not (view.flags.c_contiguous and view.flags.aligned)
    obj = make()
    assert_bits(obj.process(view), obj.process(np.ascontiguousarray(view)))


@pytest.mark.parametrize("make, channels", [c[1:] for c in SPATIAL], ids=[c[0] for c in SPATIAL])
def test_results_are_new_arrays(rng, make, channels):
    obj = make()
    x = noisy(rng, 7, channels)
    x.setflags(write=False)
    before = x.copy()
    y = obj.process(x)
    assert y.flags.c_contiguous and y.flags.writeable and y.flags.owndata and y.dtype == F32
    assert obj.process(x) is not y
    assert_bits(x, before)
    empty = obj.process(np.zeros((0, channels), F32))
    assert empty.shape == (0, y.shape[1]) and empty.dtype == F32


MISMATCHES = [
    ("car", lambda: CAR(8), 7, "Channel count mismatch: CAR configured for 8 channels, got 7"),
    ("car-general", lambda: CAR(3), 4, "Channel count mismatch: CAR configured for 3 channels, got 4"),
    ("laplacian", lambda: SurfaceLaplacian.linear(4), 3,
     "Channel count mismatch: SurfaceLaplacian configured for 4 channels, got 3"),
    ("laplacian-custom", lambda: SurfaceLaplacian.custom(2, [[1], [0]]), 0,
     "Channel count mismatch: SurfaceLaplacian configured for 2 channels, got 0"),
    ("router", lambda: ChannelRouter.select(8, [1]), 4,
     "Channel count mismatch: ChannelRouter configured for 8 input channels, got 4"),
    ("router-empty", lambda: ChannelRouter.permute(0, []), 1,
     "Channel count mismatch: ChannelRouter configured for 0 input channels, got 1"),
]


@pytest.mark.parametrize("make, cols, text", [c[1:] for c in MISMATCHES], ids=[c[0] for c in MISMATCHES])
def test_channel_mismatch(make, cols, text):
    with pytest.raises(ValueError, match=exactly(text)):
        make().process(np.zeros((3, cols), F32))


@pytest.mark.parametrize("value, text", [
    (np.zeros((4, 4)), "argument 'input': 'ndarray' object cannot be converted to '2-D float32 array'"),
    (np.zeros(4, F32), "argument 'input': 'ndarray' object cannot be converted to '2-D float32 array'"),
    ([[0.0] * 4], "argument 'input': 'list' object cannot be converted to '2-D float32 array'"),
], ids=["float64", "one-dimensional", "list"])
def test_inputs_not_converted(value, text):
    for obj in (CAR(4), SurfaceLaplacian.linear(4), ChannelRouter.identity(4)):
        with pytest.raises(TypeError, match=exactly(text)):
            obj.process(value)


# ---- factory refusals ----

class Exploding:
    """An index whose conversion fails loudly: reaching it means a check came too late."""

    def __index__(self):
        raise AssertionError("element converted")


class LongSequence:
    """A sequence that claims many items and refuses to hand out any."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        raise AssertionError("element read")


REFUSALS = [
    ("car-zero", lambda: CAR(0), ValueError, "channels must be at least 1"),
    ("car-huge", lambda: CAR(LIMIT + 1), ValueError, "channels must be at most 1048576"),
    ("select-huge-in-channels", lambda: ChannelRouter.select(2**63, [0]), ValueError,
     "in_channels must be at most 1048576"),
    ("identity-zero", lambda: ChannelRouter.identity(0), ValueError, "channels must be at least 1"),
    ("identity-huge", lambda: ChannelRouter.identity(LIMIT + 1), ValueError, "channels must be at most 1048576"),
    ("select-empty", lambda: ChannelRouter.select(4, []), ValueError, "indices must not be empty"),
    ("select-out-of-bounds", lambda: ChannelRouter.select(8, [0, 9]), ValueError,
     "Index 1 out of bounds: indices[1] = 9 (must be < 8)"),
    ("select-first-bad-wins", lambda: ChannelRouter.select(2, [0, 1, 5, 7]), ValueError,
     "Index 2 out of bounds: indices[2] = 5 (must be < 2)"),
    ("select-huge-index", lambda: ChannelRouter.select(3, [2**64 - 1]), ValueError,
     "Index 0 out of bounds: indices[0] = 18446744073709551615 (must be < 3)"),
    ("permute-length", lambda: ChannelRouter.permute(4, [0, 1, 2]), ValueError,
     "indices length (3) must match channels (4)"),
    ("permute-length-before-bounds", lambda: ChannelRouter.permute(2, [9, 9, 9]), ValueError,
     "indices length (3) must match channels (2)"),
    ("permute-out-of-bounds", lambda: ChannelRouter.permute(4, [3, 2, 1, 4]), ValueError,
     "Index 3 out of bounds: indices[3] = 4 (must be < 4)"),
    ("select-too-many", lambda: ChannelRouter.select(4, LongSequence(LIMIT + 1)), ValueError,
     "indices must have at most 1048576 elements"),
    ("permute-too-many", lambda: ChannelRouter.permute(4, [Exploding()] * (LIMIT + 1)), ValueError,
     "indices must have at most 1048576 elements"),
    ("linear-zero", lambda: SurfaceLaplacian.linear(0), ValueError, "Linear Laplacian requires at least 2 channels"),
    ("linear-one", lambda: SurfaceLaplacian.linear(1), ValueError, "Linear Laplacian requires at least 2 channels"),
    ("linear-huge", lambda: SurfaceLaplacian.linear(LIMIT + 1), ValueError, "channels must be at most 1048576"),
    ("custom-zero", lambda: SurfaceLaplacian.custom(0, []), ValueError, "channels must be at least 1"),
    ("custom-lists", lambda: SurfaceLaplacian.custom(3, [[1], [0]]), ValueError,
     "neighbors list length (2) must match channels (3)"),
    ("custom-index", lambda: SurfaceLaplacian.custom(3, [[1], [5], [0]]), ValueError,
     "Invalid neighbor index 5 for 3 channels"),
    ("custom-self", lambda: SurfaceLaplacian.custom(3, [[0], [0], [1]]), ValueError,
     "Channel 0 cannot be its own neighbor"),
    ("custom-first-offender-decides", lambda: SurfaceLaplacian.custom(3, [[1, 2], [1, 7], [9]]), ValueError,
     "Channel 1 cannot be its own neighbor"),
    ("custom-bounds-before-self", lambda: SurfaceLaplacian.custom(2, [[1], [3, 1]]), ValueError,
     "Invalid neighbor index 3 for 2 channels"),
    ("custom-huge-channels", lambda: SurfaceLaplacian.custom(LIMIT + 1, [[]]), ValueError,
     "channels must be at most 1048576"),
    ("custom-too-many-lists", lambda: SurfaceLaplacian.custom(4, LongSequence(LIMIT + 1)), ValueError,
     "neighbors must have at most 1048576 elements"),
    ("custom-too-many-indices", lambda: SurfaceLaplacian.custom(1025, [[Exploding()] * 1024] * 1025), ValueError,
     "neighbors must hold at most 1048576 indices in total"),
    ("custom-two-long-lists", lambda: SurfaceLaplacian.custom(2, [[1] * 600000, [0] * 600000]), ValueError,
     "neighbors must hold at most 1048576 indices in total"),
    ("custom-long-inner-list", lambda: SurfaceLaplacian.custom(1, [LongSequence(LIMIT + 1)]), ValueError,
     "neighbors must hold at most 1048576 indices in total"),
]


@pytest.mark.parametrize("make, kind, text", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_factory_refusals(make, kind, text):
    with pytest.raises(kind, match=exactly(text)):
        make()


CONVERSIONS = [
    ("negative-index", lambda: ChannelRouter.select(4, [0, -1]), OverflowError, None),
    ("index-too-large", lambda: ChannelRouter.select(4, [2**64]), OverflowError, None),
    ("negative-channels", lambda: CAR(-1), OverflowError, None),
    ("float-index", lambda: ChannelRouter.permute(2, [0, 1.0]), TypeError, "^" + re.escape("argument 'indices': ")),
    ("str-indices", lambda: ChannelRouter.select(4, "01"), TypeError,
     exactly("argument 'indices': a 'str' cannot be taken as a sequence of values")),
    ("int-indices", lambda: ChannelRouter.select(4, 3), TypeError,
     exactly("argument 'indices': 'int' object cannot be converted to 'Sequence'")),
    ("flat-neighbors", lambda: SurfaceLaplacian.custom(2, [1, 0]), TypeError,
     exactly("argument 'neighbors': 'int' object cannot be converted to 'Sequence'")),
    ("str-neighbor-list", lambda: SurfaceLaplacian.custom(2, ["1", [0]]), TypeError,
     exactly("argument 'neighbors': a 'str' cannot be taken as a sequence of values")),
    ("negative-neighbor", lambda: SurfaceLaplacian.custom(2, [[1], [-1]]), OverflowError, None),
    ("float-channels", lambda: SurfaceLaplacian.linear(4.0), TypeError, "^" + re.escape("argument 'channels': ")),
    ("no-constructor-car-args", lambda: CAR(), TypeError,
     exactly("CAR.__new__() missing 1 required positional argument: 'channels'")),
    ("select-missing", lambda: ChannelRouter.select(4), TypeError,
     exactly("ChannelRouter.select() missing 1 required positional argument: 'indices'")),
    ("custom-keyword", lambda: SurfaceLaplacian.custom(2, neighbours=[[1], [0]]), TypeError,
     exactly("SurfaceLaplacian.custom() got an unexpected keyword argument 'neighbours'")),
]


@pytest.mark.parametrize("make, kind, pattern", [c[1:] for c in CONVERSIONS], ids=[c[0] for c in CONVERSIONS])
def test_arguments_refused_in_conversion(make, kind, pattern):
    with pytest.raises(kind, match=pattern):
        make()


def test_keywords_and_index_like_arguments(rng):
    x = payloads(rng, 3, 4)
    router = ChannelRouter.select(indices=np.array([3, True]), in_channels=np.int64(4))
    assert_bits(router.process(input=x), x[:, [3, 1]])
    lap = SurfaceLaplacian.custom(neighbors=((1,), (0,)), channels=2)
    assert lap.channels == 2
    assert ChannelRouter.permute(channels=2, indices=[1, 0]).out_channels == 2


def test_counts_at_the_limit_accepted():
    assert CAR(LIMIT).channels == LIMIT
    assert ChannelRouter.select(LIMIT, [LIMIT - 1]).in_channels == LIMIT
    assert ChannelRouter.identity(LIMIT).out_channels == LIMIT
    assert SurfaceLaplacian.linear(LIMIT).channels == LIMIT
    assert SurfaceLaplacian.custom(1, [[]] * 1).channels == 1


def test_no_constructors():
    for cls in (SurfaceLaplacian, ChannelRouter):
        with pytest.raises(TypeError, match=exactly(f"No constructor defined for {cls.__name__}")):
            cls()


# ---- reprs, properties, docs ----

REPRS = [
    (lambda: CAR(8), "CAR(channels=8)"),
    (lambda: CAR(3), "CAR(channels=3)"),
    (lambda: SurfaceLaplacian.linear(64), "SurfaceLaplacian(channels=64)"),
    (lambda: SurfaceLaplacian.custom(1, [[]]), "SurfaceLaplacian(channels=1)"),
    (lambda: ChannelRouter.select(8, [0, 2, 4]), "ChannelRouter(in_channels=8, out_channels=3)"),
    (lambda: ChannelRouter.identity(16), "ChannelRouter(in_channels=16, out_channels=16)"),
]


@pytest.mark.parametrize("make, text", REPRS, ids=[r[1] for r in REPRS])
def test_repr(make, text):
    assert repr(make()) == text == str(make())


def test_properties():
    car, lap, router = CAR(5), SurfaceLaplacian.linear(7), ChannelRouter.select(9, [8, 8])
    assert (car.channels, lap.channels, router.in_channels, router.out_channels) == (5, 7, 9, 2)
    for obj, name in ((car, "channels"), (lap, "channels"), (router, "in_channels"), (router, "out_channels")):
        assert type(getattr(obj, name)) is int
        with pytest.raises(AttributeError):
            setattr(obj, name, 1)
    assert CAR.channels.__doc__ == SurfaceLaplacian.channels.__doc__ == "Get the number of channels."
    assert ChannelRouter.in_channels.__doc__ == "Get the number of input channels."
    assert ChannelRouter.out_channels.__doc__ == "Get the number of output channels."


def test_signatures_and_docs():
    assert str(inspect.signature(CAR)) == "(channels)"
    assert str(inspect.signature(SurfaceLaplacian.linear)) == "(channels)"
    assert str(inspect.signature(SurfaceLaplacian.custom)) == "(channels, neighbors)"
    assert str(inspect.signature(ChannelRouter.identity)) == "(channels)"
    assert str(inspect.signature(ChannelRouter.select)) == "(in_channels, indices)"
    assert str(inspect.signature(ChannelRouter.permute)) == "(channels, indices)"
    for cls in (CAR, SurfaceLaplacian, ChannelRouter):
        assert str(inspect.signature(cls.process)) == "(self, /, input)"
        assert str(inspect.signature(cls.reset)) == "(self, /)"
        assert cls.reset.__doc__.endswith(
            f"{cls.__name__} is stateless, so this is a no-op. Provided for API consistency.\n")
    assert "indices[i] = j means output channel i comes from input channel j." in ChannelRouter.permute.__doc__
    assert "reference" in CAR.__doc__ and "volume" in SurfaceLaplacian.__doc__


def test_empty_router_with_many_rows_returns_at_once():
    x = np.broadcast_to(np.zeros((1, 0), F32), (2**40, 0))
    y = ChannelRouter.permute(0, []).process(x)
    assert y.shape == (2**40, 0)


def test_broadcast_inputs(rng):
    row = noisy(rng, 1, 8)
    x = np.broadcast_to(row, (5, 8))  # zero row stride
    for obj in (CAR(8), SurfaceLaplacian.linear(8), ChannelRouter.permute(8, list(range(7, -1, -1)))):
        assert_bits(obj.process(x), obj.process(np.ascontiguousarray(x)))
