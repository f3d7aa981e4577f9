"""Multichannel section cascades against scipy.signal.sosfilt and against the
per-channel IirFilter loop they replace."""

import numpy as np
from scipy import signal

import vorla

FS = 1000.0
BAND = signal.butter(4, (1.0, 40.0), "bandpass", fs=FS, output="sos")  # 4 sections


def block(rows, channels=64, seed=30):
    return np.random.default_rng(seed).standard_normal((rows, channels)).astype(np.float32)


def sosfilt_peer(x):
    zi = np.zeros((len(BAND), 2, x.shape[1]))

    def peer():
        signal.sosfilt(BAND, x, axis=0, zi=zi)

    return peer


def case_sos_block():
    x = block(32)
    f = vorla.SosFilter(BAND, 64)
    return ("SosFilter.process, (32, 64) 4 sect.", lambda: f.process(x), "scipy.signal.sosfilt (axis=0, zi)",
            sosfilt_peer(x), 0.2)


def case_sos_block_vs_iir_loop():
    # What a 64-channel stream cost before: one IirFilter per channel, a column copy
    # in and out of each.
    x = block(32, seed=31)
    f = vorla.SosFilter(BAND, 64)
    filters = [vorla.IirFilter.butterworth_bandpass(FS, 1.0, 40.0) for _ in range(64)]
    out = np.empty_like(x)

    def peer():
        for c, g in enumerate(filters):
            out[:, c] = g.process(x[:, c].copy())

    return ("SosFilter.process, (32, 64) vs loop", lambda: f.process(x), "64 IirFilter.process + column copies",
            peer, 0.2)


def case_sos_throughput():
    x = block(100_000, seed=32)
    f = vorla.SosFilter(BAND, 64)
    return ("SosFilter.process, (10^5, 64) 4 sect.", lambda: f.process(x), "scipy.signal.sosfilt (axis=0, zi)",
            sosfilt_peer(x), 0.25)


CASES = [case_sos_block, case_sos_block_vs_iir_loop, case_sos_throughput]
