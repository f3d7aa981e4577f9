"""What the fixed channel-count variants of a per-channel class give for any number of
channels: the reference a general variant must equal bit for bit."""

import numpy as np

FIXED = (1, 4, 8, 16, 32, 64)

# Real montages, none of them a fixed count: BCI IV-2b, 10-20 clinical, BCI IV-2a,
# 62-channel caps, BioSemi 64 and 128 with 8 EXG channels.
MONTAGES = (3, 19, 22, 62, 72, 136)


def fixed_reference(make, run, x):
    """run(make(n), ...) through fixed variants only, for the channels on the last axis of x.

    Up to 64 channels, one object at the next fixed count fed x with the extra channels
    zero; beyond, objects of 64 channels, each fed a group of 64 channels (the last one
    padded with zeros). `run` returns an array whose last axis is the channels; the
    padding channels are dropped and the groups joined."""
    channels = x.shape[-1]
    width = next((n for n in FIXED if n >= channels), FIXED[-1])
    parts = []
    for first in range(0, channels, width):
        group = x[..., first:first + width]
        padded = np.zeros(x.shape[:-1] + (width,), dtype=x.dtype)
        padded[..., :group.shape[-1]] = group
        parts.append(np.asarray(run(make(width), padded))[..., :group.shape[-1]])
    return np.concatenate(parts, axis=-1)
