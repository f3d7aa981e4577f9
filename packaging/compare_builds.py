"""Runs every export of the installed vorla on fixed inputs and writes a digest of
every output, so that two builds (GCC's, and the portable wheel's clang with its own
C++ runtime) can be compared bit for bit:

    python compare_builds.py run OUT           # one line per output: label, SHA-256
    python compare_builds.py diff REF B [C...]  # each build against REF, output by output

A toolchain can change results without failing a test: its runtime may bring its own
expf or sincos, or its C++ library its own complex square root. Every export needs a
row in ROWS and every public method and static factory must be called by it (a new
export or method without one fails the run, and tests/test_exercised.py in `make
test`); properties and the repr are read at each checkpoint. Inputs come from the raw bits of a seeded PCG64 and exact
arithmetic only, so they do not depend on the NumPy version; their digests are
written too.

The rule `diff` applies: every output equal bit for bit, with a NaN equal to any NaN
(x86-64 makes negative quiet NaNs where ARM makes positive ones, so NaNs are hashed as
one NaN), except the outputs of the exports in LIBM, which pass through a function of
the platform's C library (glibc's, the UCRT, libSystem). Those may differ by that
function's rounding: their floating-point values are written beside the digest, and
two builds agree on such an output when everything else in it is the same and each
value is within 1e-12 relative (float64) or 4 ulp (float32). `diff` lists every output
that agreed only that way.
"""

import base64
import collections
import hashlib
import struct
import sys
import types
import zlib

import numpy as np

F32, F64 = np.float32, np.float64


# ------------------------------------------------------------------ inputs

def uniform(seed, shape, scale=1.0, dtype=F32):
    """Values in [-scale, scale) from the generator's raw 64-bit words."""
    n = int(np.prod(shape))
    raw = np.random.Generator(np.random.PCG64(seed)).bit_generator.random_raw(n)
    u = (raw >> np.uint64(11)).astype(F64) * 2.0**-53
    return ((u * 2.0 - 1.0) * scale).reshape(shape).astype(dtype)


