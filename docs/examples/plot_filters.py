"""Filters: a band-pass and a mains notch on every channel of a block, a band-pass fed
block by block, a median filter against electrode pops, and a normalised LMS filter
that cancels mains hum seen on a reference channel."""

import numpy as np

import vorla

fs = 250.0
t = np.arange(int(4 * fs)) / fs
rng = np.random.default_rng(0)
alpha = np.sin(2 * np.pi * 10.0 * t)
hum = 0.8 * np.sin(2 * np.pi * 50.0 * t + 0.3)
drift = 2.0 * np.sin(2 * np.pi * 0.2 * t)
x = (alpha + hum + drift + 0.3 * rng.standard_normal(t.size)).astype(np.float32)

# Eight channels at once: a 1-40 Hz band-pass and a 50 Hz notch, each started at the
# first sample's level so that the stream begins without a transient.
X = np.repeat(x[:, None], 8, axis=1) + rng.standard_normal((x.size, 8)).astype(np.float32)
band = vorla.SosFilter.butterworth(4, (1.0, 40.0), "bandpass", fs, channels=8)
notch = vorla.SosFilter.notch(50.0, 30.0, fs, channels=8)
band.steady_state(X[0])
clean = notch.process(band.process(X))  # (samples, 8)

# An 8-12 Hz band-pass, streamed in 32-sample blocks: the filter carries its state
# from one call to the next, so the blocks give the same bits as the whole signal.
bandpass = vorla.IirFilter.butterworth_bandpass(fs, 8.0, 12.0)
streamed = np.concatenate([bandpass.process(x[i : i + 32]) for i in range(0, x.size, 32)])
bandpass.reset()
assert np.array_equal(streamed, bandpass.process(x))

# A 5-sample median removes single-sample pops and keeps the waveform around them.
popped = x.copy()
popped[50::97] += 12.0
despiked = vorla.MedianFilter(5).process(popped)

# NLMS: the filter learns how the mains reference shows up in x; its error is x
# without the hum.
reference = np.sin(2 * np.pi * 50.0 * t).astype(np.float32)
nlms = vorla.NlmsFilter(16, 0.05, 1e-6)
hum_estimate, cleaned = nlms.process(reference, x)

# The figure ------------------------------------------------------------------
import sys  # noqa: E402

import matplotlib.pyplot as plt  # noqa: E402

fig, axes = plt.subplots(4, 1, figsize=(8, 8.5), layout="constrained")
start = t < 1.5
axes[0].plot(t[start], X[start, 0], color="0.6", lw=0.8)
axes[0].plot(t[start], clean[start, 0], color="C4")
axes[0].set_title("grey: channel 0; purple: SosFilter 1-40 Hz band-pass and 50 Hz notch, "
                  "started at the first sample (no transient)", loc="left", fontsize=9)
view = (t >= 1.0) & (t < 2.5)
axes[1].plot(t[view], x[view], color="0.6", lw=0.8)
axes[1].plot(t[view], streamed[view], color="C0")
axes[1].set_title("grey: input; blue: IirFilter 8-12 Hz fed in 32-sample blocks", loc="left", fontsize=9)
axes[2].plot(t[view], popped[view], color="0.6", lw=0.8)
axes[2].plot(t[view], despiked[view], color="C1")
axes[2].set_title("grey: input with pops; orange: MedianFilter(5)", loc="left", fontsize=9)
for ax in axes[:3]:
    ax.set_ylabel("µV")
    ax.set_xlabel("time (s)")
late = t >= 2.0  # after the adaptive filter has converged
freqs = np.fft.rfftfreq(int(late.sum()), 1 / fs)
for signal, colour in ((x, "0.6"), (cleaned, "C2")):
    amplitude = 2 * np.abs(np.fft.rfft(signal[late])) / late.sum()
    axes[3].semilogy(freqs, amplitude, color=colour, lw=0.8)
axes[3].set_title("grey: input spectrum; green: NlmsFilter error, 50 Hz hum cancelled", loc="left", fontsize=9)
axes[3].set_xlabel("frequency (Hz)")
axes[3].set_ylabel("amplitude (µV)")
fig.savefig(sys.argv[1] if len(sys.argv) > 1 else "filters.png", dpi=180)
