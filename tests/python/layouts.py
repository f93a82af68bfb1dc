"""Tensors of the same values in several layouts, built with NumPy as the oracle."""

import numpy as np

from quorl import quorlpy as q

NUMPY_TYPES = {
    q.Float32: np.float32,
    q.Float64: np.float64,
    q.Int32: np.int32,
    q.UInt32: np.uint32,
    q.Int8: np.int8,
    q.UInt8: np.uint8,
    q.Bool: np.bool_,
}
LAYOUTS = ["dense", "transposed", "offset", "stepped"]


def make(values, layout):
    """A tensor holding `values` (a 2-D array) whose elements lie as `layout` says."""
    if layout == "dense":
        t = q.tensor(values)
    elif layout == "transposed":
        t = q.tensor(np.ascontiguousarray(values.T)).transpose2d()
    elif layout == "offset":
        t = q.tensor(np.concatenate([values[:1] * 0 + 1, values]))[1:]
    else:
        padded = np.repeat(values, 2, axis=1)
        t = q.tensor(padded)[:, ::2]
    assert t.is_contiguous() == (layout == "dense")
    return t


def read(t):
    return np.array(np.asarray(t))