def wave(seed, n, channels=None, dtype=F32):
    """A random walk with noise and a few spikes: low frequencies, broadband noise,
    events above any threshold."""
    shape = (n,) if channels is None else (n, channels)
    steps = uniform(seed, shape, 0.2, F64)
    x = np.cumsum(steps, axis=0) + uniform(seed + 1, shape, 1.0, F64)
    x[n // 7 :: max(n // 5, 1)] += 9.0
    return np.ascontiguousarray(x.astype(dtype))


def spd(seed, channels, unit=1.0):
    """A symmetric positive-definite matrix, summed row by row (no BLAS)."""
    x = uniform(seed, (5 * channels, channels), 1.0, F64)
    x[:, 1:] += 0.3 * x[:, :-1]
    c = np.zeros((channels, channels))
    for row in x:
        c += np.outer(row, row)
    return c * (unit / len(x))


# ------------------------------------------------------------------ digests

class Failure:
    def __init__(self, error):
        self.text = f"{type(error).__name__}: {error}"


def float_values(a):
    """The floating-point numbers of an array (a complex one's as real, imaginary
    pairs), every NaN made the same quiet NaN; None for any other array."""
    a = np.ascontiguousarray(a)
    if a.dtype.kind == "c":
        a = a.view(a.real.dtype)
    if a.dtype.kind != "f":
        return None
    return np.where(np.isnan(a), a.dtype.type(np.nan), a).ravel()


def encode(value, floats=None):
    """The bytes of value that two builds must share. With a list as `floats`, every
    floating-point number goes there instead (an array's head stays)."""
    if isinstance(value, np.ndarray):
        head = f"A{value.dtype.str}{value.shape}".encode()
        numbers = float_values(value)
        if numbers is None:
            return head + np.ascontiguousarray(value).tobytes()
        if floats is not None:
            floats.append(numbers)
            return head
        return head + numbers.tobytes()
    if isinstance(value, np.generic):
        return encode(np.asarray(value), floats)
    if isinstance(value, Failure):
        return b"E" + value.text.encode()
    if value is None:
        return b"N"
    if isinstance(value, bool):
        return b"B1" if value else b"B0"
    if isinstance(value, int):
        return b"I" + str(value).encode()
    if isinstance(value, float):
        return b"F" + encode(np.float64(value), floats)
    if isinstance(value, str):
        return b"S" + value.encode()
    if isinstance(value, (tuple, list)):
        parts = [encode(v, floats) for v in value]
        return b"T" + str(len(parts)).encode() + b"".join(struct.pack("<Q", len(p)) + p for p in parts)
    return b"O" + type(value).__name__.encode() + repr(value).encode()  # a vorla object


def pack(floats):
    """Floating-point leaves as text: dtype:base64(zlib(bytes)), comma-separated."""
    if not floats:
        return "-"
    return ",".join(f"{a.dtype.str}:{base64.b64encode(zlib.compress(a.tobytes())).decode()}" for a in floats)


def unpack(text):
    if text == "-":
        return []
    leaves = []
    for item in text.split(","):
        dtype, data = item.split(":", 1)
        leaves.append(np.frombuffer(zlib.decompress(base64.b64decode(data)), dtype=dtype))
    return leaves


class Recorder:
    def __init__(self, vorla):
        self.vorla = vorla
        self.lines = []
        self.failures = 0
        self.touched = set()
        self.row = None  # the export whose row is running

    def put(self, label, value):
        if isinstance(value, Failure):
            self.failures += 1
        label = label.replace(" ", "")
        line = f"{label} {hashlib.sha256(encode(value)).hexdigest()}"
        if self.row in LIBM:
            floats = []
            skeleton = encode(value, floats)
            line += f" {hashlib.sha256(skeleton).hexdigest()[:32]} {pack(floats)}"
        self.lines.append(line)

    def call(self, label, target, name, *args, **kwargs):
        """target.name(*args, **kwargs), its result recorded; a raised exception is
        recorded as its type and message."""
        owner = target if isinstance(target, type) else type(target)
        self.touched.add((owner.__name__, name))
        try:
            value = getattr(target, name)(*args, **kwargs)
        except Exception as e:  # noqa: BLE001 - the message is part of the output
            value = Failure(e)
        self.put(f"{label}.{name}", value)
        return value

    def make(self, label, cls, *args, **kwargs):
        try:
            value = cls(*args, **kwargs)
        except Exception as e:  # noqa: BLE001
            self.put(f"{label}.new", Failure(e))
            return None
        self.look(label, value)
        return value

    def look(self, label, obj):
        """Every property and the repr."""
        for name, attr in vars(type(obj)).items():
            if isinstance(attr, types.GetSetDescriptorType) and not name.startswith("_"):
                self.touched.add((type(obj).__name__, name))
                try:
                    value = getattr(obj, name)
                except Exception as e:  # noqa: BLE001
                    value = Failure(e)
                self.put(f"{label}.{name}", value)
        self.put(f"{label}.repr", repr(obj))

    def fn(self, label, name, *args, **kwargs):
        return self.call(label, self.vorla, name, *args, **kwargs)


# ------------------------------------------------------------------ rows
# One function per export: (recorder, module) -> None.

CHANNELS = (1, 3, 4, 8, 16, 19, 32, 64)  # fixed variants and general ones
TAPS = (1, 5, 8, 12, 16, 32, 64, 70)


def row_iir(r, v):
    x = wave(1, 3000)
    for kind, args in [("butterworth_lowpass", (250.0, 30.0)), ("butterworth_highpass", (1000.0, 0.5)),
                       ("butterworth_lowpass", (30000.0, 7000.0)), ("butterworth_highpass", (250.0, 100.0)),
                       ("butterworth_lowpass", (1000.0, 1e-4))]:
        f = r.call(f"iir.{kind}{args}", v.IirFilter, kind, *args)
        if not isinstance(f, Failure):
            r.look(f"iir.{kind}{args}", f)
            r.call(f"iir.{kind}{args}.a", f, "process", x[:1000])
            r.call(f"iir.{kind}{args}.b", f, "process", x[1000:])
            r.call(f"iir.{kind}{args}", f, "reset")
            r.call(f"iir.{kind}{args}.c", f, "process", x)
    # Band designs over a grid of edges: the design's complex arithmetic.
    for fs in (250.0, 1000.0, 30000.0):
        for lo, hi in [(0.5, 4.0), (4.0, 8.0), (8.0, 13.0), (13.0, 30.0), (30.0, 100.0), (0.1, 0.11),
                       (60.0, 61.0), (1.0, 120.0), (49.0, 51.0), (2.5, 3.5)]:
            if hi >= fs / 2:
                continue
            f = r.call(f"iir.band({fs},{lo},{hi})", v.IirFilter, "butterworth_bandpass", fs, lo, hi)
            if not isinstance(f, Failure):
                r.look(f"iir.band({fs},{lo},{hi})", f)
                r.call(f"iir.band({fs},{lo},{hi})", f, "process", x[:500])


def row_fir(r, v):
    x = wave(2, 2000)
    for n in TAPS:
        f = r.make(f"fir{n}", v.FirFilter, uniform(100 + n, (n,), 0.5).tolist())
        r.call(f"fir{n}.a", f, "process", x[:777])
        r.call(f"fir{n}.b", f, "process", x[777:])
        r.call(f"fir{n}", f, "reset")
        r.call(f"fir{n}.c", f, "process", x[:100])
    for n in (1, 7, 16, 64):
        f = r.call(f"fir.ma{n}", v.FirFilter, "moving_average", n)
        r.look(f"fir.ma{n}", f)
        r.call(f"fir.ma{n}", f, "process", x)


def row_ac(r, v):
    x = wave(3, 2000) + F32(5.0)
    for fs, fc in [(250.0, 0.5), (1000.0, 0.1), (30000.0, 300.0)]:
        f = r.make(f"ac{fs}", v.AcCoupler, fs, fc)
        r.call(f"ac{fs}.a", f, "process", x[:900])
        r.call(f"ac{fs}.b", f, "process", x[900:])
        r.call(f"ac{fs}", f, "reset")


def row_median(r, v):
    x = wave(4, 1000)
    for w in (3, 5, 7):
        f = r.make(f"median{w}", v.MedianFilter, w)
        r.call(f"median{w}.a", f, "process", x[:333])
        r.call(f"median{w}.b", f, "process", x[333:])
        r.call(f"median{w}", f, "reset")


def adaptive(cls, label, r, *extra):
    x = wave(5, 3000)
    d = (x * F32(0.7) + uniform(6, (3000,), 0.1)).astype(F32)
    for n in TAPS:
        f = r.make(f"{label}{n}", cls, n, 0.01, *extra)
        r.call(f"{label}{n}.a", f, "process", x[:1234], d[:1234])
        r.call(f"{label}{n}.b", f, "process", x[1234:], d[1234:])
        r.look(f"{label}{n}.after", f)
        r.call(f"{label}{n}", f, "reset")


def row_lms(r, v):
    adaptive(v.LmsFilter, "lms", r)


def row_nlms(r, v):
    adaptive(v.NlmsFilter, "nlms", r, 1e-6)


def row_car(r, v):
    for c in CHANNELS:
        f = r.make(f"car{c}", v.CAR, c)
        r.call(f"car{c}", f, "process", wave(7, 300, c))
        r.call(f"car{c}.fortran", f, "process", np.asfortranarray(wave(8, 50, c)))
        r.call(f"car{c}", f, "reset")


def row_laplacian(r, v):
    for c in (2, 3, 4, 8, 16, 19, 32, 64):
        f = r.call(f"lap.linear{c}", v.SurfaceLaplacian, "linear", c)
        r.look(f"lap.linear{c}", f)
        r.call(f"lap.linear{c}", f, "process", wave(9, 200, c))
        r.call(f"lap.linear{c}", f, "reset")
        neighbours = [[(i + 1) % c, (i + c - 1) % c][: 1 + i % 2] for i in range(c)]
        g = r.call(f"lap.custom{c}", v.SurfaceLaplacian, "custom", c, neighbours)
        r.look(f"lap.custom{c}", g)
        r.call(f"lap.custom{c}", g, "process", wave(10, 200, c))


def row_router(r, v):
    for c in CHANNELS:
        f = r.call(f"router.identity{c}", v.ChannelRouter, "identity", c)
        r.look(f"router.identity{c}", f)
        r.call(f"router.identity{c}", f, "process", wave(11, 100, c))
        r.call(f"router.identity{c}", f, "reset")
        order = [(7 * i + 3) % c for i in range(c)] if c % 7 else list(range(c))[::-1]
        g = r.call(f"router.permute{c}", v.ChannelRouter, "permute", c, order)
        r.look(f"router.permute{c}", g)
        r.call(f"router.permute{c}", g, "process", wave(12, 100, c))
        picked = order[: max(c // 2, 1)]
        h = r.call(f"router.select{c}", v.ChannelRouter, "select", c, picked)
        r.look(f"router.select{c}", h)
        r.call(f"router.select{c}", h, "process", np.asfortranarray(wave(13, 100, c)))


def row_pipeline(r, v):
    x = wave(14, 1000, 8)
    p = r.make("pipe", v.Pipeline, [v.CAR(8), v.ChannelRouter.select(8, [6, 1, 2, 5]), v.Interpolator(3, 4),
                                    v.Decimator(2, 4)])
    r.call("pipe.a", p, "process", x[:400])
    r.call("pipe.b", p, "process", x[400:])
    r.call("pipe", p, "reset")
    r.call("pipe.c", p, "process", x)


def row_online_stats(r, v):
    s = r.make("stats", v.OnlineStats)
    for i, value in enumerate(wave(15, 20, dtype=F64).tolist()):
        r.call(f"stats.{i}", s, "update", value)
    r.look("stats.single", s)
    r.call("stats", s, "update_batch", wave(16, 5000, dtype=F64) * 1e3 + 1e6)
    r.look("stats.batch", s)
    r.call("stats", s, "reset")


def row_threshold(r, v):
    for c in CHANNELS:
        d = r.make(f"thr{c}", v.ThresholdDetector, c, 4.0, 5)
        r.call(f"thr{c}.a", d, "process", wave(17, 700, c))
        r.call(f"thr{c}.b", d, "process", np.asfortranarray(wave(18, 300, c)))
        r.call(f"thr{c}", d, "reset")


def row_adaptive_threshold(r, v):
    for c in (1, 4, 8, 16, 32, 64):
        d = r.make(f"athr{c}", v.AdaptiveThresholdDetector, c, 3.0, 4, 200)
        r.call(f"athr{c}.a", d, "process", wave(19, 500, c))
        r.look(f"athr{c}.a", d)
        r.call(f"athr{c}", d, "freeze")
        r.call(f"athr{c}.b", d, "process", wave(20, 300, c))
        r.call(f"athr{c}", d, "unfreeze")
        r.call(f"athr{c}.c", d, "process", wave(21, 300, c) * F32(3))
        r.look(f"athr{c}.c", d)
        r.call(f"athr{c}", d, "reset")


def row_zero_crossing(r, v):
    for c in CHANNELS:
        for t in (0.0, 0.25):
            d = r.make(f"zc{c},{t}", v.ZeroCrossingDetector, c, t)
            x = wave(22, 400, c) - F32(1)
            r.call(f"zc{c},{t}", d, "detect", x)
            r.call(f"zc{c},{t}", d, "zcr", x)
            r.call(f"zc{c},{t}", d, "reset")


def row_decimator(r, v):
    for c in CHANNELS:
        d = r.make(f"dec{c}", v.Decimator, 3, c)
        r.call(f"dec{c}.a", d, "process", wave(23, 101, c))
        r.call(f"dec{c}.b", d, "process", np.asfortranarray(wave(24, 50, c)))
        r.call(f"dec{c}", d, "reset")


def row_interpolator(r, v):
    for c in CHANNELS:
        for method in ("linear", "zero_order", "zero_insert"):
            d = r.make(f"int{c}{method}", v.Interpolator, 4, c, method)
            r.call(f"int{c}{method}.a", d, "process", wave(25, 60, c))
            r.call(f"int{c}{method}.b", d, "process", wave(26, 33, c))
            r.call(f"int{c}{method}", d, "reset")


def row_fft(r, v):
    for n in (64, 128, 256, 512, 1024, 2048):
        f = r.make(f"fft{n}", v.Fft, n)
        x = wave(27 + n, n)
        r.call(f"fft{n}", f, "forward", x)
        r.call(f"fft{n}", f, "power_spectrum", x)


def row_stft(r, v):
    for n in (64, 128, 256, 512, 1024, 2048):
        for window in ("hann", "rectangular", "hamming", "blackman", "blackman_harris"):
            s = r.make(f"stft{n}{window}", v.Stft, n, n // 4, window)
            x = wave(28, 3 * n + 17)
            r.call(f"stft{n}{window}", s, "transform", x)
            r.call(f"stft{n}{window}", s, "power", x)
            r.call(f"stft{n}{window}", s, "num_frames", 3 * n + 17)


def row_band_power(r, v):
    for n in (256, 512, 1024):
        for c in (1, 4, 8, 16, 32, 64):
            m = r.make(f"mbp{n},{c}", v.MultiBandPower, n, c, 250.0)
            r.call(f"mbp{n},{c}.before", m, "band_power", 8.0, 13.0)
            r.call(f"mbp{n},{c}", m, "compute", np.ascontiguousarray(wave(29, n, c).T))
            for lo, hi in [(0.5, 4.0), (8.0, 13.0), (13.0, 30.0), (0.0, 125.0), (30.0, 30.1)]:
                r.call(f"mbp{n},{c}.{lo},{hi}", m, "band_power", lo, hi)
            r.call(f"mbp{n},{c}", m, "reset")


def row_csp(r, v):
    combos = [(4, 2), (4, 4), (8, 2), (8, 6), (16, 4), (32, 6), (64, 2)]
    for c, k in combos:
        a = wave(30 + c, max(20 * c, 200), c, F64)
        b = wave(31 + c, max(20 * c, 200), c, F64)
        a[:, 0] *= 4.0
        b[:, c - 1] *= 4.0
        csp = r.make(f"csp{c},{k}", v.AdaptiveCsp, c, k, min_samples=50, regularization=1e-6)
        r.call(f"csp{c},{k}", csp, "update_class1", a)
        r.call(f"csp{c},{k}", csp, "update_class2", b)
        r.call(f"csp{c},{k}", csp, "recompute_filters")
        r.look(f"csp{c},{k}.trained", csp)
        r.call(f"csp{c},{k}", csp, "filters")
        r.call(f"csp{c},{k}", csp, "apply", a[3])
        r.call(f"csp{c},{k}", csp, "apply_block", b[:40])
        r.call(f"csp{c},{k}", csp, "reset")


def row_artifact(r, v):
    for c in CHANNELS:
        makers = [(f"art{c}", lambda: v.ArtifactDetector(c, 5.0, 2.0)),
                  (f"art{c}.amp", lambda: r.call(f"art{c}", v.ArtifactDetector, "amplitude_only", c, 5.0)),
                  (f"art{c}.grad", lambda: r.call(f"art{c}", v.ArtifactDetector, "gradient_only", c, 2.0))]
        x = wave(32, 42, c)
        for label, make in makers:
            d = make()
            r.look(label, d)
            for i in range(0, 40, 3):
                r.call(f"{label}.{i}", d, "detect", x[i])
                r.call(f"{label}.{i}", d, "detect_any", x[i + 1])
                r.call(f"{label}.{i}", d, "detect_count", x[i + 2])
            r.call(label, d, "reset")


def row_zscore(r, v):
    for c in (1, 4, 8, 16, 32, 64):
        d = r.make(f"z{c}", v.ZscoreArtifact, c, 3.0, 20)
        x = wave(33, 80, c, F32)
        for i in range(0, 30):
            r.call(f"z{c}.{i}", d, "update", x[i])
        r.call(f"z{c}", d, "mean")
        r.call(f"z{c}", d, "std_dev")
        r.call(f"z{c}", d, "freeze")
        for i in range(30, 50):
            r.call(f"z{c}.{i}", d, "detect", x[i])
            r.call(f"z{c}.{i}", d, "zscore", x[i])
        r.call(f"z{c}", d, "unfreeze")
        for i in range(50, 80):
            r.call(f"z{c}.{i}", d, "update_and_detect", x[i])
        r.look(f"z{c}.end", d)
        r.call(f"z{c}", d, "reset")


def row_envelope(r, v):
    for c in (1, 4, 8, 16, 32, 64):
        for rect in ("absolute", "squared"):
            e = r.make(f"env{c}{rect}", v.EnvelopeFollower, c, 250.0, 0.01, 0.2, rect)
            x = wave(34, 300, c)
            r.call(f"env{c}{rect}", e, "process", x[0])
            r.call(f"env{c}{rect}", e, "process_block", x[1:])
            r.call(f"env{c}{rect}", e, "current")
            r.call(f"env{c}{rect}", e, "reset")
            s = r.call(f"env{c}{rect}", v.EnvelopeFollower, "symmetric", c, 1000.0, 0.05, rect)
            r.look(f"env{c}{rect}.sym", s)
            r.call(f"env{c}{rect}.sym", s, "process_block", x)


def row_rms(r, v):
    for c in (1, 4, 8, 16, 32, 64):
        for w in (16, 32, 64, 128):
            m = r.make(f"rms{c},{w}", v.WindowedRms, c, w)
            x = wave(35, 150, c)
            for i in range(150):
                out = r.call(f"rms{c},{w}.{i}", m, "process", x[i])
            r.call(f"rms{c},{w}", m, "rms")
            r.call(f"rms{c},{w}", m, "power")
            r.look(f"rms{c},{w}.end", m)
            r.call(f"rms{c},{w}", m, "reset")
            del out


def row_hilbert(r, v):
    for n in (64, 128, 256, 512, 1024, 2048):
        h = r.make(f"hil{n}", v.HilbertTransform, n)
        x = wave(36, n)
        r.call(f"hil{n}", h, "transform", x)
        r.call(f"hil{n}", h, "instantaneous_amplitude", x)
        r.call(f"hil{n}", h, "instantaneous_phase", x)
        r.call(f"hil{n}", h, "instantaneous_frequency", x, 250.0)


def row_cwt(r, v):
    for n in (64, 128, 256, 512, 1024):
        for k in (4, 8, 16, 32):
            w = r.make(f"cwt{n},{k}", v.Cwt, n, k, 250.0, 1.0, 60.0)
            x = wave(37, n)
            r.call(f"cwt{n},{k}", w, "magnitude", x)
            r.call(f"cwt{n},{k}", w, "power", x)
            r.call(f"cwt{n},{k}", w, "frequencies")
            r.call(f"cwt{n},{k}", w, "scales")
    w = r.make("cwt.omega", v.Cwt, 256, 8, 1000.0, 4.0, 200.0, omega0=5.0)
    r.call("cwt.omega", w, "power", wave(38, 256))


def row_percentile(r, v):
    for c in (1, 4, 8, 16, 32, 64):
        for label, make in [(f"pct{c}", lambda: v.StreamingPercentile(c, 0.9)),
                            (f"pct{c}.median", lambda: r.call(f"pct{c}", v.StreamingPercentile, "median", c))]:
            p = make()
            x = wave(39, 60, c, F64)
            for i in range(60):
                r.call(f"{label}.{i}", p, "update", x[i])
                if i in (2, 5, 30, 59):
                    r.call(f"{label}.{i}", p, "percentile")
                    r.call(f"{label}.{i}", p, "min")
                    r.call(f"{label}.{i}", p, "max")
            r.look(label, p)
            r.call(label, p, "reset")


def row_oasis(r, v):
    for c in (1, 4, 8, 16, 32, 64):
        for label, make in [(f"oasis{c}", lambda: v.OasisDeconvolution(c, 0.95, 0.1)),
                            (f"oasis{c}.tau", lambda: r.call(f"oasis{c}", v.OasisDeconvolution, "from_tau",
                                                             c, 30.0, 0.5, 0.05))]:
            o = make()
            r.look(label, o)
            f = np.abs(wave(40, 400, c)) * F32(0.3)
            base = uniform(41, (c,), 0.05) + F32(0.1)
            for i in range(400):
                r.call(f"{label}.{i}", o, "update", f[i], base)
                if i == 200:
                    r.call(label, o, "set_lambda", 0.3)
            r.look(f"{label}.end", o)
            r.call(label, o, "reset")


def row_tangent(r, v):
    for c in (3, 4, 8, 16, 22, 32, 64):
        for unit in (1.0, 1e-10):
            t = r.make(f"tan{c},{unit}", v.TangentSpace, c)
            r.call(f"tan{c},{unit}", t, "fit", spd(42 + c, c, unit))
            for k in range(3):
                vec = r.call(f"tan{c},{unit}.{k}", t, "transform", spd(43 + c + k, c, unit))
                r.call(f"tan{c},{unit}.{k}", t, "inverse_transform", vec)
            many = np.stack([spd(46 + c + k, c, unit) for k in range(4)])
            vectors = r.call(f"tan{c},{unit}", t, "transform_many", many)
            r.call(f"tan{c},{unit}", t, "inverse_transform_many", vectors)


def row_riemannian_mean(r, v):
    for c in (2, 8, 22):
        for unit in (1.0, 1e-10):
            r.fn(f"mean{c},{unit}", "riemannian_mean", np.stack([spd(60 + c + k, c, unit) for k in range(5)]))


def row_online_cov(r, v):
    for c in (3, 4, 8, 16, 22, 32, 64, 72):
        m = r.make(f"cov{c}", v.OnlineCov, c)
        x = wave(44, 100, c, F64)
        for i in range(60):
            r.call(f"cov{c}.{i}", m, "update", x[i])
        r.call(f"cov{c}.block", m, "update_block", np.asfortranarray(x[60:]))
        r.look(f"cov{c}.end", m)
        r.call(f"cov{c}.0,{c - 1}", m, "get", 0, c - 1)
        r.call(f"cov{c}.1,1", m, "get", 1, 1)
        r.call(f"cov{c}", m, "reset")


def row_covariance(r, v):
    for c in (2, 16, 22, 64):
        epoch = wave(45, 200, c, F64)
        for estimator in ("scm", "lwf", "oas"):
            r.fn(f"covariance{c}.{estimator}", "covariance", epoch, estimator)


def row_clock_offset(r, v):
    r.make("clock", v.ClockOffset, 0.0125, 1000.5, 0.003)
    for k, t in enumerate([(0.0, 2.0, 3.0, 4.0), (1.1e9, 1.1e9 + 0.0123, 1.1e9 + 0.0125, 1.1e9 + 0.007),
                           (1.5, 1.25, 1.75, 2.5)]):
        m = r.call(f"clock.ntp{k}", v.ClockOffset, "from_ntp", *t)
        r.look(f"clock.ntp{k}", m)


def row_sample_clock(r, v):
    for fs in (250.0, 30000.0, 1000.3):
        s = r.make(f"sclock{fs}", v.SampleClock, 1.7e9 + 0.25, fs)
        for i in (0, 1, 12345, 2**40):
            r.call(f"sclock{fs}.{i}", s, "sample_to_time", i)
        for t in (1.7e9 + 0.25, 1.7e9 + 1.0, 1.7e9 + 3600.123, 1.7e9 - 1.0):
            r.call(f"sclock{fs}.{t}", s, "time_to_sample", t)
            r.call(f"sclock{fs}.{t}", s, "time_to_sample_frac", t)


def row_linear_drift(r, v):
    d = r.make("drift", v.LinearDrift)
    times = wave(45, 40, dtype=F64) * 10.0 + 1000.0
    for i, t in enumerate(np.sort(times).tolist()):
        r.call(f"drift.{i}", d, "add_measurement", t, 0.01 + 2e-5 * t)
        r.call(f"drift.{i}", d, "correct", t + 0.5)
    r.call("drift", d, "add_offset", v.ClockOffset(0.02, 1100.0, 0.001))
    r.look("drift.end", d)
    r.call("drift", d, "reset")


def row_offset_buffer(r, v):
    for cap in (8, 16, 32, 64, 128):
        b = r.make(f"obuf{cap}", v.OffsetBuffer, cap)
        x = wave(46, 150, dtype=F64)
        for i in range(150):
            r.call(f"obuf{cap}.{i}", b, "add", v.ClockOffset(float(x[i]) * 1e-3, 1000.0 + i, abs(float(x[i])) * 1e-3))
            if i % 37 == 0:
                r.call(f"obuf{cap}.{i}", b, "best_offset")
                r.call(f"obuf{cap}.{i}", b, "latest_offset")
                r.call(f"obuf{cap}.{i}", b, "median_offset")
        r.look(f"obuf{cap}.end", b)
        r.call(f"obuf{cap}", b, "reset")


NORMALIZATIONS = ("none", "biased", "unbiased", "coeff")


def row_xcorr(r, v):
    for n, m in [(1, 1), (5, 3), (64, 64), (100, 37), (257, 1000), (1000, 1000)]:
        x, y = wave(47, n), wave(48, m)
        for norm in NORMALIZATIONS:
            r.fn(f"xcorr{n},{m},{norm}", "xcorr", x, y, norm)


def row_autocorr(r, v):
    for n in (1, 7, 64, 333, 2000):
        for norm in NORMALIZATIONS:
            r.fn(f"autocorr{n},{norm}", "autocorr", wave(49, n), norm)


def row_find_peak(r, v):
    for n in (1, 7, 64, 2000):
        r.fn(f"peak{n}", "find_peak", wave(50, n))
    r.fn("peak.ties", "find_peak", np.array([1, 3, 3, -3], F32))


def row_index_to_lag(r, v):
    for i, m in [(0, 1), (5, 3), (99, 100), (2**40, 2**20)]:
        r.fn(f"i2l{i},{m}", "index_to_lag", i, m)


def row_lag_to_index(r, v):
    for lag, m in [(0, 1), (-2, 3), (99, 100), (-(2**20) + 1, 2**20)]:
        r.fn(f"l2i{lag},{m}", "lag_to_index", lag, m)


WINDOWS = ("rectangular", "hann", "hamming", "blackman", "blackman_harris")


def row_apply_window(r, v):
    for w in WINDOWS:
        for n in (1, 2, 7, 64, 1000, 2048):
            r.fn(f"win{w}{n}", "apply_window", wave(51, n), w)


def row_window_coefficient(r, v):
    for w in WINDOWS:
        for n in (1, 2, 7, 64, 1001):
            for i in sorted({0, 1, n // 3, n // 2, n - 1}):
                r.fn(f"wc{w}{n},{i}", "window_coefficient", w, i, n)


def row_coherent_gain(r, v):
    for w in WINDOWS:
        for n in (1, 2, 7, 64, 1001, 4096):
            r.fn(f"cg{w}{n}", "coherent_gain", w, n)


def row_enbw(r, v):
    for w in WINDOWS:
        for n in (1, 2, 7, 64, 1001, 4096):
            r.fn(f"enbw{w}{n}", "equivalent_noise_bandwidth", w, n)


def row_sos(r, v):
    # Designs over orders, bands and edges (the design's double arithmetic, its
    # square roots, tangents and fused operations), then the cascade over every
    # channel count, layout and vector width the CPU takes.
    for fs in (250.0, 1000.0, 30000.0):
        for order in (1, 2, 3, 4, 7, 8, 16, 31, 32):
            for btype, cutoff in [("lowpass", fs * 0.1), ("highpass", 0.1), ("bandpass", (1.0, 40.0)),
                                  ("bandstop", (48.0, 52.0)), ("bandpass", (0.1, fs * 0.45))]:
                label = f"sos.butter({order},{cutoff},{btype},{fs})"
                f = r.call(label, v.SosFilter, "butterworth", order, cutoff, btype, fs)
                if not isinstance(f, Failure):
                    r.look(label, f)
        for freq, q in [(50.0, 30.0), (60.0, 10.0), (fs * 0.3, 0.5)]:
            label = f"sos.notch({freq},{q},{fs})"
            f = r.call(label, v.SosFilter, "notch", freq, q, fs)
            if not isinstance(f, Failure):
                r.look(label, f)
    band = v.SosFilter.butterworth(4, (1.0, 40.0), "bandpass", 1000.0).sos
    notch = v.SosFilter.notch(50.0, 30.0, 1000.0).sos
    sections = np.vstack([band, notch])
    for c in CHANNELS + (70,):
        x = wave(30 + c, 400, c)
        f = r.make(f"sos{c}", v.SosFilter, sections, c)
        r.call(f"sos{c}.a", f, "process", x[:123])
        r.call(f"sos{c}.b", f, "process", np.asfortranarray(x[123:]))
        r.call(f"sos{c}", f, "reset")
        r.call(f"sos{c}.level", f, "steady_state", 3.5)
        r.call(f"sos{c}.c", f, "process", x[:50])
        r.call(f"sos{c}.levels", f, "steady_state", uniform(40 + c, (c,), 10.0))
        r.call(f"sos{c}.d", f, "process", x[::-1][:77])


# The exports whose outputs pass through the platform C library's maths, and what
# they call: on another CPU or C library those functions may round differently.
LIBM = {
    "IirFilter": "the designs' cos, sin, tan, atan, hypot",
    "AcCoupler": "expf",
    "Fft": "the twiddles' cosf, sinf",
    "Stft": "the twiddles' cosf, sinf; the window's cos",
    "MultiBandPower": "the twiddles' cosf, sinf; the window's cos",
    "AdaptiveCsp": "the Jacobi rotation's cos, sin",
    "EnvelopeFollower": "expf",
    "HilbertTransform": "the twiddles' cosf, sinf; atan2f",
    "Cwt": "logf, expf, cosf, sinf",
    "OasisDeconvolution": "expf, powf, log",
    "TangentSpace": "log, exp; the eigensolver's hypot (tiny rotations only)",
    "apply_window": "cos",
    "window_coefficient": "cos",
    "coherent_gain": "cos",
    "equivalent_noise_bandwidth": "cos",
    "SosFilter": "the designs' cos, sin, tan, pow, hypot",
    "riemannian_mean": "log, exp; the eigensolver's hypot (tiny rotations only)",
}
F64_REL = 1e-12
F32_ULPS = 4


ROWS = {
    "IirFilter": row_iir,
    "FirFilter": row_fir,
    "AcCoupler": row_ac,
    "MedianFilter": row_median,
    "LmsFilter": row_lms,
    "NlmsFilter": row_nlms,
    "CAR": row_car,
    "SurfaceLaplacian": row_laplacian,
    "ChannelRouter": row_router,
    "Pipeline": row_pipeline,
    "OnlineStats": row_online_stats,
    "ThresholdDetector": row_threshold,
    "AdaptiveThresholdDetector": row_adaptive_threshold,
    "ZeroCrossingDetector": row_zero_crossing,
    "Decimator": row_decimator,
    "Interpolator": row_interpolator,
    "Fft": row_fft,
    "Stft": row_stft,
    "MultiBandPower": row_band_power,
    "AdaptiveCsp": row_csp,
    "ArtifactDetector": row_artifact,
    "ZscoreArtifact": row_zscore,
    "EnvelopeFollower": row_envelope,
    "WindowedRms": row_rms,
    "HilbertTransform": row_hilbert,
    "Cwt": row_cwt,
    "StreamingPercentile": row_percentile,
    "OasisDeconvolution": row_oasis,
    "TangentSpace": row_tangent,
    "OnlineCov": row_online_cov,
    "ClockOffset": row_clock_offset,
    "SampleClock": row_sample_clock,
    "LinearDrift": row_linear_drift,
    "OffsetBuffer": row_offset_buffer,
    "xcorr": row_xcorr,
    "autocorr": row_autocorr,
    "find_peak": row_find_peak,
    "index_to_lag": row_index_to_lag,
    "lag_to_index": row_lag_to_index,
    "apply_window": row_apply_window,
    "window_coefficient": row_window_coefficient,
    "coherent_gain": row_coherent_gain,
    "equivalent_noise_bandwidth": row_enbw,
    "SosFilter": row_sos,
    "covariance": row_covariance,
    "riemannian_mean": row_riemannian_mean,
}


# ------------------------------------------------------------------ driver

def uncovered(vorla, touched):
    """Public methods, static factories and properties of each class never reached."""
    missing = []
    for name in vorla.__all__:
        cls = getattr(vorla, name)
        if not isinstance(cls, type) or name.startswith("__"):
            continue
        for attr in vars(cls):
            if not attr.startswith("_") and (name, attr) not in touched:
                missing.append(f"{name}.{attr}")
    return missing


def exercise(vorla):
    """Runs every row; returns the recorder and what the table misses (exports without
    a row, rows without an export, members never reached, labels used twice)."""
    exports = [name for name in vorla.__all__ if not name.startswith("__")]  # __version__ is listed too
    problems = []
    unknown = [name for name in exports if name not in ROWS]
    stale = [name for name in ROWS if name not in exports]
    if unknown or stale:
        problems.append(f"exports without a row: {unknown}; rows without an export: {stale}")
    r = Recorder(vorla)
    r.put("module.version", vorla.__version__)
    r.put("module.all", list(vorla.__all__))
    for name in exports:
        if name in ROWS:
            r.row = name
            ROWS[name](r, vorla)
            r.row = None
    missing = uncovered(vorla, r.touched)
    if missing:
        problems.append(f"never called: {', '.join(missing)}")
    labels = [line.split(" ", 1)[0] for line in r.lines]
    repeated = sorted(label for label, n in collections.Counter(labels).items() if n > 1)
    if repeated:
        problems.append(f"labels used twice: {repeated[:10]}")
    return r, problems


def run(out_path):
    import vorla

    r, problems = exercise(vorla)
    if problems:
        sys.exit("compare_builds: " + "; ".join(problems))
    with open(out_path, "w") as f:
        f.write("\n".join(r.lines) + "\n")
    print(f"{len(r.lines)} outputs of {len(vorla.__all__) - 1} exports ({r.failures} of them raised), "
          f"numpy {np.__version__}, {vorla.__file__}: {out_path}")


def entry(line):
    """label, (digest, skeleton digest or None, packed floats or None) of one line."""
    label, digest, *rest = line.split()
    return label, (digest, *(rest if rest else (None, None)))


def read(path):
    with open(path) as f:
        return dict(entry(line) for line in f if line.strip())


def ulps(a, b):
    """Distance in float32 units in the last place, through the ordered integers."""
    def ordered(x):
        i = x.view(np.int32).astype(np.int64)
        return np.where(i < 0, -(i & 0x7FFFFFFF), i)
    return np.abs(ordered(a) - ordered(b))


def within(a, b):
    """How far leaves b are from leaves a, as text, when every value is within the
    maths library's allowance (NaN at the same places); None otherwise."""
    if len(a) != len(b):
        return None
    worst_ulp, worst_rel = 0, 0.0
    for x, y in zip(a, b):
        if x.dtype != y.dtype or x.shape != y.shape:
            return None
        nan = np.isnan(x)
        if not np.array_equal(nan, np.isnan(y)):
            return None
        x, y = x[~nan], y[~nan]
        if x.dtype == np.float32:
            d = ulps(x, y)
            if d.size and d.max() > F32_ULPS:
                return None
            worst_ulp = max(worst_ulp, int(d.max()) if d.size else 0)
        else:
            exact = x == y  # infinities included
            scale = np.maximum(np.abs(x), np.abs(y))
            with np.errstate(invalid="ignore"):
                rel = np.where(exact, 0.0, np.abs(x - y) / np.where(exact, 1.0, scale))
            if rel.size and not rel.max() <= F64_REL:
                return None
            worst_rel = max(worst_rel, float(rel.max()) if rel.size else 0.0)
    parts = ([f"{worst_ulp} ulp float32"] if worst_ulp else []) + ([f"{worst_rel:.1e} relative"] if worst_rel else [])
    return ", ".join(parts)


def compare(ref, other):
    """(labels equal bit for bit, {label: how far} within the allowance, labels that differ)."""
    equal, close, differ = [], {}, []
    for label, (digest, skeleton, floats) in ref.items():
        theirs = other[label]
        if theirs[0] == digest:
            equal.append(label)
            continue
        how = None
        if skeleton is not None and theirs[1] == skeleton:
            how = within(unpack(floats), unpack(theirs[2]))
        if how is None:
            differ.append(label)
        else:
            close[label] = how
    return equal, close, differ


def diff(ref_path, *paths):
    ref = read(ref_path)
    libm = sum(1 for fields in ref.values() if fields[1] is not None)
    print(f"{ref_path}: {len(ref)} outputs, {libm} of them downstream of the C library's maths "
          f"(the exports {', '.join(LIBM)})")
    failed = False
    for path in paths:
        other = read(path)
        if other.keys() != ref.keys():
            print(f"{path}: different outputs: {sorted(ref.keys() ^ other.keys())[:20]}")
            failed = True
            continue
        equal, close, differ = compare(ref, other)
        for label, how in close.items():
            print(f"  within the maths library's rounding: {label} ({how})")
        for label in differ[:50]:
            print(f"  differs: {label}")
        print(f"{path}: {len(equal)} of {len(ref)} outputs equal bit for bit, {len(close)} within the maths "
              f"library's rounding, {len(differ)} differ")
        failed = failed or bool(differ)
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "run":
        run(sys.argv[2])
    elif len(sys.argv) >= 4 and sys.argv[1] == "diff":
        sys.exit(diff(*sys.argv[2:]))
    else:
        sys.exit(__doc__)
