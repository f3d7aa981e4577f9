"""Cases that time a class at a channel count without a fixed variant of its own (a
real montage) against the fixed variant it must keep up with: the next larger fixed
count, or above 64 channels the 64-channel variant scaled by channels / 64. The goal
is the same for every class: at most 1.25 times the fixed variant's cost."""

import functools
import math

FIXED = (1, 4, 8, 16, 32, 64)
MONTAGES = (19, 22, 62, 72, 136)
GOAL = 1.25


def case(label, make_call, channels):
    """A case of benchmarks/run.py. make_call(n) returns a function making one call on
    an object of n channels. Above 64 channels each side repeats its call so that both
    do the same work, 64/g calls at `channels` against channels/g calls at 64 (g their
    greatest common divisor): the ratio is then the one per channel."""
    fixed = next((n for n in FIXED if n >= channels), FIXED[-1])
    ours, peer = make_call(channels), make_call(fixed)
    if channels <= fixed:
        return f"{label}, {channels} ch", ours, f"the same at {fixed} ch", peer, GOAL
    g = math.gcd(channels, fixed)
    n_ours, n_peer = fixed // g, channels // g

    def ours_repeated():
        for _ in range(n_ours):
            ours()

    def peer_repeated():
        for _ in range(n_peer):
            peer()

    return (f"{label}, {channels} ch", ours_repeated, f"the same at {fixed} ch x {channels}/{fixed}", peer_repeated,
            GOAL)


def cases(label, make_call):
    """One case per montage of MONTAGES."""
    return [functools.partial(case, label, make_call, channels) for channels in MONTAGES]
