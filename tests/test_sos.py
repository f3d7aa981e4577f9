"""SosFilter: scipy.signal.sosfilt in float64, rounded to float32, on every channel of a
stream; its steady state is sosfilt_zi's; its refusals say what is wrong."""

import functools
import inspect

import numpy as np
import pytest
from scipy import signal

import vorla
from layouts import VIEW_IDS, VIEWS
from streaming import assert_identical, check_blocks_match_whole, check_reset_replays, split

SosFilter = vorla.SosFilter
F32 = np.float32


def message(exc_info):
    return str(exc_info.value)


def normalised(sos):
    sos = np.asarray(sos, dtype=np.float64)
    return sos / sos[:, 3:4]


# Each design is made on first use, not at import: scipy's designs call the C
# library's cexp, which some runtimes lack (wine's), and only the tests that use a
# design should fail for it.
DESIGN_RECIPES = {
    "butter-bandpass-4": lambda: signal.butter(4, (1, 40), "bandpass", fs=1000, output="sos"),
    "butter-first-order": lambda: signal.butter(1, 10, fs=250, output="sos"),
    "butter-highpass-0.1Hz": lambda: signal.butter(2, 0.1, "highpass", fs=1000, output="sos"),
    "cheby1-highpass-3": lambda: signal.cheby1(6, 1, 30, "highpass", fs=500, output="sos"),
    "ellip-bandpass-12": lambda: signal.ellip(12, 0.5, 60, (8, 12), "bandpass", fs=250, output="sos"),
    "notch-50Hz": lambda: signal.tf2sos(*signal.iirnotch(50, 30, fs=1000)),
    "unnormalised": lambda: signal.butter(3, 20, fs=250, output="sos") * np.array([1, 1, 1, 2, 2, 2])[None, :]
    * np.array([[1.0], [-0.5]]),
}


@functools.cache
def designed(name):
    return DESIGN_RECIPES[name]()


@pytest.fixture
def design(request):
    return designed(request.param)


def scipy_reference(sos, x, zi=None):
    """scipy's float64 sosfilt over the columns of x, rounded to float32, and its final state."""
    sos = normalised(sos)
    if zi is None:
        zi = np.zeros((len(sos), 2, x.shape[1]))
    y, zf = signal.sosfilt(sos, x.astype(np.float64), axis=0, zi=zi)
    return y.astype(F32), zf


def noise(rng, rows, channels, scale=50.0):
    return (scale * rng.standard_normal((rows, channels))).astype(F32)


# ---- the oracle ----

@pytest.mark.parametrize("design", DESIGN_RECIPES, indirect=True)
@pytest.mark.parametrize("channels", [1, 3, 8, 64, 70])
def test_matches_scipy_over_random_splits(design, channels, rng):
    x = noise(rng, 600, channels)
    expected, _ = scipy_reference(design, x)
    f = SosFilter(design, channels)
    cuts = sorted(rng.integers(0, len(x), 6).tolist())
    out = np.concatenate([f.process(piece) for piece in split(x, cuts)])
    assert_identical(out, expected)
    # The scipy state carried across the same splits gives the same samples.
    zi = np.zeros((len(design), 2, channels))
    pieces = []
    for piece in split(x, cuts):
        y, zi = scipy_reference(design, piece, zi)
        pieces.append(y)
    assert_identical(np.concatenate(pieces), expected)


def test_streaming_equals_whole_row_by_row_and_after_reset(rng):
    design = designed("ellip-bandpass-12")
    x = noise(rng, 300, 16)
    check_blocks_match_whole(lambda: SosFilter(design, 16), SosFilter.process, x, list(range(0, 300, 1)))
    check_blocks_match_whole(lambda: SosFilter(design, 16), SosFilter.process, x, [0, 0, 17, 150, 151, 299])
    check_reset_replays(lambda: SosFilter(design, 16), SosFilter.process, x)


