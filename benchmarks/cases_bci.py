"""An end-to-end 64-channel BCI chain at 1 kHz in 32-sample blocks, against the same
chain written with numpy, scipy and pyriemann.

Per block: common average reference, then a 1-40 Hz band-pass and a 50 Hz notch
(one cascade of five sections). Every 8th block, over the last 256 samples: band
power of every channel in four bands, and the tangent-space vector of the
covariance of 16 sensorimotor channels (reference fitted once). Real-time code is
judged by its worst blocks, so besides the mean the case prints the median, p99 and
p99.9 of the time per block for both chains, measured block by block in turn, by the
wall clock (which the goals are judged on) and by the thread's CPU time.
"""

import time
import warnings

import numpy as np
from scipy import signal

import vorla

with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # some pyriemann versions warn about their own layout
    from pyriemann.geometry.tangentspace import tangent_space

FS = 1000.0
CHANNELS = 64
BLOCK = 32
WINDOW = 256  # samples: 8 blocks
BLOCKS = 6144  # measured per chain: a multiple of 8, so the window stays aligned
SOS = np.vstack([signal.butter(4, (1.0, 40.0), "bandpass", fs=FS, output="sos"),
                 signal.tf2sos(*signal.iirnotch(50.0, 30.0, fs=FS))])
BANDS = [(4.0, 8.0), (8.0, 13.0), (13.0, 30.0), (30.0, 40.0)]
HANN = signal.windows.hann(WINDOW, sym=True)  # MultiBandPower's window
# Around C3, Cz and C4 in a 64-channel 10-10 layout.
MOTOR = [8, 9, 10, 11, 12, 13, 14, 17, 18, 19, 20, 21, 45, 46, 47, 48]


def recording(seconds, seed=40):
    """Synthetic EEG in µV: background, a 10 Hz rhythm, 50 Hz mains and a slow drift."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * FS)) / FS
    x = 10.0 * rng.standard_normal((t.size, CHANNELS))
    x += 8.0 * np.sin(2 * np.pi * 10.0 * t[:, None] + rng.uniform(0, 2 * np.pi, CHANNELS))
    x += 20.0 * np.sin(2 * np.pi * 50.0 * t)[:, None]
    x += 50.0 * np.sin(2 * np.pi * 0.1 * t[:, None] + np.arange(CHANNELS))
    return x.astype(np.float32)


def reference():
    rng = np.random.default_rng(41)
    a = rng.standard_normal((4 * WINDOW, len(MOTOR)))
    return np.cov(a.T) + 0.1 * np.eye(len(MOTOR))


class Stream:
    """Hands out the recording's blocks in turn, starting over at the end."""

    def __init__(self, x):
        self.x, self.k, self.n = x, 0, len(x) // BLOCK

    def next(self):
        k = self.k
        self.k = (k + 1) % self.n
        return k % (WINDOW // BLOCK), self.x[k * BLOCK:(k + 1) * BLOCK]


class Ours:
    def __init__(self, x, ref):
        self.stream = Stream(x)
        self.car = vorla.CAR(CHANNELS)
        self.filter = vorla.SosFilter(SOS, CHANNELS)
        self.window = np.empty((CHANNELS, WINDOW), np.float32)  # (channels, samples), as compute reads it
        self.power = vorla.MultiBandPower(WINDOW, CHANNELS, FS)
        self.motor = vorla.ChannelRouter.select(CHANNELS, MOTOR)
        self.tangent = vorla.TangentSpace(len(MOTOR))
        self.tangent.fit(ref)

    def step(self):
        slot, block = self.stream.next()
        self.window[:, slot * BLOCK:(slot + 1) * BLOCK] = self.filter.process(self.car.process(block)).T
        if slot == WINDOW // BLOCK - 1:  # the window now holds the last 256 samples in order
            self.power.compute(self.window)
            bands = [self.power.band_power(lo, hi) for lo, hi in BANDS]
            m = self.motor.process(self.window.T).astype(np.float64)
            m -= m.mean(axis=0)
            return bands, self.tangent.transform(m.T @ m / (WINDOW - 1))
        return None


class Peer:
    def __init__(self, x, ref):
        self.stream = Stream(x)
        self.zi = np.zeros((len(SOS), 2, CHANNELS))
        self.window = np.empty((WINDOW, CHANNELS))
        self.ref = ref
        df = FS / WINDOW
        self.bins = [(int(np.floor(lo / df)), int(np.ceil(hi / df))) for lo, hi in BANDS]
        self.df = df

    def step(self):
        slot, block = self.stream.next()
        car = block - block.mean(axis=1, keepdims=True)
        y, self.zi = signal.sosfilt(SOS, car, axis=0, zi=self.zi)
        self.window[slot * BLOCK:(slot + 1) * BLOCK] = y
        if slot == WINDOW // BLOCK - 1:
            _, psd = signal.periodogram(self.window, fs=FS, window=HANN, detrend=False, axis=0)
            bands = [np.trapezoid(psd[a:b + 1], dx=self.df, axis=0) for a, b in self.bins]
            cov = np.cov(self.window[:, MOTOR].T)
            return bands, tangent_space(cov[None], self.ref, metric="riemann")
        return None


def per_block_times(ours, peer, blocks, clock):
    """Microseconds per block of each chain by `clock`, the two stepped in turn so
    both see the same state of the machine."""
    t_ours, t_peer = np.empty(blocks), np.empty(blocks)
    for _ in range(2 * WINDOW // BLOCK):  # warm up both
        ours.step()
        peer.step()
    for i in range(blocks):
        t0 = clock()
        ours.step()
        t1 = clock()
        peer.step()
        t2 = clock()
        t_ours[i], t_peer[i] = t1 - t0, t2 - t1
    return t_ours / 1e3, t_peer / 1e3


def case_bci_chain():
    x = recording(BLOCKS * BLOCK / FS)
    ref = reference()
    ours, peer = Ours(x, ref), Peer(x, ref)

    def percentiles():
        # Wall-clock time is what a stream sees, preemption by other processes
        # included; the thread's CPU time is what the code itself costs.
        lines = [f"per block, {BLOCKS} blocks          median       p99     p99.9"]
        ok = True
        for label, clock in (("wall", time.perf_counter_ns), ("cpu", time.thread_time_ns)):
            a, b = per_block_times(Ours(x, ref), Peer(x, ref), BLOCKS, clock)
            qs = (50, 99, 99.9)
            pa, pb = np.percentile(a, qs), np.percentile(b, qs)
            ratio = pa / pb
            met = ratio[0] <= 0.2 and ratio[2] <= 0.5
            ok &= met if label == "wall" else True
            lines += [f"{label:4} ours          {pa[0]:9.1f} µs {pa[1]:7.1f} µs {pa[2]:7.1f} µs",
                      f"{label:4} peer          {pb[0]:9.1f} µs {pb[1]:7.1f} µs {pb[2]:7.1f} µs",
                      f"{label:4} ratio         {ratio[0]:9.2f}    {ratio[1]:7.2f}    {ratio[2]:7.2f}      "
                      f"goals: median ≤ 0.2, p99.9 ≤ 0.5{'' if met else '   (missed)'}"]
        return lines, ok

    return ("BCI chain, 64 ch 1 kHz, mean per block", ours.step, "numpy + scipy + pyriemann", peer.step, 0.2,
            percentiles)


CASES = [case_bci_chain]
