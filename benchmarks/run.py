"""Speed of vorla against its peers, measured side by side in one process.

Each case times our call and the peer's on the same input and prints the ratio
ours / peer of the best per-call times (below 1 means we are faster) next to the
goal for that case. Nothing here is a test: timings depend on the machine.
"""

import functools
import importlib
import pathlib
import sys
import timeit

import numpy as np
from scipy import signal
from threadpoolctl import threadpool_limits

import vorla


def best_per_call(fn, min_time=0.2, repeat=7):
    timer = timeit.Timer(fn)
    n, _ = timer.autorange()
    n = max(1, int(n * min_time / 0.2))
    return min(timer.repeat(repeat=repeat, number=n)) / n


def case_iir_call_overhead():
    f = vorla.IirFilter.butterworth_lowpass(1000.0, 40.0)
    x = np.random.default_rng(0).standard_normal(32).astype(np.float32)
    return "IirFilter.process, 32 samples", lambda: f.process(x), "x.copy()", lambda: x.copy(), 2.5


def case_iir_throughput():
    fs, cutoff = 1000.0, 40.0
    f = vorla.IirFilter.butterworth_lowpass(fs, cutoff)
    sos = signal.butter(4, cutoff, fs=fs, output="sos")
    x = np.random.default_rng(1).standard_normal(1_000_000).astype(np.float32)
    zi = signal.sosfilt_zi(sos).astype(np.float32) * 0.0

    def peer():
        signal.sosfilt(sos, x, zi=zi)

    return "IirFilter.process, 10^6 samples", lambda: f.process(x), "scipy.signal.sosfilt (with state)", peer, 1.0


def case_threshold_block():
    rng = np.random.default_rng(2)
    x = rng.standard_normal((32, 64)).astype(np.float32)
    threshold = 2.5
    d = vorla.ThresholdDetector(64, threshold, 0)

    def peer():
        rows, cols = np.nonzero(np.abs(x) > threshold)
        return list(zip(rows.tolist(), cols.tolist(), x[rows, cols].tolist()))

    return "ThresholdDetector.process, (32, 64)", lambda: d.process(x), "numpy nonzero + list", peer, 1.0


def case_online_cov_update():
    rng = np.random.default_rng(3)
    sample = rng.standard_normal(64)
    cov = vorla.OnlineCov(64)
    state = {"n": 0, "mean": np.zeros(64), "m2": np.zeros((64, 64))}

    def peer():
        state["n"] += 1
        delta = sample - state["mean"]
        state["mean"] += delta / state["n"]
        state["m2"] += np.outer(delta, sample - state["mean"])

    return "OnlineCov.update, 64 channels", lambda: cov.update(sample), "numpy Welford (np.outer)", peer, 1.0


def online_cov_general_case(channels):
    """A count without a fixed variant against the fixed variant at the next larger
    count, or above 64 against the 64-channel one with the goal scaled by the
    per-update work, (channels / 64)²."""
    rng = np.random.default_rng(4)
    fixed = min((c for c in (4, 8, 16, 32, 64) if c >= channels), default=64)
    sample, fixed_sample = rng.standard_normal(channels), rng.standard_normal(fixed)
    cov, fixed_cov = vorla.OnlineCov(channels), vorla.OnlineCov(fixed)
    work = max(1.0, (channels / fixed) ** 2)
    scaled = f" x ({channels}/64)^2" if work > 1 else ""
    return (f"OnlineCov.update, {channels} channels", lambda: cov.update(sample),
            f"OnlineCov({fixed}).update{scaled}", lambda: fixed_cov.update(fixed_sample), 1.25 * work)


CASES = [case_iir_call_overhead, case_iir_throughput, case_threshold_block, case_online_cov_update]
CASES += [functools.partial(online_cov_general_case, c) for c in (19, 22, 62, 72, 128, 256)]


def all_cases():
    """The cases above, then those of every benchmarks/cases_<theme>.py (its CASES list)."""
    here = pathlib.Path(__file__).resolve().parent
    sys.path.insert(0, str(here))
    cases = list(CASES)
    for path in sorted(here.glob("cases_*.py")):
        cases += importlib.import_module(path.stem).CASES
    return cases


def main():
    # vorla runs on one thread; a peer calling a multi-threaded BLAS or LAPACK would
    # be measured on every core, and on a loaded machine its threads fight each other.
    with threadpool_limits(limits=1):
        run_cases()


def run_cases():
    print(f"vorla {vorla.__version__}, numpy {np.__version__}, Python {sys.version.split()[0]}, "
          "peers' BLAS on one thread")
    header = f"{'case':38} {'ours':>10} {'peer':>10} {'ratio':>7} {'goal':>7}  peer"
    print(header)
    print("-" * len(header))
    met = True
    only = sys.argv[1:]  # optional substrings of case names to run
    for case in all_cases():
        # A case may add a sixth item: a function that measures more and returns
        # (lines to print under the case, whether its own goals were met).
        name, ours, peer_name, peer, goal, *more = case()
        if only and not any(word in name for word in only):
            continue
        t_ours, t_peer = best_per_call(ours), best_per_call(peer)
        ratio = t_ours / t_peer
        ok = ratio <= goal if goal > 1 else ratio < goal
        met &= ok
        print(f"{name:38} {fmt(t_ours):>10} {fmt(t_peer):>10} {ratio:7.2f} {'≤' if goal > 1 else '<'}{goal:<6g}"
              f" {peer_name}{'' if ok else '   (goal missed)'}")
        for detail in more:
            lines, detail_ok = detail()
            met &= detail_ok
            for line in lines:
                print(f"    {line}")
    print("all goals met" if met else "some goals missed")


def fmt(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


if __name__ == "__main__":
    main()
