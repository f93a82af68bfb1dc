"""Element-wise work on views of random layout, against NumPy and against the same work on a dense copy.
Strided operands reach the kernels through tiles, and these views put the tiles' edges everywhere."""

import pytest

np = pytest.importorskip("numpy")
from layouts import broadcast_shape, expect_bits, random_shape, random_view, read  # noqa: E402

from quorl import quorlpy as q  # noqa: E402

pytestmark = pytest.mark.numpy

CASES = 100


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
        mask, nmask = random_view(rng, shape, dtype)
        filled = np.where(nmask > 0.5, dtype(0), np.exp(np.clip(nw, dtype(-0.5), dtype(0.5))))
        np.testing.assert_allclose(read(w.masked_fill_(mask > 0.5, 0)), filled, rtol=1e-6, err_msg=what)
        squares = read(w) ** 2
        expect_bits(w.pow_(2), squares, f"pow_, {what}")

        expect_bits(x.amax(dim), nx.max(axis=dim), f"amax({dim}), {what}")
        assert read(x.argmax(dim)).tolist() == nx.argmax(axis=dim).tolist(), f"argmax({dim}), {what}"


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_broadcast_arithmetic_on_any_layout(dtype):
    rng = np.random.default_rng(91)
    refusal = "Broadcast failed - both tensors broadcasted in last dimension"
    for case in range(CASES):
        shape = random_shape(rng)
        x, nx = random_view(rng, shape, dtype)
        small = broadcast_shape(rng, shape)
        y, ny = random_view(rng, small, dtype)
        what = f"case {case}: {shape} with {small}, NumPy strides {nx.strides} and {ny.strides}"
        pairs = {"+": (x + y, nx + ny), "-": (y - x, ny - nx), "*": (x * y, nx * ny), "/": (y / x, ny / nx)}
        for name, (ours, expected) in pairs.items():
            expect_bits(ours, expected, f"{name}, {what}")
        # A self broadcast along its last dimension is refused beside an operand that repeats along it.
        both_broadcast = small[-1] == 1 and shape[-1] > 1 and nx.strides[-1] == 0
        for name, expected in {"minimum": np.minimum(nx, ny), "maximum": np.maximum(nx, ny)}.items():
            for first, second in ((x, y), (y, x)):
                if first is y and both_broadcast:
                    with pytest.raises(RuntimeError, match=refusal):
                        getattr(first, name)(second)
                    continue
                expect_bits(getattr(first, name)(second), expected, f"{name}, {what}")
