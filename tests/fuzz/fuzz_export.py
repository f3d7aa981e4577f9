"""Calls one export of vorla, its static factories and the methods and properties of
every instance it manages to build, with odd arguments. Each call must return or
raise an ordinary Exception: a crash, a SystemError, an exception outside Exception
(the internal-error type) or a diagnostic on stderr is a fault.

Usage: python fuzz_export.py NAME [CALLS]   (exit 0: clean; 1: faults, listed on stdout)
The seed is derived from NAME, so every run of one export makes the same calls.
"""

import inspect
import math
import random
import sys
import zlib

import numpy as np

import vorla

COUNT_NAMES = {"channels", "taps", "size", "num_scales", "window_size", "capacity", "factor", "fft_size",
               "filters", "refractory", "n", "length", "index", "max_lag", "in_channels", "out_channels",
               "num_channels", "order", "hop", "hop_size", "count", "delay", "i", "j", "sample", "lag",
               "signal_length", "num_bands", "max_pools", "window", "warmup", "calibration_samples"}
STRINGS = ["none", "biased", "unbiased", "coeff", "hann", "hamming", "blackman", "rectangular", "flattop",
           "any", "rising", "falling", "both", "lowpass", "highpass", "bandpass", "bandstop", "", "x" * 300,
           "\u00e9\u4e2d", "scm", "lwf", "oas"]
# Section tables: usable, unnormalised, unstable, non-finite, ragged, too many, empty.
SOS_TABLES = [[[0.2, 0.4, 0.2, 1.0, -0.4, 0.2]], [[1, -2, 1, 2, -1.9, 0.91]] * 3, [[1, 0, 0, 1, -2, 1]],
              [[1, 0, 0, 0, 0, 0]], [[math.nan] * 6], [[1, 0, 0, 1e-300, 0, 0]], [[1, 2], [3]],
              [[1, 0, 0, 1, 0, 0]] * 65, np.zeros((0, 6)), np.ones((2, 6), np.float32)]


class RaisingIndex:
    def __index__(self):
        raise ZeroDivisionError("index")

    def __float__(self):
        raise ArithmeticError("float")


class Reenter:
    """Touches the object under call while the call converts this argument."""

    def __init__(self, target):
        self.target = target

    def __index__(self):
        self.poke()
        return 4

    def __float__(self):
        self.poke()
        return 1.0

    def poke(self):
        if self.target is None:
            return
        repr(self.target)
        reset = getattr(self.target, "reset", None)
        if callable(reset):
            reset()


class LyingSequence:
    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i > 0:
            raise IndexError(i)
        return 1.0


class Faults:
    def __init__(self):
        self.items = []

    def call(self, label, fn, *args, **kwargs):
        try:
            return True, fn(*args, **kwargs)
        except SystemError as e:
            self.items.append(f"{label}: SystemError {e}")
        except Exception:
            pass
        except BaseException as e:  # noqa: B036 - the point of the check
            self.items.append(f"{label}: {type(e).__module__}.{type(e).__qualname__} {e}")
        return False, None


def arrays(rng, shape_hint):
    """Arrays of every layout the converters must handle, some shaped for the object."""
    n = shape_hint.get("size", 0) or rng.choice([0, 1, 3, 16, 64])
    c = shape_hint.get("channels", 0) or rng.choice([1, 3, 4, 8, 22])
    base32 = rng.choice([
        lambda s: np.zeros(s, np.float32),
        lambda s: np.full(s, np.nan, np.float32),
        lambda s: np.full(s, np.inf, np.float32),
        lambda s: np.full(s, 1e-40, np.float32),
        lambda s: np.full(s, 3e38, np.float32),
        lambda s: np.random.default_rng(n).standard_normal(s).astype(np.float32),
    ])
    two = base32((max(n, 1) * 2, c))
    one = base32((n,))
    pool = [
        one, base32((0,)), base32((2 * n + 2,))[::2], one[::-1], np.float32(1.0), np.array(2.0, np.float32),
        base32((n, c)), base32((0, c)), base32((n, 0)), np.asfortranarray(base32((n, c))), two[::2],
        two[::-1], base32((c, n)), base32((n, c, 1)), one.astype(np.float64), base32((n, c)).astype(np.float64),
        one.astype(np.int32), one.astype(">f4"), np.ones((c, c)), np.eye(c), np.eye(c, dtype=np.float32),
        np.ones(c), np.ones(c, np.float32), np.zeros((n, c), np.float64),
    ]
    ro = base32((n, c))
    ro.flags.writeable = False
    pool.append(ro)
    for a in (one, base32((n, c))):
        raw = bytearray(a.nbytes + 1)
        pool.append(np.frombuffer(raw, a.dtype, count=a.size, offset=1).reshape(a.shape))  # unaligned
    return pool


def odd_values(rng, target, shape_hint):
    scalars = [None, "x", b"x", 1j, object(), RaisingIndex(), Reenter(target), LyingSequence(), -1, 0, 1, 2, 3,
               2**31, 2**32, 2**63 - 1, 2**64, 2**20, 2**20 + 1, -2**63, True, math.nan, math.inf, -math.inf,
               5e-324, 1e300, -0.0, 0.5, 250.0, 1e-30, [], [1.0], [0, 1, 2], [[0, 1], [1]], ["a"], (1.0, 2.0),
               [math.nan] * 3, rng.choice(STRINGS), [target] if target is not None else [1]]
    return scalars + arrays(rng, shape_hint)


