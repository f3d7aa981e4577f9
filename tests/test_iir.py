"""IirFilter: Butterworth designs against scipy, the streaming promise, checks."""

import math

import numpy as np
import pytest
from scipy import signal

from streaming import check_blocks_match_whole, check_reset_replays
from vorla import IirFilter

FS = 1000.0

DESIGNS = [
    ("lowpass-40", lambda: IirFilter.butterworth_lowpass(FS, 40.0), (4, 40.0, "lowpass")),
    ("lowpass-250", lambda: IirFilter.butterworth_lowpass(FS, 250.0), (4, 250.0, "lowpass")),
    ("highpass-1", lambda: IirFilter.butterworth_highpass(250.0, 1.0), (4, 1.0, "highpass")),
    ("highpass-100", lambda: IirFilter.butterworth_highpass(FS, 100.0), (4, 100.0, "highpass")),
    ("bandpass-alpha", lambda: IirFilter.butterworth_bandpass(FS, 8.0, 12.0), (2, [8.0, 12.0], "bandpass")),
    ("bandpass-wide", lambda: IirFilter.butterworth_bandpass(FS, 1.0, 300.0), (2, [1.0, 300.0], "bandpass")),
    ("bandpass-beta", lambda: IirFilter.butterworth_bandpass(250.0, 13.0, 30.0), (2, [13.0, 30.0], "bandpass")),
]


def impulse_response(f, n):
    x = np.zeros(n, np.float32)
    x[0] = 1.0
    return f.process(x).astype(np.float64)


def design_fs(make):
    return make().sample_rate


