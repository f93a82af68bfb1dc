"""GPU views of random layout give the CPU's results for the same views: each device walks strides its own
way. Where both round alike, the bits agree."""
import pytest

np = pytest.importorskip("numpy")
from layouts import broadcast_shape, bytes_of, random_shape, random_view, read  # noqa: E402

from quorl import quorlpy as q  # noqa: E402

pytestmark = pytest.mark.numpy

CASES = 60

EXACT = {
    "contiguous": lambda x, y, z: x.contiguous(),
    "x * 2": lambda x, y, z: x * 2,
    "x + y": lambda x, y, z: x + y,
    "z - x": lambda x, y, z: z - x,
    "x / z": lambda x, y, z: x / z,
    "minimum": lambda x, y, z: x.minimum(y),
    "maximum, broadcast": lambda x, y, z: x.maximum(z),
    "x > 0.5": lambda x, y, z: x > 0.5,
    "to(Float64)": lambda x, y, z: x.to(q.Float64),
    "to(Int32)": lambda x, y, z: x.to(q.Int32),
    "clamp": lambda x, y, z: x.clamp(-0.5, 0.5),
    "amax(0)": lambda x, y, z: x.amax(0),
    "argmax(0)": lambda x, y, z: x.argmax(0),
}
ROUNDED = {
    "sum(0)": lambda x, y, z: x.sum(0),
    "exp": lambda x, y, z: x.exp(),
    "softmax(-1)": lambda x, y, z: x.softmax(-1),
    "softmax(0)": lambda x, y, z: x.softmax(0),
}


def operands(seed, gpu):
    """x and y of one random shape, z of a shape that broadcasts to it; the same values and layouts for
    either device."""
    rng = np.random.default_rng(seed)
    shape = random_shape(rng)
    dtype = np.float32 if seed % 2 == 0 else np.float64
    x, _ = random_view(rng, shape, dtype, gpu=gpu)
    y, _ = random_view(rng, shape, dtype, gpu=gpu)
    z, _ = random_view(rng, broadcast_shape(rng, shape), dtype, gpu=gpu)
    return shape, (x, y, z)


def test_gpu_views_give_the_cpu_results():
    if not q.gpu.is_available():
        pytest.fail("no GPU device")
    for case in range(CASES):
        shape, on_cpu = operands(case, gpu=False)
        _, on_gpu = operands(case, gpu=True)
        for name, work in {**EXACT, **ROUNDED}.items():
            what = f"{name}, case {case}, shape {shape}"
            expected, got = read(work(*on_cpu)), read(work(*on_gpu).cpu())
            assert got.dtype == expected.dtype and got.shape == expected.shape, what
            if name in EXACT:
                assert np.array_equal(bytes_of(got), bytes_of(expected)), what
            else:
                # Sums of a few hundred floats, added in other orders.
                atol = 1e-4 if expected.dtype == np.float32 else 1e-9
                np.testing.assert_allclose(got, expected, rtol=1e-5, atol=atol, err_msg=what)
