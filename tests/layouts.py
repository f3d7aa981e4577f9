"""Non-contiguous, strided and unaligned views of a block (float32 or float64), for tests that a
block-processing class gives the same result whatever the memory layout."""

import numpy as np

F32 = np.float32

# Each takes a (rows, 2 * channels) array and views `channels` columns of it.
COLUMN_VIEWS = [
    ("fortran", lambda w, n: np.asfortranarray(w[:, :n])),
    ("every-other-column", lambda w, n: w[:, ::2]),
    ("reversed-rows", lambda w, n: np.ascontiguousarray(w[:, :n])[::-1]),
    ("column-slice", lambda w, n: w[:, n:]),
    ("both-strided-and-reversed", lambda w, n: w[::-3, ::-2]),
    ("unaligned", lambda w, n: np.frombuffer(b"\0" + w[:, :n].tobytes(), dtype=w.dtype,
                                             offset=1).reshape(-1, n)),
    ("unaligned-fortran", lambda w, n: np.frombuffer(b"\0" + w[:, :n].T.tobytes(), dtype=w.dtype,
                                                     offset=1).reshape(n, -1).T),
]

# pytest.mark.parametrize arguments: the views and their names.
VIEWS = [c[1] for c in COLUMN_VIEWS]
VIEW_IDS = [c[0] for c in COLUMN_VIEWS]
