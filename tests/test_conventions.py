"""The calling conventions every class and function shares: argument matching,
conversion, array acceptance, the borrow rules, the internal-error type and the
number style of messages. Converters are reached through the kit probe module, which
exposes each one directly."""

import math
import re

import numpy as np
import pytest

import _vorla_kit_probe as probe
import vorla

Iir = vorla.IirFilter


def message(exc_info):
    return str(exc_info.value)


# ---- argument matching ----

MATCHING = [
    ("missing-one", lambda: Iir.butterworth_lowpass(1000.0),
     "IirFilter.butterworth_lowpass() missing 1 required positional argument: 'cutoff'"),
    ("missing-two", lambda: probe.defaults(),
     "defaults() missing 2 required positional arguments: 'a' and 'b'"),
    ("missing-three", lambda: Iir.butterworth_bandpass(),
     "IirFilter.butterworth_bandpass() missing 3 required positional arguments: "
     "'sample_rate', 'low_cutoff', and 'high_cutoff'"),
    ("missing-after-keyword", lambda: Iir.butterworth_bandpass(low_cutoff=1.0),
     "IirFilter.butterworth_bandpass() missing 2 required positional arguments: 'sample_rate' and 'high_cutoff'"),
    ("too-many", lambda: Iir.butterworth_lowpass(1.0, 2.0, 3.0),
     "IirFilter.butterworth_lowpass() takes 2 positional arguments but 3 were given"),
    ("too-many-none-taken", lambda: vorla.OnlineStats(1),
     "OnlineStats.__new__() takes 0 positional arguments but 1 was given"),
    ("too-many-with-defaults", lambda: probe.defaults(1, 2, 3, 4, 5),
     "defaults() takes from 2 to 4 positional arguments but 5 were given"),
    ("unexpected-keyword", lambda: Iir.butterworth_lowpass(1000.0, cutof=3.0),
     "IirFilter.butterworth_lowpass() got an unexpected keyword argument 'cutof'"),
    ("multiple-values", lambda: Iir.butterworth_lowpass(1000.0, 40.0, sample_rate=1.0),
     "IirFilter.butterworth_lowpass() got multiple values for argument 'sample_rate'"),
    ("multiple-values-ctor", lambda: vorla.OnlineCov(4, channels=4),
     "OnlineCov.__new__() got multiple values for argument 'channels'"),
    ("method", lambda: Iir.butterworth_lowpass(1000.0, 40.0).process(),
     "IirFilter.process() missing 1 required positional argument: 'input'"),
]