@pytest.mark.parametrize("view", VIEWS, ids=VIEW_IDS)
@pytest.mark.parametrize("channels", [4, 9])
def test_any_layout_gives_the_c_ordered_result(view, channels, rng):
    design = designed("butter-bandpass-4")
    block = view(noise(rng, 40, 2 * channels), channels)
    expected = SosFilter(design, channels).process(np.ascontiguousarray(block))
    out = SosFilter(design, channels).process(block)
    assert_identical(out, expected)
    assert out.flags.c_contiguous and out.flags.owndata


def test_non_finite_samples_stay_in_their_channel(rng):
    x = noise(rng, 50, 8)
    x[10, 2] = np.nan
    x[20, 5] = np.inf
    out = SosFilter(designed("butter-bandpass-4"), 8).process(x)
    expected, _ = scipy_reference(designed("butter-bandpass-4"), x)
    assert_identical(out, expected)
    assert np.isnan(out[10:, 2]).all() and np.isfinite(out[:, [0, 1, 3, 4, 6, 7]]).all()


def test_empty_block_and_unchanged_state(rng):
    design = designed("butter-bandpass-4")
    x = noise(rng, 64, 8)
    f = SosFilter(design, 8)
    assert f.process(np.zeros((0, 8), F32)).shape == (0, 8)
    for bad in (np.zeros((4, 7), F32), np.zeros((4, 8)), np.zeros(8, F32), [[0.0] * 8]):
        with pytest.raises((ValueError, TypeError)):
            f.process(bad)
    assert_identical(f.process(x), SosFilter(design, 8).process(x))


def test_process_refusals():
    f = SosFilter(designed("notch-50Hz"), 8)
    with pytest.raises(ValueError) as e:
        f.process(np.zeros((4, 7), F32))
    assert message(e) == "Channel count mismatch: SosFilter configured for 8 channels, got 7"
    with pytest.raises(TypeError) as e:
        f.process(np.zeros((4, 8)))
    assert message(e) == "argument 'input': 'ndarray' object cannot be converted to '2-D float32 array'"


def test_pipeline_stage(rng):
    design = designed("butter-bandpass-4")
    x = noise(rng, 64, 8)
    pipe = vorla.Pipeline([vorla.CAR(8), SosFilter(design, 8)])
    car = vorla.CAR(8).process(x)
    assert_identical(pipe.process(x), SosFilter(design, 8).process(car))


# ---- steady state ----

def scipy_steady(design, level, channels):
    zi = signal.sosfilt_zi(normalised(design))
    return zi[:, :, None] * np.broadcast_to(np.asarray(level, np.float64), (channels,))[None, None, :]


@pytest.mark.parametrize("design", DESIGN_RECIPES, indirect=True)
def test_steady_state_is_sosfilt_zi(design, rng):
    channels = 5
    x = noise(rng, 400, channels) + np.array([100, -3, 0, 1e4, 0.25], F32)
    f = SosFilter(design, channels)
    f.steady_state(x[0])
    expected, _ = scipy_reference(design, x, scipy_steady(design, x[0], channels))
    scale = np.abs(x).max()
    np.testing.assert_allclose(f.process(x), expected, rtol=1e-6, atol=1e-6 * scale)


def test_steady_state_starts_without_transient():
    # A constant stream started from its own steady state stays at the DC gain times
    # the level from the first sample on.
    design = signal.butter(4, 0.1, "highpass", fs=1000, output="sos")
    f = SosFilter(design, 3)
    level = np.array([50.0, -20.0, 0.0], F32)
    f.steady_state(level)
    out = f.process(np.tile(level, (2000, 1)))
    assert np.abs(out).max() < 1e-6 * np.abs(level).max()
    lp = SosFilter(signal.butter(4, 5, fs=1000, output="sos"), 3)
    lp.steady_state(level)
    np.testing.assert_allclose(lp.process(np.tile(level, (100, 1))), np.tile(level, (100, 1)), rtol=1e-6)


