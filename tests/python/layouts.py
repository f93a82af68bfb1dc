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


EDGE_SIZES = (1, 2, 3, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257, 513)
MOST_ELEMENTS = 1 << 17


def random_shape(rng):
    """One to four dimensions of sizes at the tiles' edges, at most MOST_ELEMENTS in all."""
    shape = [int(rng.choice(EDGE_SIZES)) for _ in range(int(rng.integers(1, 5)))]
    while np.prod(shape) > MOST_ELEMENTS:
        largest = int(np.argmax(shape))
        shape[largest] = max(1, shape[largest] // 2 + int(rng.integers(0, 2)))
    return shape


def random_view(rng, shape, dtype, repeats=True, gpu=False):
    """Fresh values of `shape` in a random layout: ours (on the GPU if `gpu`), and the same as a NumPy view.
    Its edges fall where tiles' edges do: sizes of 1 and one past a tile, steps, offsets, permutations and
    elements repeated along a dimension."""
    rank = len(shape)
    order = rng.permutation(rank)  # dimension k of the view is dimension order[k] of its buffer
    base_shape, slices = [0] * rank, [None] * rank
    for k, size in enumerate(shape):
        b = order[k]
        if repeats and size > 1 and rng.random() < 0.15:  # one element, repeated along the dimension
            base_shape[b], slices[b] = 1, slice(0, 1)
            continue
        step, offset = int(rng.choice([1, 1, 2, 3])), int(rng.choice([0, 0, 1, 5]))
        end = offset + (size - 1) * step + 1
        base_shape[b], slices[b] = end + int(rng.integers(0, 2)), slice(offset, end, step)
    base = rng.standard_normal(base_shape).astype(dtype)
    ours = q.tensor(base).gpu() if gpu else q.tensor(base)
    ours, theirs = ours[tuple(slices)], base[tuple(slices)]
    ours, theirs = ours.permute([int(d) for d in order]), theirs.transpose(order)
    if list(theirs.shape) != shape:
        ours, theirs = ours.expand(shape), np.broadcast_to(theirs, shape)
    return ours, theirs


def bytes_of(values):
    return np.ascontiguousarray(values).reshape(-1).view(np.uint8)


def expect_bits(ours, expected, what):
    got = read(ours)
    assert got.dtype == expected.dtype and got.shape == expected.shape, what
    assert np.array_equal(bytes_of(got), bytes_of(expected)), what


def broadcast_shape(rng, shape):
    """A shape that broadcasts to `shape`: some sizes 1, perhaps fewer dimensions."""
    kept = [1 if rng.random() < 0.4 else size for size in shape]
    return kept[int(rng.integers(0, len(shape))):] or [1]
