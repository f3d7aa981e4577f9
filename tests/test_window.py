"""Window functions: names, coefficients against scipy and the closed forms, figures of
merit against their textbook values, refusals (as ValueError, nothing on stderr)."""

import inspect
import math

import numpy as np
import pytest
from scipy import signal

from vorla import apply_window, coherent_gain, equivalent_noise_bandwidth, window_coefficient

F32 = np.float32
NAMES = {
    "rectangular": "boxcar",
    "hann": "hann",
    "hamming": "hamming",
    "blackman": "blackman",
    "blackman_harris": "blackmanharris",
}
UNKNOWN = "Unknown window type '{}'. Use: 'rectangular', 'hann', 'hamming', 'blackman', or 'blackman_harris'"


def formula(name, i, n):
    """The closed form in double precision, clamped at 0, rounded to float32."""
    if n == 1:
        return F32(1.0)
    c = i / (n - 1)
    cos = math.cos
    w = {
        "rectangular": lambda: 1.0,
        "hann": lambda: (1.0 - cos(c * 6.283185307179586)) * 0.5,
        "hamming": lambda: cos(c * 6.283185307179586) * -0.46 + 0.54,
        "blackman": lambda: (cos(c * 6.283185307179586) * -0.5 + 0.42) + cos(c * 12.566370614359172) * 0.08,
        "blackman_harris": lambda: ((cos(c * 6.283185307179586) * -0.48829 + 0.35875)
                                    + cos(c * 12.566370614359172) * 0.14128)
        + cos(c * 18.84955592153876) * -0.01168,
    }[name]()
    return F32(0.0) if w < 0.0 else F32(w)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("n", [1, 2, 3, 5, 64, 255, 256])
def test_coefficients_match_formula_and_scipy(name, n):
    ours = np.array([window_coefficient(name, i, n) for i in range(n)])
    expected = np.array([formula(name, i, n) for i in range(n)], dtype=np.float64)
    np.testing.assert_array_equal(ours, expected)
    # scipy's symmetric windows agree to within float32 rounding (Blackman's
    # negative end residue is clamped to exactly 0 here).
    ref = signal.get_window(NAMES[name], n, fftbins=False) if n > 1 else np.ones(1)
    np.testing.assert_allclose(ours, ref, rtol=0, atol=2e-7)
    # apply_window to ones gives the coefficients themselves.
    np.testing.assert_array_equal(apply_window(np.ones(n, F32), name), ours.astype(F32))


@pytest.mark.parametrize(
    "name, n, expected",
    [
        ("hann", 3, [0.0, 1.0, 0.0]),
        ("hamming", 5, [0.08, 0.54, 1.0, 0.54, 0.08]),
    ],
)
def test_small_windows(name, n, expected):
    got = [window_coefficient(name, i, n) for i in range(n)]
    np.testing.assert_allclose(got, expected, atol=1e-7)


def test_window_ends():
    assert window_coefficient("hann", 0, 256) == 0.0 and window_coefficient("hann", 255, 256) == 0.0
    assert window_coefficient("blackman", 0, 256) == 0.0  # exactly, not -1.4e-17
    assert window_coefficient("blackman_harris", 0, 256) == pytest.approx(0.00006, abs=1e-6)
    for name in NAMES:
        assert window_coefficient(name, 0, 1) == 1.0


@pytest.mark.parametrize(
    "text, name",
    [("HANN", "hann"), ("Hanning", "hann"), ("hanning", "hann"), ("rect", "rectangular"),
     ("RECTANGULAR", "rectangular"), ("BlackmanHarris", "blackman_harris"), ("BLACKMAN_HARRIS", "blackman_harris"),
     ("hAmMiNg", "hamming"), ("Blackman", "blackman"),
     ("blac\u212aman", "blackman")],  # KELVIN SIGN lowercases to 'k'
    ids=lambda v: v.encode("ascii", "backslashreplace").decode(),
)
def test_names_are_case_insensitive(text, name):
    assert window_coefficient(text, 1, 7) == window_coefficient(name, 1, 7)
    assert coherent_gain(text, 7) == coherent_gain(name, 7)


@pytest.mark.parametrize("text", ["", " hann", "hann ", "kaiser", "blackman-harris", "hann\0", "ħann"])
def test_unknown_names_quote_the_text_as_given(text, capfd):
    calls = [
        lambda: apply_window(np.ones(4, F32), text),
        lambda: window_coefficient(text, 0, 4),
        lambda: coherent_gain(text, 4),
        lambda: equivalent_noise_bandwidth(text, 4),
    ]
    for call in calls:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == UNKNOWN.format(text)
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    "index, length, message",
    [
        (0, 0, "Window length must be positive"),
        (5, 0, "Window length must be positive"),  # the length test comes first
        (5, 5, "Index must be less than length"),
        (2**64 - 1, 3, "Index must be less than length"),
    ],
)
def test_window_coefficient_refusals_are_value_errors(index, length, message, capfd):
    with pytest.raises(ValueError) as e:
        window_coefficient("hann", index, length)
    assert str(e.value) == message
    assert capfd.readouterr().err == ""


