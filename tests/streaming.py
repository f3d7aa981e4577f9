"""Checks every streaming class shares: a recording fed in blocks gives what the whole
recording gives, and reset() brings an object back to its fresh behaviour."""

import numpy as np


def split(x, cuts):
    """Pieces of x along its first axis, cut before each index in `cuts` (empty pieces kept)."""
    edges = [0, *cuts, len(x)]
    return [x[a:b] for a, b in zip(edges[:-1], edges[1:])]


def assert_identical(a, b):
    """Exact equality, NaN equal to NaN, dtype and shape included."""
    a, b = np.asarray(a), np.asarray(b)
    assert a.dtype == b.dtype and a.shape == b.shape
    np.testing.assert_array_equal(a, b)


def check_blocks_match_whole(make, run, x, cuts, combine=np.concatenate, same=assert_identical):
    """run(obj, block) on the pieces of x, combined, equals run on all of x at once."""
    whole = run(make(), x)
    obj = make()
    pieces = [run(obj, piece) for piece in split(x, cuts)]
    same(combine(pieces), whole)


def check_reset_replays(make, run, x, same=assert_identical):
    """After reset(), the same input gives the same output as on a fresh object."""
    obj = make()
    first = run(obj, x)
    obj.reset()
    same(run(obj, x), first)
