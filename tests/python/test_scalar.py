import pytest

from quorl.quorlpy import Tensor, dtype_t


def filled(value, dtype):
    return Tensor.full([1], value, dtype=dtype).item()


def added(value, dtype=dtype_t.Float64):
    return (Tensor.zeros([1], dtype=dtype) + value).item()


@pytest.mark.parametrize(
    "value, dtype, expected",
    [
        (1.5, dtype_t.Float64, 1.5),
        # Floats arrive in single precision, also for Float64 tensors.
        (0.1, dtype_t.Float64, 0.10000000149011612),
        (1e300, dtype_t.Float64, float("inf")),
        (True, dtype_t.Int32, 1),
        (3000000000, dtype_t.UInt32, 3000000000),
        (-3000000000, dtype_t.Float64, -3000000000.0),
        (2 ** 31 - 1, dtype_t.Int32, 2 ** 31 - 1),
        (None, dtype_t.Int32, 0),
    ],
)
def test_python_numbers_become_scalars(value, dtype, expected):
    assert filled(value, dtype) == expected


@pytest.mark.parametrize("value", [2j, 10 ** 400, "1", [1]])
def test_values_without_a_number_are_refused(value):
    t = Tensor.ones([2])
    with pytest.raises(TypeError):
        t * value


@pytest.mark.numpy
def test_numpy_scalars():
    np = pytest.importorskip("numpy")
    assert filled(np.float32(0.5), dtype_t.Float64) == 0.5
    assert filled(np.int64(7), dtype_t.Int32) == 7
    # A NumPy boolean is the bool alternative: true converts to 1.0 and not through an index.
    assert filled(np.bool_(True), dtype_t.Float32) == 1.0
    assert added(np.int64(5_000_000_000)) == 5e9