def test_window_coefficient_huge_length():
    # Far beyond any array, yet one coefficient is a closed form: no refusal.
    assert window_coefficient("hann", 2**62, 2**63) == pytest.approx(1.0)


@pytest.mark.parametrize("n", [1, 2, 17, 256, 1000])
@pytest.mark.parametrize("name", NAMES)
def test_figures_of_merit_from_the_coefficients(name, n):
    w = [float(formula(name, i, n)) for i in range(n)]
    s = q = 0.0
    for v in w:  # double precision, index order
        s += v
        q += v * v
    assert coherent_gain(name, n) == s / n
    assert equivalent_noise_bandwidth(name, n) == (0.0 if s == 0.0 else (q * n) / (s * s))


@pytest.mark.parametrize(
    "name, gain, enbw",
    [
        ("rectangular", 1.0, 1.0),
        ("hann", 255 / 512, 384 / 255),
        ("hamming", 0.54, 1.37),
        ("blackman", 0.42, 1.73),
        ("blackman_harris", 0.36, 2.01),
    ],
)
def test_textbook_figures_at_256(name, gain, enbw):
    assert coherent_gain(name, 256) == pytest.approx(gain, abs=5e-3 if name != "hann" else 1e-7)
    assert equivalent_noise_bandwidth(name, 256) == pytest.approx(enbw, abs=1e-2 if name != "hann" else 1e-6)


def test_figures_edge_lengths():
    for name in NAMES:
        assert coherent_gain(name, 0) == 0.0 and equivalent_noise_bandwidth(name, 0) == 0.0
    for n in (1, 2, 3, 1000):
        assert coherent_gain("rect", n) == 1.0 and equivalent_noise_bandwidth("rect", n) == 1.0
    # Hann of length 2 is all zeros: the zero-sum guard, not 0/0.
    assert equivalent_noise_bandwidth("hann", 2) == 0.0


@pytest.mark.parametrize("fn", [coherent_gain, equivalent_noise_bandwidth])
@pytest.mark.parametrize("length", [2**20 + 1, 2**62, 2**64 - 1])
def test_figures_refuse_huge_lengths(fn, length):
    with pytest.raises(ValueError) as e:
        fn("hann", length)
    assert str(e.value) == "length must be at most 1048576"


def test_figures_accept_the_largest_length():
    assert coherent_gain("rect", 2**20) == 1.0


def test_apply_window_products():
    x = np.random.default_rng(1).standard_normal(300).astype(F32)
    w = np.array([window_coefficient("blackman", i, 300) for i in range(300)], dtype=F32)
    np.testing.assert_array_equal(apply_window(x, "blackman"), w * x)
    # An array view may start at any byte.
    raw = np.zeros(300 * 4 + 1, np.uint8)
    misaligned = raw[1:].view(F32)
    misaligned[:] = x
    np.testing.assert_array_equal(apply_window(misaligned, "blackman"), w * x)
    out = apply_window(np.zeros(0, F32), "hann")
    assert out.shape == (0,) and out.dtype == F32


def test_apply_window_conversions():
    with pytest.raises(TypeError) as e:
        apply_window(np.ones(8), "hann")
    assert str(e.value).startswith("argument 'signal': 'ndarray' object cannot be converted to")
    with pytest.raises(TypeError) as e:
        apply_window(np.ones((2, 2), F32), "hann")
    assert str(e.value).startswith("argument 'signal':")
    with pytest.raises(TypeError) as e:
        apply_window(np.ones(8, F32), 3)
    assert str(e.value) == "argument 'window_type': 'int' object cannot be converted to 'str'"
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        apply_window(np.ones(8, F32)[::2], "hann")
    # The name is parsed before the layout is checked.
    with pytest.raises(ValueError):
        apply_window(np.ones(8, F32)[::2], "nope")
    x = np.ones(8, F32)
    x.setflags(write=False)
    assert apply_window(x, "rect").flags.writeable


def test_integer_arguments():
    with pytest.raises(OverflowError):
        window_coefficient("hann", -1, 4)
    with pytest.raises(TypeError, match="^argument 'length': "):
        coherent_gain("hann", 4.0)
    assert window_coefficient("hann", True, 3) == 1.0


@pytest.mark.parametrize(
    "fn, signature",
    [
        (apply_window, "(signal, window_type)"),
        (window_coefficient, "(window_type, index, length)"),
        (coherent_gain, "(window_type, length)"),
        (equivalent_noise_bandwidth, "(window_type, length)"),
    ],
)
def test_signatures(fn, signature):
    assert str(inspect.signature(fn)) == signature
    with pytest.raises(TypeError) as e:
        fn()
    assert str(e.value).startswith(f"{fn.__name__}() missing")