def test_steady_state_number_is_every_channel(rng):
    design = designed("cheby1-highpass-3")
    x = noise(rng, 100, 4)
    a, b = SosFilter(design, 4), SosFilter(design, 4)
    a.steady_state(2.5)
    b.steady_state(np.full(4, 2.5, F32))
    assert_identical(a.process(x), b.process(x))
    a.steady_state(np.float32(-1.0))
    b.steady_state(np.array(-1.0))
    assert_identical(a.process(x), b.process(x))
    a.reset()
    assert_identical(a.process(x), SosFilter(design, 4).process(x))


STEADY_BAD = [
    ("short", np.zeros(3, F32), ValueError, "level has 3 elements, expected 4"),
    ("list", [1.0, 2.0, 3.0, 4.0], TypeError,
     "argument 'level': 'list' object cannot be converted to '1-D float32 array'"),
    ("float64", np.zeros(4), TypeError, "argument 'level': 'ndarray' object cannot be converted to '1-D float32 array'"),
    ("strided", np.zeros(8, F32)[::2], TypeError, "The given array is not contiguous"),
    ("str", "1", TypeError, "argument 'level': must be real number, not str"),
]


@pytest.mark.parametrize("level, exc, text", [c[1:] for c in STEADY_BAD], ids=[c[0] for c in STEADY_BAD])
def test_steady_state_refusals_leave_the_state(level, exc, text, rng):
    design = designed("butter-bandpass-4")
    x = noise(rng, 50, 4)
    f = SosFilter(design, 4)
    f.process(x)
    with pytest.raises(exc) as e:
        f.steady_state(level)
    assert type(e.value) is exc and message(e) == text
    g = SosFilter(design, 4)
    g.process(x)
    assert_identical(f.process(x), g.process(x))


# ---- construction ----

def test_properties_and_repr():
    design = designed("unnormalised")
    f = SosFilter(design, 64)
    assert (f.channels, f.num_sections) == (64, 2)
    assert repr(f) == "SosFilter(num_sections=2, channels=64)"
    sos = f.sos
    assert sos.dtype == np.float64 and sos.shape == (2, 6) and sos.flags.c_contiguous
    assert_identical(sos, normalised(design))
    sos[0, 0] = 99.0
    assert f.sos[0, 0] != 99.0  # a new array every time
    assert repr(SosFilter([[1, 0, 0, 1, 0, 0]], 1)) == "SosFilter(num_sections=1, channels=1)"


def test_sos_is_read_as_numpy_asarray(rng):
    design = designed("butter-bandpass-4")
    x = noise(rng, 50, 3)
    expected = SosFilter(design, 3).process(x)
    for form in (design.tolist(), tuple(map(tuple, design)), design.astype(np.longdouble), np.asfortranarray(design),
                 design[::-1][::-1]):
        assert_identical(SosFilter(form, 3).process(x), expected)
    ints = SosFilter([[1, 2, 1, 2, 0, 0]], 1)
    assert_identical(ints.sos, np.array([[0.5, 1.0, 0.5, 1.0, 0.0, 0.0]]))


