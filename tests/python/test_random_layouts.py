"""Element-wise work on views of random layout, against NumPy and against the same work on a dense copy.

Strided operands reach the kernels through tiles; these views put the tiles' edges everywhere: sizes of 1
and one past a tile, steps, offsets, permutations and repeated elements."""

import pytest

np = pytest.importorskip("numpy")
from layouts import read  # noqa: E402

from quorl import quorlpy as q  # noqa: E402

pytestmark = pytest.mark.numpy

EDGE_SIZES = (1, 2, 3, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257, 513)
MOST_ELEMENTS = 1 << 17
CASES = 100


def random_shape(rng):
    shape = [int(rng.choice(EDGE_SIZES)) for _ in range(int(rng.integers(1, 5)))]
    while np.prod(shape) > MOST_ELEMENTS:
        largest = int(np.argmax(shape))
        shape[largest] = max(1, shape[largest] // 2 + int(rng.integers(0, 2)))
    return shape


def random_view(rng, shape, dtype, repeats=True):
    """Fresh values of `shape` in a random layout: ours, and the same as a NumPy view."""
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
    ours, theirs = q.tensor(base)[tuple(slices)], base[tuple(slices)]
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


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_element_wise_work_on_any_layout(dtype):
    rng = np.random.default_rng(19)
    for case in range(CASES):
        shape = random_shape(rng)
        x, nx = random_view(rng, shape, dtype)
        y, ny = random_view(rng, shape, dtype)
        what = f"case {case}: shape {shape}, NumPy strides {nx.strides}"
        exact = {
            "contiguous": (x.contiguous(), nx),
            "x * 2": (x * 2, nx * dtype(2)),
            "x + y": (x + y, nx + ny),
            "minimum": (x.minimum(y), np.minimum(nx, ny)),
            "maximum": (x.maximum(y), np.maximum(nx, ny)),
            "x > 0.5": (x > 0.5, nx > 0.5),
            "to(Float64)": (x.to(q.Float64), nx.astype(np.float64)),
            "to(Int32)": (x.to(q.Int32), nx.astype(np.int32)),
            "clamp": (x.clamp(-0.5, 0.5), np.clip(nx, dtype(-0.5), dtype(0.5))),
        }
        for name, (ours, expected) in exact.items():
            expect_bits(ours, expected, f"{name}, {what}")

        # Where the rounding is the library's own, a view gives the bits of its dense copy.
        dense = x.contiguous()
        dim = int(rng.integers(0, len(shape)))
        for name, work in {"exp": lambda t: t.exp(), "softmax(-1)": lambda t: t.softmax(-1),
                           f"softmax({dim})": lambda t: t.softmax(dim)}.items():
            expect_bits(work(x), read(work(dense)), f"{name}, {what}")
        np.testing.assert_allclose(read(x.exp()), np.exp(nx), rtol=1e-6 if dtype == np.float32 else 1e-13)

        # In place, on a view without repeats: each element is its own input.
        w, nw = random_view(rng, shape, dtype, repeats=False)
        expected = read(w.clone().clamp(-0.5, 0.5).exp())
        expect_bits(w.clamp_(-0.5, 0.5), np.clip(nw, dtype(-0.5), dtype(0.5)), f"clamp_, {what}")
        expect_bits(w.exp_(), expected, f"exp_, {what}")

        expect_bits(x.amax(dim), nx.max(axis=dim), f"amax({dim}), {what}")
        assert read(x.argmax(dim)).tolist() == nx.argmax(axis=dim).tolist(), f"argmax({dim}), {what}"