def plausible(rng, name, shape_hint):
    if name in COUNT_NAMES or name.endswith("_samples") or name.endswith("_size"):
        return rng.choice([1, 2, 3, 4, 5, 7, 8, 16, 19, 22, 32, 62, 64, 72, 128, 136, 256, 512, 1024, 0])
    if "rate" in name:
        return rng.choice([250.0, 1000.0, 30000.0])
    if name in ("taps", "coefficients", "weights", "indices", "neighbors", "values"):
        return rng.choice([[1.0, 0.5, 0.25], [0, 1, 2, 3], list(range(8)), [[1], [0, 2], [1]]])
    if name in ("processors", "stages"):
        return []
    if name == "sos":
        return rng.choice(SOS_TABLES)
    if name == "cutoff":
        return rng.choice([10.0, 40.0, 0.1, (1.0, 40.0), (8.0, 12.0), [40.0, 1.0], (1.0, 2.0, 3.0)])
    if name in ("normalization", "window", "window_type", "direction", "mode", "kind", "btype", "estimator"):
        return rng.choice(STRINGS)
    if name in ("signal", "input", "x", "y", "block", "sample", "trial", "data", "frame", "fluorescence",
                "baseline", "matrix", "covariance", "level", "epoch"):
        return rng.choice(arrays(rng, shape_hint))
    return rng.choice([0.5, 1.0, 2.0, 4.0, 10.0, 0.1, 30.0, 100.0, 1e-3])


def parameters(fn):
    try:
        sig = inspect.signature(fn)
    except (ValueError, TypeError):
        return None
    return [p for p in sig.parameters.values() if p.name != "self"]


def call_forms(rng, params, values):
    """(args, kwargs) pairs: positional, keyword, too many, missing, odd keywords."""
    names = [p.name for p in params]
    forms = []
    k = rng.randint(0, len(names) + 1)
    args = [values() for _ in range(k)]
    forms.append((args, {}))
    kw = {n: values() for n in names if rng.random() < 0.7}
    forms.append(([], kw))
    if names:
        forms.append(([values()], {names[0]: values()}))
    forms.append(([], {"\udcff": 1}))
    forms.append(([], {"no_such_argument": 1}))
    return forms


def shape_hint_of(obj):
    hint = {}
    for attr in ("channels", "num_channels", "in_channels", "input_channels"):
        v = getattr(obj, attr, None) if obj is not None else None
        if isinstance(v, int) and 0 < v <= 256:
            hint["channels"] = v
            break
    for attr in ("size", "fft_size", "window_size", "num_taps", "taps"):
        v = getattr(obj, attr, None) if obj is not None else None
        if isinstance(v, int) and 0 < v <= 4096:
            hint["size"] = v
            break
    return hint


def fuzz_callable(rng, faults, label, fn, target, budget):
    params = parameters(fn)
    hint = shape_hint_of(target)
    if params is None:
        params = []
    pool = odd_values(rng, target, hint)
    for _ in range(budget):
        def value():
            if params and rng.random() < 0.5:
                return plausible(rng, rng.choice(params).name, hint)
            return rng.choice(pool)
        for args, kwargs in call_forms(rng, params, value):
            faults.call(f"{label}{tuple(map(short, args))} {sorted(kwargs)}", fn, *args, **kwargs)
        if params:
            # Mostly plausible values, one odd: reaches the checks past conversion.
            args = [plausible(rng, p.name, hint) for p in params]
            args[rng.randrange(len(args))] = rng.choice(pool)
            faults.call(f"{label}{tuple(map(short, args))}", fn, *args)


def short(v):
    if isinstance(v, np.ndarray):
        return f"ndarray{v.shape}{v.dtype}"
    text = repr(v)
    return text if len(text) < 40 else text[:37] + "..."


def build_instances(rng, faults, cls, tries):
    makers = [("__new__", cls)]  # a class without a constructor raises TypeError: fine
    for name, attr in vars(cls).items():
        if isinstance(attr, staticmethod):
            makers.append((name, getattr(cls, name)))
    built = []
    for label, maker in makers:
        params = parameters(maker) or []
        for _ in range(tries):
            args = [plausible(rng, p.name, {}) for p in params if p.default is inspect.Parameter.empty]
            ok, obj = faults.call(f"{cls.__name__}.{label}{tuple(map(short, args))}", maker, *args)
            if ok and type(obj) is cls:
                built.append(obj)
                if len(built) >= 3:
                    break
    return makers, built


def exercise_instance(rng, faults, obj, budget):
    name = type(obj).__name__
    for attr in dir(type(obj)):
        if attr.startswith("_"):
            continue
        member = getattr(type(obj), attr)
        if isinstance(member, property) or type(member).__name__ == "getset_descriptor":
            faults.call(f"{name}.{attr}", getattr, obj, attr)
            faults.call(f"{name}.{attr} = 1", setattr, obj, attr, 1)
        elif callable(member) and not isinstance(vars(type(obj)).get(attr), staticmethod):
            fuzz_callable(rng, faults, f"{name}.{attr}", getattr(obj, attr), obj, budget)
    faults.call(f"repr({name})", repr, obj)
    faults.call(f"len({name})", len, obj)


def main():
    name = sys.argv[1]
    budget = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    rng = random.Random(zlib.crc32(name.encode()))
    np.seterr(all="ignore")
    faults = Faults()
    export = getattr(vorla, name)
    if isinstance(export, type):
        makers, built = build_instances(rng, faults, export, tries=40)
        for label, maker in makers:
            fuzz_callable(rng, faults, f"{name}.{label}", maker, None, budget)
        for obj in built:
            exercise_instance(rng, faults, obj, budget)
        print(f"{name}: {len(built)} instances built")
    elif callable(export):
        fuzz_callable(rng, faults, name, export, None, budget * 4)
    for item in faults.items[:20]:
        print("FAULT", item)
    sys.stdout.flush()
    return 1 if faults.items else 0


if __name__ == "__main__":
    sys.exit(main())