GOOD = [1.0, 0.0, 0.0, 1.0, -0.5, 0.25]
CONSTRUCTION_BAD = [
    ("one-dim", GOOD, 1, ValueError, "sos must have shape (n_sections, 6), got (6,)"),
    ("five-columns", [GOOD[:5]], 1, ValueError, "sos must have shape (n_sections, 6), got (1, 5)"),
    ("scalar", 1.0, 1, ValueError, "sos must have shape (n_sections, 6), got ()"),
    ("three-dims", np.ones((1, 1, 6)), 1, ValueError, "sos must have shape (n_sections, 6), got (1, 1, 6)"),
    ("no-sections", np.zeros((0, 6)), 1, ValueError, "sos must have between 1 and 64 sections, got 0"),
    ("65-sections", [GOOD] * 65, 1, ValueError, "sos must have between 1 and 64 sections, got 65"),
    ("nan", [GOOD, [1, 0, np.nan, 1, 0, 0]], 1, ValueError, "sos section 1 has a non-finite coefficient"),
    ("inf-before-a0", [[np.inf, 0, 0, 0, 0, 0]], 1, ValueError, "sos section 0 has a non-finite coefficient"),
    ("a0-zero", [GOOD, GOOD, [1, 0, 0, 0, 0, 0]], 1, ValueError, "sos section 2 has a0 = 0"),
    ("overflow", [[1e300, 0, 0, 1e-300, 0, 0]], 1, ValueError, "sos section 0 overflows when divided by its a0"),
    ("pole-at-one", [[1, 0, 0, 1, -2, 1]], 1, ValueError,
     "sos section 0 is unstable: a pole lies on or outside the unit circle"),
    ("pole-outside", [GOOD, [1, 0, 0, 0.5, -0.6, 0.0]], 1, ValueError,
     "sos section 1 is unstable: a pole lies on or outside the unit circle"),
    ("unit-circle-pair", [[1, 0, 0, 1, 0, 1]], 1, ValueError,
     "sos section 0 is unstable: a pole lies on or outside the unit circle"),
    ("ragged", [GOOD, GOOD[:5]], 1, ValueError, None),
    ("word", "abc", 1, ValueError, "could not convert string to float: 'abc'"),
    ("dict", {}, 1, TypeError, None),
    ("channels-zero", [GOOD], 0, ValueError, "channels must be at least 1"),
    ("channels-huge", [GOOD], 2**20 + 1, ValueError, "channels must be at most 1048576"),
    ("channels-negative", [GOOD], -1, OverflowError, None),
    ("channels-float", [GOOD], 4.0, TypeError, "argument 'channels': 'float' object cannot be interpreted as an integer"),
]


@pytest.mark.parametrize("sos, channels, exc, text", [c[1:] for c in CONSTRUCTION_BAD],
                         ids=[c[0] for c in CONSTRUCTION_BAD])
def test_construction_refusals(sos, channels, exc, text):
    with pytest.raises(exc) as e:
        SosFilter(sos, channels)
    assert type(e.value) is exc
    if text is not None:
        assert message(e) == text
    if exc is TypeError and text is None:
        assert message(e).startswith("argument 'sos': ")


def test_stability_matches_the_roots():
    # Poles just inside the unit circle are kept, those on or beyond it refused. A
    # complex pair's squared radius is a2 itself: np.roots would decide the borderline
    # r = 1 by its eigenvalue solver's last bit, which differs between CPUs.
    for r in (0.999999, 0.9999999, 1.0, 1.0000001):
        for theta in (0.5, 1.0, 2.0):
            poles = np.array([r * np.exp(1j * theta), r * np.exp(-1j * theta)])
            a = np.real(np.poly(poles))
            row = [1.0, 0.0, 0.0, *a]
            assert a[1] ** 2 < 4.0 * a[2]  # a complex pair
            inside = a[2] < 1.0
            if inside:
                SosFilter([row], 1)
            else:
                with pytest.raises(ValueError):
                    SosFilter([row], 1)


# ---- designs ----

def assert_sections_close(ours, theirs):
    """Equal to 1e-12 of each row's largest coefficient (a zero may come out as ±1e-17)."""
    theirs = normalised(theirs)
    assert ours.shape == theirs.shape
    scale = np.abs(theirs).max(axis=1, keepdims=True)
    assert (np.abs(ours - theirs) <= 1e-12 * scale).all(), np.abs(ours - theirs).max()


BUTTER = [
    (1, 10.0, "lowpass", 250.0),
    (2, 0.1, "highpass", 1000.0),
    (4, 40.0, "lowpass", 1000.0),
    (5, 3.0, "highpass", 500.0),
    (8, 100.0, "lowpass", 30000.0),
    (32, 200.0, "lowpass", 1000.0),
    (1, (8.0, 12.0), "bandpass", 250.0),
    (4, (1.0, 40.0), "bandpass", 1000.0),
    (7, (0.5, 45.0), "bandpass", 500.0),
    (2, (48.0, 52.0), "bandstop", 1000.0),
    (5, (10.0, 400.0), "bandstop", 1000.0),
    (32, (8.0, 13.0), "bandpass", 250.0),
]


