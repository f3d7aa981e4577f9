"""Clock synchronisation: NTP-style exchanges with a device whose clock runs 20 ppm
fast, the best exchange of each second kept, and the drift fitted by a line."""

import numpy as np

import vorla

rng = np.random.default_rng(8)


def true_offset(local: float) -> float:
    """The device's clock minus the local one, seconds: 12.3 ms, running 20 ppm fast."""
    return 0.0123 + 20e-6 * local


buffer = vorla.OffsetBuffer(8)
drift = vorla.LinearDrift()
measured = []
for second in range(120):
    for k in range(8):  # eight exchanges per second; network delays are one-sided noise
        t1 = second + k * 0.1
        there, back = 0.001 + rng.exponential(0.002, 2)
        t2 = t1 + there + true_offset(t1 + there)  # the device's clock
        t3 = t2 + 0.0001
        t4 = t1 + there + 0.0001 + back
        measurement = vorla.ClockOffset.from_ntp(t1, t2, t3, t4)
        buffer.add(measurement)
        measured.append((measurement.local_time, measurement.offset))
    best = buffer.best_offset()  # the lowest round trip bounds the error best
    if best is not None:
        drift.add_offset(best)
    buffer.reset()

# A stimulus shown at local time 61.25 s falls on which sample of the device's stream
# (sample 0 at device time 5.0 s, 500 Hz)? Local time to device time, then to a sample.
device_stream = vorla.SampleClock(start_time=5.0, sample_rate=500.0)
stimulus_sample = device_stream.time_to_sample(drift.correct(61.25))

# The figure ------------------------------------------------------------------
import sys  # noqa: E402

import matplotlib.pyplot as plt  # noqa: E402

times = np.array(measured)
line = np.linspace(0, 120, 50)
fig, ax = plt.subplots(figsize=(8, 3.6), layout="constrained")
truth = np.array([true_offset(local) for local in times[:, 0]])
ax.plot(times[:, 0], (times[:, 1] - truth) * 1e3, ".", color="0.7", ms=3)
fitted = drift.slope * line + drift.intercept
ax.plot(line, (fitted - np.array([true_offset(local) for local in line])) * 1e3, color="C0")
ax.set_xlabel("local time (s)")
ax.set_ylabel("error against the true offset (ms)")
ax.set_title(f"grey: every exchange; blue: LinearDrift over the best of each second "
             f"(slope {drift.slope * 1e6:.2f} ppm, true 20 ppm);\n"
             f"a stimulus at local 61.25 s is device sample {stimulus_sample}", loc="left", fontsize=9)
fig.savefig(sys.argv[1] if len(sys.argv) > 1 else "clocks.png", dpi=180)