@pytest.mark.parametrize("call, text", [c[1:] for c in MATCHING], ids=[c[0] for c in MATCHING])
def test_matching_errors(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert message(e) == text


def test_keywords_in_any_order_and_not_interned():
    name = "".join(["cut", "off"])  # a keyword string the matcher has not interned
    a = Iir.butterworth_lowpass(**{name: 40.0, "sample_rate": 1000.0})
    b = Iir.butterworth_lowpass(1000.0, 40.0)
    x = np.random.default_rng(1).standard_normal(64).astype(np.float32)
    np.testing.assert_array_equal(a.process(x), b.process(x))
    assert probe.defaults(b=2, a=1, d="x") == (1.0, 2.0, None, "x")


def test_matching_precedes_conversion():
    # "x" would fail conversion, but the missing argument is reported first.
    with pytest.raises(TypeError) as e:
        probe.defaults("x")
    assert message(e) == "defaults() missing 1 required positional argument: 'b'"
    # Conversion runs in parameter order: 'a' fails before 'b'.
    with pytest.raises(TypeError) as e:
        probe.defaults("x", "y")
    assert message(e) == "argument 'a': must be real number, not str"


def test_no_argument_methods_refuse_arguments():
    with pytest.raises(TypeError):
        Iir.butterworth_lowpass(1000.0, 40.0).reset(1)


# ---- scalar conversion ----

class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Float:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


FMAX = float(np.finfo(np.float32).max)

SCALARS_OK = [
    ("f32-int", probe.f32, 1000, 1000.0),
    ("f32-bool", probe.f32, True, 1.0),
    ("f32-rounds", probe.f32, 0.1, float(np.float32(0.1))),
    ("f32-overflow", probe.f32, 1e300, math.inf),
    ("f32-overflow-neg", probe.f32, -1e300, -math.inf),
    ("f32-below-halfway-to-overflow", probe.f32, float(np.nextafter(FMAX + 2.0**103, 0)), FMAX),
    ("f32-halfway-to-overflow", probe.f32, FMAX + 2.0**103, math.inf),
    ("f32-index", probe.f32, Index(3), 3.0),
    ("f32-float", probe.f32, Float(2.5), 2.5),
    ("f64-keeps", probe.f64, 0.1, 0.1),
    ("u64-bool", probe.u64, True, 1),
    ("u64-max", probe.u64, 2**64 - 1, 2**64 - 1),
    ("u64-index", probe.u64, Index(7), 7),
    ("u32-max", probe.u32, 2**32 - 1, 2**32 - 1),
    ("u8-max", probe.u8, 255, 255),
    ("i64-neg", probe.i64, -(2**63), -(2**63)),
    ("i32-min", probe.i32, -(2**31), -(2**31)),
    ("i8-min", probe.i8, -128, -128),
    ("string", probe.string, "héllo", "héllo"),
    ("sequence-list", probe.sequence_f64, [1, 2.5, True], 4.5),
    ("sequence-tuple", probe.sequence_f64, (1.0, 2.0), 3.0),
    ("sequence-array", probe.sequence_f64, np.arange(4.0), 6.0),
    ("sequence-empty", probe.sequence_f32, [], 0),
]


@pytest.mark.parametrize("fn, value, expected", [c[1:] for c in SCALARS_OK], ids=[c[0] for c in SCALARS_OK])
def test_scalar_conversion(fn, value, expected):
    assert fn(value) == expected


def test_nan_passes():
    assert math.isnan(probe.f32(math.nan))
    assert math.isnan(probe.f64(math.nan))


SCALARS_BAD = [
    ("f32-str", probe.f32, "1", TypeError, "argument 'value': must be real number, not str"),
    ("f64-none", probe.f64, None, TypeError, "argument 'value': must be real number, not NoneType"),
    ("u64-float", probe.u64, 4.0, TypeError, "argument 'value': 'float' object cannot be interpreted as an integer"),
    ("u64-negative", probe.u64, -1, OverflowError, None),
    ("u64-huge", probe.u64, 2**64, OverflowError, None),
    ("u32-range", probe.u32, 2**32, OverflowError, "out of range integral type conversion attempted"),
    ("u8-range", probe.u8, 256, OverflowError, "out of range integral type conversion attempted"),
    ("i32-range", probe.i32, 2**31, OverflowError, "out of range integral type conversion attempted"),
    ("i8-range", probe.i8, -129, OverflowError, "out of range integral type conversion attempted"),
    ("string-int", probe.string, 5, TypeError, "argument 'value': 'int' object cannot be converted to 'str'"),
    ("sequence-str", probe.sequence_f32, "abc", TypeError,
     "argument 'value': a 'str' cannot be taken as a sequence of values"),
    ("sequence-int", probe.sequence_f32, 5, TypeError, "argument 'value': 'int' object cannot be converted to 'Sequence'"),
    ("sequence-item", probe.sequence_f32, [1.0, "a"], TypeError, "argument 'value': must be real number, not str"),
]


@pytest.mark.parametrize("fn, value, exc, text", [c[1:] for c in SCALARS_BAD], ids=[c[0] for c in SCALARS_BAD])
def test_scalar_conversion_errors(fn, value, exc, text):
    with pytest.raises(exc) as e:
        fn(value)
    assert type(e.value) is exc
    if text is not None:
        assert message(e) == text
    if exc is OverflowError:
        assert not message(e).startswith("argument")  # overflow is never wrapped


def test_wrapping_keeps_the_cause():
    class Bad:
        def __float__(self):
            raise TypeError("no float here") from KeyError("root")

    with pytest.raises(TypeError) as e:
        probe.f64(Bad())
    assert message(e) == "argument 'value': no float here"
    assert isinstance(e.value.__cause__, KeyError)


def test_other_errors_pass_unchanged():
    class Bad:
        def __float__(self):
            raise ZeroDivisionError("boom")

    with pytest.raises(ZeroDivisionError, match="^boom$"):
        probe.f64(Bad())


# ---- arrays ----

def f32(*shape):
    return np.arange(int(np.prod(shape)), dtype=np.float32).reshape(shape)


ARRAYS_BAD = [
    ("float64", probe.vector_f32, np.zeros(3), "'ndarray' object cannot be converted to '1-D float32 array'"),
    ("list", probe.vector_f32, [1.0], "'list' object cannot be converted to '1-D float32 array'"),
    ("scalar", probe.vector_f32, np.float32(1), "'float32' object cannot be converted to '1-D float32 array'"),
    ("two-dims", probe.vector_f32, f32(2, 2), "'ndarray' object cannot be converted to '1-D float32 array'"),
    ("byteswapped", probe.vector_f32, np.zeros(3, ">f4"), "'ndarray' object cannot be converted to '1-D float32 array'"),
    ("float32-for-float64", probe.vector_f64, f32(3), "'ndarray' object cannot be converted to '1-D float64 array'"),
    ("one-dim-for-block", probe.block_f32, f32(3), "'ndarray' object cannot be converted to '2-D float32 array'"),
    ("int-for-strided", probe.strided_f32, np.zeros((2, 2), np.int32),
     "'ndarray' object cannot be converted to '2-D float32 array'"),
    ("two-dims-for-stack", probe.stack_f64, np.zeros((2, 2)),
     "'ndarray' object cannot be converted to '3-D float64 array'"),
    ("float32-for-stack", probe.stack_f64, f32(2, 2, 2),
     "'ndarray' object cannot be converted to '3-D float64 array'"),
]


@pytest.mark.parametrize("fn, value, text", [c[1:] for c in ARRAYS_BAD], ids=[c[0] for c in ARRAYS_BAD])
def test_array_conversion_errors(fn, value, text):
    with pytest.raises(TypeError) as e:
        fn(value)
    assert message(e) == f"argument 'input': {text}"


@pytest.mark.parametrize("value", [f32(8)[::2], f32(8)[::-1]], ids=["step", "reversed"])
def test_non_contiguous_vector(value):
    with pytest.raises(TypeError) as e:
        probe.vector_f32(value)
    assert message(e) == "The given array is not contiguous"
    assert probe.vector_f32(value.copy()) == (4 if len(value) == 4 else 8, float(value.sum()))


def test_vector_accepts_read_only_empty_and_subclasses():
    x = f32(5)
    x.setflags(write=False)
    assert probe.vector_f32(x) == (5, 10.0)
    assert probe.vector_f32(np.zeros(0, np.float32)) == (0, 0.0)

    class Sub(np.ndarray):
        pass

    assert probe.vector_f32(f32(3).view(Sub)) == (3, 3.0)
    assert probe.vector_f64(np.arange(3.0)) == (3, 3.0)


@pytest.mark.parametrize(
    "view",
    [
        lambda x: np.asfortranarray(x),
        lambda x: x[:, ::2],
        lambda x: x[::-1],
        lambda x: x[::2, ::-1],
        lambda x: x.T.copy().T,
    ],
    ids=["fortran", "column-step", "reversed-rows", "mixed", "transposed"],
)
def test_strided_reads_any_layout(view):
    x = view(f32(6, 4))
    out = probe.strided_f32(x)
    np.testing.assert_array_equal(out, np.ascontiguousarray(x))
    assert out.flags.c_contiguous


def test_block_needs_c_order():
    x = f32(6, 4)
    np.testing.assert_array_equal(probe.block_f32(x), x)
    assert probe.block_f32(np.zeros((0, 3), np.float32)).shape == (0, 3)
    for bad in (np.asfortranarray(x), x[::2], x[:, 1:]):
        with pytest.raises(TypeError) as e:
            probe.block_f32(bad)
        assert message(e) == "The given array is not contiguous"


def test_stack_needs_c_order_and_builds_three_dims():
    x = np.arange(24.0).reshape(2, 3, 4)
    out = probe.stack_f64(x)
    np.testing.assert_array_equal(out, x)
    assert out.shape == (2, 3, 4) and out.flags.c_contiguous
    assert probe.stack_f64(np.zeros((0, 3, 3))).shape == (0, 3, 3)
    for bad in (np.asfortranarray(x), x[:, ::2], x.transpose(0, 2, 1)):
        with pytest.raises(TypeError) as e:
            probe.stack_f64(bad)
        assert message(e) == "The given array is not contiguous"


def test_contiguity_is_checked_after_all_conversions():
    # Both arguments are looked at; the layout error is not wrapped.
    f = Iir.butterworth_lowpass(1000.0, 40.0)
    with pytest.raises(TypeError) as e:
        f.process(input=f32(8)[::2])
    assert message(e) == "The given array is not contiguous"


# ---- array-likes, fixed-length sequences, one value or many ----

class ArrayLike:
    def __array__(self, dtype=None, copy=None):
        return np.arange(6, dtype=np.int16).reshape(3, 2)


COERCIBLE = [
    ("nested-list", [[1, 2.5], [3, 4]]),
    ("tuple", (1.0, 2.0, 3.0)),
    ("scalar", 2.5),
    ("int-array", np.arange(6).reshape(2, 3)),
    ("float32-fortran", np.asfortranarray(np.arange(6, dtype=np.float32).reshape(3, 2))),
    ("byteswapped", np.arange(4.0).astype(">f8")),
    ("strided", np.arange(12.0)[::3]),
    ("bools", [True, False]),
    ("none", None),
    ("numeric-strings", ["1.5", "2"]),
    ("array-protocol", ArrayLike()),
    ("empty", []),
    ("three-dims", np.ones((2, 1, 3))),
]


@pytest.mark.parametrize("value", [c[1] for c in COERCIBLE], ids=[c[0] for c in COERCIBLE])
def test_coerced_arrays_read_as_numpy_asarray(value):
    expected = np.asarray(value, dtype=np.float64)
    assert probe.coerced_shape(value) == (str(expected.shape), expected.size)
    np.testing.assert_array_equal(probe.coerced_values(value), expected.ravel())


def test_coerced_arrays_cast_as_numpy_does():
    z = np.array([1 + 2j, -3j])
    with pytest.warns(np.exceptions.ComplexWarning):
        expected = np.asarray(z, dtype=np.float64)
    with pytest.warns(np.exceptions.ComplexWarning):
        np.testing.assert_array_equal(probe.coerced_values(z), expected)
    big = np.array([2**70], dtype=object)
    np.testing.assert_array_equal(probe.coerced_values(big), np.asarray(big, dtype=np.float64))


COERCE_ERRORS = [
    ("ragged", [[1, 2], [3]]),
    ("word", "abc"),
    ("dict", {}),
    ("object", object()),
    ("complex-item", [1j]),
    ("none-item", [[None, "x"]]),
]


@pytest.mark.parametrize("value", [c[1] for c in COERCE_ERRORS], ids=[c[0] for c in COERCE_ERRORS])
def test_coerced_array_errors_are_numpys(value):
    with pytest.raises(Exception) as expected:
        np.asarray(value, dtype=np.float64)
    kind = type(expected.value)
    with pytest.raises(kind) as e:
        probe.coerced_values(value)
    assert type(e.value) is kind
    text = str(expected.value)
    assert message(e) == (f"argument 'value': {text}" if kind is TypeError else text)


def test_pairs():
    assert probe.pair((1, 2.5)) == (1.0, 2.5)
    assert probe.pair(np.array([3.0, 4.0], np.float32)) == (3.0, 4.0)
    bad = [
        ([1, 2, 3], ValueError, "value must have exactly 2 elements, got 3"),
        ([], ValueError, "value must have exactly 2 elements, got 0"),
        ("ab", TypeError, "argument 'value': a 'str' cannot be taken as a sequence of values"),
        (5, TypeError, "argument 'value': 'int' object cannot be converted to 'Sequence'"),
        ([1, "a"], TypeError, "argument 'value': must be real number, not str"),
    ]
    for value, exc, text in bad:
        with pytest.raises(exc) as e:
            probe.pair(value)
        assert type(e.value) is exc and message(e) == text


ONE_OR_MANY = [
    ("float", probe.real_or_array, 2.5, ("one", 2.5)),
    ("int", probe.real_or_array, 3, ("one", 3.0)),
    ("numpy-scalar", probe.real_or_array, np.float32(1.5), ("one", 1.5)),
    ("zero-dim-array", probe.real_or_array, np.array(4.0), ("one", 4.0)),
    ("array", probe.real_or_array, np.ones(3, np.float32), ("many", 3.0)),
    ("pair-scalar", probe.real_or_pair, 5, ("one", 5.0)),
    ("pair-tuple", probe.real_or_pair, (1, 2), ("many", 3.0)),
    ("pair-array", probe.real_or_pair, np.array([1.5, 2.0]), ("many", 3.5)),
]


@pytest.mark.parametrize("fn, value, expected", [c[1:] for c in ONE_OR_MANY], ids=[c[0] for c in ONE_OR_MANY])
def test_one_or_many_takes_the_form_by_kind(fn, value, expected):
    assert fn(value) == expected


ONE_OR_MANY_BAD = [
    ("list-for-array", probe.real_or_array, [1.0, 2.0], TypeError,
     "argument 'value': 'list' object cannot be converted to '1-D float32 array'"),
    ("float64-array", probe.real_or_array, np.ones(2), TypeError,
     "argument 'value': 'ndarray' object cannot be converted to '1-D float32 array'"),
    ("two-dims", probe.real_or_array, np.ones((2, 2), np.float32), TypeError,
     "argument 'value': 'ndarray' object cannot be converted to '1-D float32 array'"),
    ("strided", probe.real_or_array, np.ones(4, np.float32)[::2], TypeError, "The given array is not contiguous"),
    ("str", probe.real_or_array, "1.0", TypeError, "argument 'value': must be real number, not str"),
    ("none", probe.real_or_pair, None, TypeError, "argument 'value': must be real number, not NoneType"),
    ("short-pair", probe.real_or_pair, [1.0], ValueError, "value must have exactly 2 elements, got 1"),
    ("bad-item", probe.real_or_pair, (1.0, None), TypeError, "argument 'value': must be real number, not NoneType"),
]


@pytest.mark.parametrize("fn, value, exc, text", [c[1:] for c in ONE_OR_MANY_BAD],
                         ids=[c[0] for c in ONE_OR_MANY_BAD])
def test_one_or_many_errors_name_the_form_taken(fn, value, exc, text):
    with pytest.raises(exc) as e:
        fn(value)
    assert type(e.value) is exc and message(e) == text


# ---- instances and borrows ----

def test_instance_conversion():
    a, b = probe.Counter(), probe.Counter()
    a.add(2.0)
    assert b.absorb(a) == 2.0
    with pytest.raises(TypeError) as e:
        b.absorb([1])
    assert message(e) == "argument 'other': 'list' object cannot be converted to 'Counter'"
    with pytest.raises(TypeError) as e:
        b.absorb(vorla.OnlineStats())
    assert message(e) == "argument 'other': 'OnlineStats' object cannot be converted to 'Counter'"


def test_instance_argument_that_is_self():
    c = probe.Counter()
    c.add(1.0)
    with pytest.raises(RuntimeError) as e:
        c.absorb(c)  # held exclusively as self, so it cannot be shared as the argument
    assert message(e) == "Already mutably borrowed"
    assert c.total == 1.0


class Reenter:
    """A number whose conversion calls back into an object."""

    def __init__(self, action, value=1.0):
        self.action, self.value = action, value

    def __float__(self):
        self.action()
        return self.value

    def __index__(self):
        self.action()
        return int(self.value)


def test_reentrant_exclusive_call_is_refused():
    s = vorla.OnlineStats()
    with pytest.raises(RuntimeError) as e:
        s.update(Reenter(lambda: s.update(1.0)))
    assert message(e) == "Already borrowed"
    assert s.count == 0  # refused call, object unchanged and usable
    s.update(2.0)
    assert s.count == 1


def test_reentrant_query_during_update_is_refused():
    s = vorla.OnlineStats()
    with pytest.raises(RuntimeError) as e:
        s.update(Reenter(lambda: s.mean))
    assert message(e) == "Already mutably borrowed"


def test_shared_borrows_nest_but_exclusive_waits():
    cov = vorla.OnlineCov(4)
    for row in np.eye(4):
        cov.update(row)
    seen = []
    assert cov.get(Reenter(lambda: seen.append(cov.count), 1), 1) == cov.covariance[1, 1]
    assert seen == [4]
    with pytest.raises(RuntimeError) as e:
        cov.get(Reenter(cov.reset, 1), 1)
    assert message(e) == "Already borrowed"
    assert cov.count == 4


# ---- internal-error type ----

def test_internal_error(capfd):
    with pytest.raises(BaseException) as e:
        probe.internal_check()
    err = type(e.value)
    assert err.__bases__ == (BaseException,)
    assert not issubclass(err, Exception)
    assert message(e) == "probe internal check failed: value 3"
    assert err.__name__ not in dir(vorla)
    assert "probe internal check failed: value 3" in capfd.readouterr().err
    # Made once: a second failure raises the same type.
    with pytest.raises(BaseException) as again:
        probe.internal_check()
    assert type(again.value) is err


# ---- number style ----

def positional(x, dtype):
    return np.format_float_positional(dtype(x), unique=True, trim="-")


SPECIALS = [(0.0, "0"), (-0.0, "-0"), (math.inf, "inf"), (-math.inf, "-inf"), (math.nan, "NaN"),
            (1000.0, "1000"), (2.5, "2.5"), (1e20, "1" + "0" * 20), (1e-7, "0.0000001")]


@pytest.mark.parametrize("value, text", SPECIALS)
def test_real_style_examples(value, text):
    assert probe.real64(value) == text
    assert probe.real32(value) == text


def test_real_style_matches_numpy(rng):
    bits32 = rng.integers(0, 2**32, 20000, dtype=np.uint64).astype(np.uint32).view(np.float32)
    bits64 = rng.integers(0, 2**63, 20000, dtype=np.uint64).view(np.float64)
    tame = rng.standard_normal(2000) * 10.0 ** rng.integers(-12, 12, 2000)
    for v in bits32[np.isfinite(bits32)]:
        assert probe.real32(float(v)) == positional(v, np.float32)
    for v in np.concatenate([bits64[np.isfinite(bits64)], tame]):
        assert probe.real64(float(v)) == positional(v, np.float64)
    assert probe.real32(0.1) == "0.1"
    assert probe.real32(3.4e38) == "34" + "0" * 37


@pytest.mark.parametrize(
    "value, text",
    [(0.03125, "0.0312"), (0.09375, "0.0938"), (2.0, "2.0000"), (1.58113883, "1.5811"), (-1e-9, "-0.0000"),
     (math.inf, "inf"), (-math.inf, "-inf"), (math.nan, "NaN")],
)
def test_fixed_style(value, text):
    assert probe.fixed(value, 4) == text


@pytest.mark.parametrize(
    "value, text",
    [(0.25, "2.500000e-1"), (0.0, "0.000000e0"), (123456.0, "1.234560e5"), (-1e-300, "-1.000000e-300")],
)
def test_exponent_style(value, text):
    assert probe.exponent(value, 6) == text


def test_messages_use_the_real_style():
    with pytest.raises(ValueError) as e:
        Iir.butterworth_lowpass(0.1, 40.0)
    nyquist = np.float32(0.5) * np.float32(0.1)
    assert message(e) == f"Cutoff frequency must be between 0 and {positional(nyquist, np.float32)} Hz (Nyquist)"
    assert re.fullmatch(r"IirFilter\(sample_rate=0\.1 Hz\)", repr(Iir.butterworth_lowpass(0.1, 0.01)))