@pytest.mark.parametrize("order, cutoff, btype, fs", BUTTER, ids=[f"{c[2]}-{c[0]}-{c[1]}" for c in BUTTER])
def test_butterworth_is_scipys_butter(order, cutoff, btype, fs):
    f = SosFilter.butterworth(order, cutoff, btype, fs)
    assert f.channels == 1
    assert_sections_close(f.sos, signal.butter(order, cutoff, btype, fs=fs, output="sos"))


@pytest.mark.parametrize("freq, quality, fs", [(50.0, 30.0, 1000.0), (60.0, 35.0, 250.0), (0.5, 0.7, 10.0),
                                               (12000.0, 100.0, 30000.0), (50.0, 0.51, 1000.0), (400.0, 2.01, 1000.0)])
def test_notch_is_scipys_iirnotch(freq, quality, fs):
    f = SosFilter.notch(freq, quality, fs, channels=3)
    assert (f.num_sections, f.channels) == (1, 3)
    b, a = signal.iirnotch(freq, quality, fs=fs)
    assert_sections_close(f.sos, np.concatenate([b, a])[None, :])


def test_designed_filters_stream_like_any_other(rng):
    x = noise(rng, 500, 8)
    f = SosFilter.butterworth(4, (1.0, 40.0), "bandpass", 1000.0, channels=8)
    expected, _ = scipy_reference(f.sos, x)
    assert_identical(f.process(x), expected)
    keyword = SosFilter.butterworth(order=4, cutoff=np.array([1.0, 40.0]), btype="bandpass", sample_rate=1000,
                                    channels=8)
    assert_identical(keyword.sos, f.sos)
    assert repr(SosFilter.notch(50, 30, 1000, 64)) == "SosFilter(num_sections=1, channels=64)"


