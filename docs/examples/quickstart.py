"""Quickstart: the first filter on a block, and what streaming means."""

import numpy as np

import vorla

fs = 250.0
rng = np.random.default_rng(0)
recording = rng.standard_normal((10 * 250, 8)).astype(np.float32)  # (samples, channels), µV

# Objects are made once, with their parameters.
bandpass = vorla.SosFilter.butterworth(4, (1.0, 30.0), "bandpass", fs, channels=8)
detector = vorla.ThresholdDetector(8, threshold=3.5, refractory=25)

# Then blocks go through as they arrive. State (delay lines, hold-offs) carries over
# from one call to the next.
events = []
for start in range(0, len(recording), 32):
    block = recording[start : start + 32]
    filtered = bandpass.process(block)  # every channel, (32, 8)
    for row, channel, value in detector.process(filtered):
        events.append((start + row, channel, value))

# Streaming equals whole: the same filter fed the whole recording at once gives the
# same bits.
whole = vorla.SosFilter.butterworth(4, (1.0, 30.0), "bandpass", fs, channels=8).process(recording)
streamed = vorla.SosFilter.butterworth(4, (1.0, 30.0), "bandpass", fs, channels=8)
pieces = [streamed.process(recording[i : i + 100]) for i in range(0, len(recording), 100)]
assert np.array_equal(np.concatenate(pieces), whole)

# Single-channel filters take one contiguous signal.
lowpass = vorla.IirFilter.butterworth_lowpass(fs, 40.0)
smooth = lowpass.process(np.ascontiguousarray(recording[:, 0]))

# Nothing is cast: arrays must have the documented element type.
try:
    lowpass.process(recording[:32, 0].astype(np.float64))
except TypeError as error:
    message = str(error)
    # argument 'input': 'ndarray' object cannot be converted to '1-D float32 array'
    assert message.startswith("argument 'input'")
