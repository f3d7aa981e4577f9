"""Resampling and correlation: a delay found by cross-correlation, and a signal
decimated after an anti-aliasing low-pass, then interpolated back."""

import numpy as np

import vorla

fs = 1000.0
rng = np.random.default_rng(9)
n = 1024
source = rng.standard_normal(n + 100)
x = (source[100:] + 0.5 * rng.standard_normal(n)).astype(np.float32)
# y is x delayed by 37 samples, each with its own noise.
y = (source[63 : 63 + n] + 0.5 * rng.standard_normal(n)).astype(np.float32)

# r[lag] = sum of x[i] * y[i + lag]; the peak's position gives the lag.
r = vorla.xcorr(x, y, "coeff")
index, peak = vorla.find_peak(r)
lag = vorla.index_to_lag(index, len(x))
assert lag == 37

# The decimator only keeps every 4th sample: filter below the new Nyquist (125 Hz) first.
t = np.arange(n) / fs
signal = (np.sin(2 * np.pi * 7.0 * t) + 0.3 * np.sin(2 * np.pi * 300.0 * t)).astype(np.float32)
lowpass = vorla.IirFilter.butterworth_lowpass(fs, 40.0)
decimator = vorla.Decimator(4, 1)  # (samples, channels) blocks
low = decimator.process(lowpass.process(signal).reshape(-1, 1))  # (256, 1) at 250 Hz
restored = vorla.Interpolator(4, 1, "linear").process(low)  # (1024, 1), one input sample late

# The figure ------------------------------------------------------------------
import sys  # noqa: E402

import matplotlib.pyplot as plt  # noqa: E402

fig, axes = plt.subplots(2, 1, figsize=(8, 5), layout="constrained")
lags = np.arange(r.size) - (len(x) - 1)
axes[0].plot(lags, r, color="C0", lw=0.8)
axes[0].plot([lag], [peak], "v", color="C3")
axes[0].set_xlim(-200, 200)
axes[0].set_xlabel("lag (samples)")
axes[0].set_title(f"xcorr(x, y, 'coeff'): peak {peak:.2f} at lag {lag} (y is x delayed by 37 samples)",
                  loc="left", fontsize=9)
view = slice(0, 400)
axes[1].plot(t[view] * 1e3, signal[view], color="0.7", lw=0.8)
axes[1].plot(np.arange(256)[:100] * 4.0, low[:100, 0], "o", color="C1", ms=3)
axes[1].plot(t[view] * 1e3, restored[view, 0], color="C0", lw=1)
axes[1].set_xlabel("time (ms)")
axes[1].set_title("grey: input with 300 Hz; orange: low-pass + Decimator(4); blue: Interpolator(4, 'linear')",
                  loc="left", fontsize=9)
fig.savefig(sys.argv[1] if len(sys.argv) > 1 else "resampling.png", dpi=180)
