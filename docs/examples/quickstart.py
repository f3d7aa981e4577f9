"""Quickstart: the first filter on a block, and what streaming means."""

import numpy as np

import vorla

fs = 250.0
rng = np.random.default_rng(0)
recording = rng.standard_normal((10 * 250, 8)).astype(np.float32)  # (samples, channels), µV

# Objects are made once, with their parameters; a single-channel filter per channel.
filters = [vorla.IirFilter.butterworth_bandpass(fs, 1.0, 30.0) for _ in range(8)]
detector = vorla.ThresholdDetector(8, threshold=3.5, refractory=25)

# Then blocks go through as they arrive. State (delay lines, hold-offs) carries over
# from one call to the next.
events = []
for start in range(0, len(recording), 32):
    block = recording[start : start + 32]
    filtered = np.empty_like(block)
    for c, f in enumerate(filters):
        # 1-D methods take contiguous arrays: copy the column out of the block.
        filtered[:, c] = f.process(np.ascontiguousarray(block[:, c]))
    for row, channel, value in detector.process(filtered):
        events.append((start + row, channel, value))

# Streaming equals whole: the same filter fed the whole channel at once gives the same bits.
signal = np.ascontiguousarray(recording[:, 7])
whole = vorla.IirFilter.butterworth_bandpass(fs, 1.0, 30.0).process(signal)
streamed = vorla.IirFilter.butterworth_bandpass(fs, 1.0, 30.0)
pieces = [streamed.process(signal[i : i + 100]) for i in range(0, len(signal), 100)]
assert np.array_equal(np.concatenate(pieces), whole)

# Nothing is cast: arrays must have the documented element type.
try:
    filters[0].process(recording[:32, 0].astype(np.float64))
except TypeError as error:
    message = str(error)
    # argument 'input': 'ndarray' object cannot be converted to '1-D float32 array'
    assert message.startswith("argument 'input'")