@pytest.mark.parametrize("make, butter", [d[1:] for d in DESIGNS], ids=[d[0] for d in DESIGNS])
def test_response_matches_scipy_butterworth(make, butter):
    order, edges, btype = butter
    fs = design_fs(make)
    sos = signal.butter(order, edges, btype, fs=fs, output="sos")
    n = 1 << 16
    ours = np.abs(np.fft.rfft(impulse_response(make(), n)))
    _, ref = signal.sosfreqz(sos, worN=np.linspace(0, np.pi, n // 2 + 1))
    np.testing.assert_allclose(ours, np.abs(ref), rtol=0, atol=2e-4)
    # The same transfer function: the impulse response starts at the product of the
    # sections' leading coefficients.
    h0 = impulse_response(make(), 1)[0]
    assert h0 == pytest.approx(float(np.prod(sos[:, 0])), rel=1e-5)


@pytest.mark.parametrize("make, butter", [d[1:] for d in DESIGNS], ids=[d[0] for d in DESIGNS])
def test_edges_are_minus_3db_without_peak(make, butter):
    _, edges, btype = butter
    fs = design_fs(make)
    n = 1 << 16
    h = impulse_response(make(), n)
    for edge in np.atleast_1d(edges):
        w = 2 * np.pi * edge / fs
        mag = abs(np.sum(h * np.exp(-1j * w * np.arange(n))))
        assert mag == pytest.approx(1 / math.sqrt(2), abs=2e-4)
    assert np.abs(np.fft.rfft(h)).max() <= 1.0 + 2e-4  # no resonant peak anywhere
    if btype == "bandpass":
        # Unit gain at the centre of the prewarped band.
        w0 = 2 * math.atan(math.sqrt(math.tan(math.pi * edges[0] / fs) * math.tan(math.pi * edges[1] / fs)))
        mag = abs(np.sum(h * np.exp(-1j * w0 * np.arange(n))))
        assert mag == pytest.approx(1.0, abs=2e-4)


def test_time_domain_matches_scipy_sosfilt(rng):
    x = rng.standard_normal(5000).astype(np.float32)
    for _, make, (order, edges, btype) in DESIGNS:
        f = make()
        sos = signal.butter(order, edges, btype, fs=f.sample_rate, output="sos")
        np.testing.assert_allclose(f.process(x), signal.sosfilt(sos, x.astype(np.float64)), rtol=0, atol=2e-3)


def rbj_sections(fs, cutoff, highpass):
    fs, cutoff = float(fs), float(cutoff)
    """The two prewarped sections at Butterworth Q's, in double, rounded to float32."""
    sections = []
    for q in (1 / (2 * math.cos(math.pi / 8)), 1 / (2 * math.cos(3 * math.pi / 8))):
        w = 2.0 * math.pi * cutoff / fs
        c = math.cos(w)
        alpha = math.sin(w) / (2.0 * q)
        a0 = 1.0 + alpha
        edge = 1.0 + c if highpass else 1.0 - c
        b0 = 0.5 * edge / a0
        b1 = (-edge if highpass else edge) / a0
        sections.append(np.array([b0, b1, b0, -2.0 * c / a0, (1.0 - alpha) / a0]).astype(np.float32))
    return sections


def direct_form_1(sections, x):
    """Each product and sum rounded to float32, left to right."""
    out = np.empty_like(x)
    state = [[np.float32(0)] * 4 for _ in sections]
    for i, v in enumerate(x):
        for (b0, b1, b2, a1, a2), s in zip(sections, state):
            x1, x2, y1, y2 = s
            y = np.float32(np.float32(np.float32(np.float32(b0 * v + b1 * x1) + b2 * x2) - a1 * y1) - a2 * y2)
            s[:] = [v, x1, y, y1]
            v = y
        out[i] = v
    return out


@pytest.mark.parametrize("highpass", [False, True], ids=["lowpass", "highpass"])
def test_arithmetic_is_exact_direct_form_1(highpass, rng):
    x = rng.standard_normal(300).astype(np.float32)
    make = IirFilter.butterworth_highpass if highpass else IirFilter.butterworth_lowpass
    ours = make(FS, 60.0).process(x)
    ref = direct_form_1(rbj_sections(np.float32(FS), np.float32(60.0), highpass), x)
    np.testing.assert_array_equal(ours, ref)


@pytest.mark.parametrize("make", [d[1] for d in DESIGNS], ids=[d[0] for d in DESIGNS])
def test_streaming_and_reset(make, rng):
    x = rng.standard_normal(1000).astype(np.float32)
    check_blocks_match_whole(make, lambda f, b: f.process(np.ascontiguousarray(b)), x, cuts=[0, 1, 1, 17, 512])
    check_reset_replays(make, lambda f, b: f.process(b), x)


def test_steady_state_gains():
    ones = np.ones(20000, np.float32)
    assert IirFilter.butterworth_lowpass(FS, 40.0).process(ones)[-1] == pytest.approx(1.0, abs=1e-4)
    assert IirFilter.butterworth_highpass(FS, 40.0).process(ones)[-1] == pytest.approx(0.0, abs=1e-4)
    assert IirFilter.butterworth_bandpass(FS, 8.0, 12.0).process(ones)[-1] == pytest.approx(0.0, abs=1e-4)


def test_empty_input_leaves_state():
    f = IirFilter.butterworth_lowpass(FS, 40.0)
    g = IirFilter.butterworth_lowpass(FS, 40.0)
    x = np.arange(10, dtype=np.float32)
    f.process(x)
    g.process(x)
    assert f.process(np.zeros(0, np.float32)).shape == (0,)
    np.testing.assert_array_equal(f.process(x), g.process(x))


def test_non_finite_input_sticks_until_reset():
    f = IirFilter.butterworth_lowpass(FS, 40.0)
    y = f.process(np.array([1.0, np.nan, 0.0, 0.0], np.float32))
    assert np.isnan(y[1:]).all()
    assert np.isnan(f.process(np.zeros(3, np.float32))).all()
    f.reset()
    assert np.isfinite(f.process(np.ones(3, np.float32))).all()


RANGE_ERRORS = [
    ("lowpass-at-nyquist", lambda: IirFilter.butterworth_lowpass(1000.0, 500.0),
     "Cutoff frequency must be between 0 and 500 Hz (Nyquist)"),
    ("lowpass-zero", lambda: IirFilter.butterworth_lowpass(1000.0, 0.0),
     "Cutoff frequency must be between 0 and 500 Hz (Nyquist)"),
    ("highpass-negative", lambda: IirFilter.butterworth_highpass(1000.0, -1.0),
     "Cutoff frequency must be between 0 and 500 Hz (Nyquist)"),
    ("lowpass-bad-rate", lambda: IirFilter.butterworth_lowpass(-2.0, 1.0),
     "Cutoff frequency must be between 0 and -1 Hz (Nyquist)"),
    ("bandpass-reversed", lambda: IirFilter.butterworth_bandpass(1000.0, 12.0, 8.0),
     "Cutoff frequencies must satisfy: 0 < low_cutoff < high_cutoff < 500 Hz (Nyquist)"),
    ("bandpass-equal", lambda: IirFilter.butterworth_bandpass(1000.0, 10.0, 10.0),
     "Cutoff frequencies must satisfy: 0 < low_cutoff < high_cutoff < 500 Hz (Nyquist)"),
    ("bandpass-zero", lambda: IirFilter.butterworth_bandpass(1000.0, 0.0, 10.0),
     "Cutoff frequencies must satisfy: 0 < low_cutoff < high_cutoff < 500 Hz (Nyquist)"),
    ("bandpass-at-nyquist", lambda: IirFilter.butterworth_bandpass(1000.0, 10.0, 500.0),
     "Cutoff frequencies must satisfy: 0 < low_cutoff < high_cutoff < 500 Hz (Nyquist)"),
    ("bandpass-fractional-nyquist", lambda: IirFilter.butterworth_bandpass(250.5, 1.0, 200.0),
     "Cutoff frequencies must satisfy: 0 < low_cutoff < high_cutoff < 125.25 Hz (Nyquist)"),
]


@pytest.mark.parametrize("call, text", [c[1:] for c in RANGE_ERRORS], ids=[c[0] for c in RANGE_ERRORS])
def test_range_checks(call, text):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == text


def test_accepted_edges_and_nan():
    IirFilter.butterworth_lowpass(1000.0, 499.9)
    # Refusals are written as comparisons, so NaN slips through them.
    IirFilter.butterworth_lowpass(1000.0, math.nan)
    IirFilter.butterworth_bandpass(math.nan, 1.0, 2.0)


def test_properties_and_repr():
    f = IirFilter.butterworth_lowpass(1000.0, 40.0)
    assert f.sample_rate == 1000.0
    assert repr(f) == "IirFilter(sample_rate=1000 Hz)"
    g = IirFilter.butterworth_highpass(0.1, 0.01)
    assert g.sample_rate == 0.10000000149011612
    assert repr(g) == "IirFilter(sample_rate=0.1 Hz)"
    assert repr(IirFilter.butterworth_bandpass(sample_rate=250, low_cutoff=8, high_cutoff=12)) == (
        "IirFilter(sample_rate=250 Hz)"
    )


def test_process_refusals_leave_state():
    f = IirFilter.butterworth_lowpass(1000.0, 40.0)
    g = IirFilter.butterworth_lowpass(1000.0, 40.0)
    x = np.linspace(-1, 1, 64, dtype=np.float32)
    f.process(x)
    g.process(x)
    for bad in (x.astype(np.float64), x[::2], x.reshape(8, 8), list(x)):
        with pytest.raises(TypeError):
            f.process(bad)
    np.testing.assert_array_equal(f.process(x), g.process(x))