DESIGN_BAD = [
    ("rate-zero", lambda: SosFilter.butterworth(2, 10.0, "lowpass", 0.0), "sample_rate must be positive"),
    ("rate-nan", lambda: SosFilter.notch(50.0, 30.0, float("nan")), "sample_rate must be positive"),
    ("rate-inf", lambda: SosFilter.butterworth(2, 10.0, "lowpass", float("inf")), "sample_rate must be finite"),
    ("order-zero", lambda: SosFilter.butterworth(0, 10.0, "lowpass", 250.0), "order must be between 1 and 32, got 0"),
    ("order-33", lambda: SosFilter.butterworth(33, 10.0, "lowpass", 250.0), "order must be between 1 and 32, got 33"),
    ("btype", lambda: SosFilter.butterworth(2, 10.0, "low", 250.0),
     "btype must be 'lowpass', 'highpass', 'bandpass', or 'bandstop'"),
    ("pair-for-lowpass", lambda: SosFilter.butterworth(2, (1.0, 10.0), "lowpass", 250.0),
     "cutoff must be a single frequency for a 'lowpass' filter"),
    ("single-for-bandstop", lambda: SosFilter.butterworth(2, 50.0, "bandstop", 250.0),
     "cutoff must be a (low, high) pair for a 'bandstop' filter"),
    ("cutoff-nyquist", lambda: SosFilter.butterworth(2, 125.0, "highpass", 250.0),
     "cutoff must be between 0 and 125 Hz (Nyquist), got 125"),
    ("cutoff-zero", lambda: SosFilter.butterworth(2, 0.0, "lowpass", 250.0),
     "cutoff must be between 0 and 125 Hz (Nyquist), got 0"),
    ("cutoff-nan", lambda: SosFilter.butterworth(2, float("nan"), "lowpass", 250.0),
     "cutoff must be between 0 and 125 Hz (Nyquist), got NaN"),
    ("band-reversed", lambda: SosFilter.butterworth(2, (12.0, 8.0), "bandpass", 250.0),
     "cutoff must satisfy 0 < low < high < 125 Hz (Nyquist), got (12, 8)"),
    ("band-equal", lambda: SosFilter.butterworth(2, (8.0, 8.0), "bandpass", 250.0),
     "cutoff must satisfy 0 < low < high < 125 Hz (Nyquist), got (8, 8)"),
    ("band-above-nyquist", lambda: SosFilter.butterworth(2, (8.0, 200.0), "bandpass", 250.0),
     "cutoff must satisfy 0 < low < high < 125 Hz (Nyquist), got (8, 200)"),
    ("band-three", lambda: SosFilter.butterworth(2, (1.0, 2.0, 3.0), "bandpass", 250.0),
     "cutoff must have exactly 2 elements, got 3"),
    ("channels-zero", lambda: SosFilter.butterworth(2, 10.0, "lowpass", 250.0, 0), "channels must be at least 1"),
    ("freq-nyquist", lambda: SosFilter.notch(500.0, 30.0, 1000.0),
     "freq must be between 0 and 500 Hz (Nyquist), got 500"),
    ("freq-negative", lambda: SosFilter.notch(-50.0, 30.0, 1000.0),
     "freq must be between 0 and 500 Hz (Nyquist), got -50"),
    ("quality-zero", lambda: SosFilter.notch(50.0, 0.0, 1000.0), "quality must be positive"),
    ("quality-inf", lambda: SosFilter.notch(50.0, float("inf"), 1000.0), "quality must be finite"),
    # A stop band reaching past 0 or Nyquist would design some other filter.
    ("quality-band-past-nyquist", lambda: SosFilter.notch(60.0, 0.05, 1000.0),
     "quality must be large enough that the stop band freq +/- freq/(2*quality) lies between 0 and 500 Hz "
     "(Nyquist), got 0.05"),
    ("quality-band-past-zero", lambda: SosFilter.notch(50.0, 0.001, 250.0),
     "quality must be large enough that the stop band freq +/- freq/(2*quality) lies between 0 and 125 Hz "
     "(Nyquist), got 0.001"),
    ("quality-band-at-zero", lambda: SosFilter.notch(50.0, 0.5, 1000.0),
     "quality must be large enough that the stop band freq +/- freq/(2*quality) lies between 0 and 500 Hz "
     "(Nyquist), got 0.5"),
    ("quality-band-at-nyquist", lambda: SosFilter.notch(400.0, 2.0, 1000.0),
     "quality must be large enough that the stop band freq +/- freq/(2*quality) lies between 0 and 500 Hz "
     "(Nyquist), got 2"),
    ("notch-channels", lambda: SosFilter.notch(50.0, 30.0, 1000.0, 2**20 + 1), "channels must be at most 1048576"),
    ("cutoff-too-low", lambda: SosFilter.butterworth(2, 1e-15, "lowpass", 1.0),
     "Designed section 0 is not stable in double precision: cutoff too close to 0 or Nyquist"),
]


@pytest.mark.parametrize("call, text", [c[1:] for c in DESIGN_BAD], ids=[c[0] for c in DESIGN_BAD])
def test_design_refusals(call, text):
    with pytest.raises(ValueError) as e:
        call()
    assert message(e) == text


def test_design_argument_types():
    with pytest.raises(TypeError) as e:
        SosFilter.butterworth(2.0, 10.0, "lowpass", 250.0)
    assert message(e) == "argument 'order': 'float' object cannot be interpreted as an integer"
    with pytest.raises(TypeError) as e:
        SosFilter.butterworth(2, "10", "lowpass", 250.0)
    assert message(e) == "argument 'cutoff': must be real number, not str"
    with pytest.raises(TypeError) as e:
        SosFilter.butterworth(2, 10.0, 1, 250.0)
    assert message(e) == "argument 'btype': 'int' object cannot be converted to 'str'"
    with pytest.raises(TypeError) as e:
        SosFilter.notch(50.0, 30.0)
    assert message(e) == "SosFilter.notch() missing 1 required positional argument: 'sample_rate'"


def test_text_signatures():
    assert str(inspect.signature(SosFilter.butterworth)) == "(order, cutoff, btype, sample_rate, channels=1)"
    assert str(inspect.signature(SosFilter.notch)) == "(freq, quality, sample_rate, channels=1)"
    assert str(inspect.signature(SosFilter.steady_state)) == "(self, /, level)"
    assert SosFilter.num_sections.__doc__ == "Get the number of second-order sections."
