"""What the fixed channel counts give for any montage, the reference of every general
variant: a count up to 64 runs through the next fixed count with the extra channels
zero; a larger one through 64-channel objects, 64 channels at a time (the last group
padded with zero channels)."""

import numpy as np

FIXED = (1, 4, 8, 16, 32, 64)
# Real montages: BCI IV-2b, 10-20 clinical, BCI IV-2a, 64-cap less references,
# BioSemi 64 + 8 EXG, BioSemi 128 + 8 EXG.
MONTAGES = (3, 19, 22, 62, 72, 136)


def groups(channels):
    """(first, stop, fixed count) of each group of channels, in order."""
    if channels <= FIXED[-1]:
        return [(0, channels, next(n for n in FIXED if n >= channels))]
    step = FIXED[-1]
    return [(a, min(a + step, channels), step) for a in range(0, channels, step)]


def padded(x, first, stop, width, axis):
    """Channels first..stop-1 of x along `axis`, followed by zero channels up to `width`."""
    part = np.take(x, range(first, stop), axis=axis)
    pad = [(0, 0)] * x.ndim
    pad[axis] = (0, width - (stop - first))
    return np.ascontiguousarray(np.pad(part, pad))


def by_fixed(channels, make, run, x, axis=-1):
    """run(make(count), x) for the fixed-count objects that together hold `channels`
    channels, each fed its group of x's channels (along `axis`), padded; run returns a
    list of arrays with channels on their last axis, cut back to the group's channels
    and joined in channel order."""
    parts = []
    for first, stop, width in groups(channels):
        outputs = run(make(width), padded(x, first, stop, width, axis))
        parts.append([np.asarray(out)[..., : stop - first] for out in outputs])
    return [np.concatenate(outs, axis=-1) for outs in zip(*parts)]
