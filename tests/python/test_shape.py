import pickle

import pytest

from conftest import PyBUF_WRITABLE, request_buffer

from quorl.quorlpy import Shape


def test_empty_shape():
    s = Shape([])
    assert (s.rang(), s.numel(), s.empty(), s.dims(), repr(s)) == (0, 1, True, [], "[]")
    assert memoryview(s).tolist() == []


def test_sequences_generators_and_sets_build_shapes():
    assert Shape((2, 3)).dims() == [2, 3]
    assert Shape(x for x in [4, 5]).dims() == [4, 5]
    assert Shape({7}).dims() == [7]
    assert Shape([2, -1]).dims() == [2, -1]


def test_zero_dimension_is_refused():
    with pytest.raises(RuntimeError, match="Shape dim can't be zero$"):
        Shape([2, 0])


def test_methods_forward_and_check():
    s = Shape([2, 3])
    assert (s.dim(-1), s.numel(), repr(s)) == (3, 6, "[2, 3]")
    with pytest.raises(IndexError):
        s.dim(2)
    s.add_dim(2, 4)
    s.swap_dims(0, 2)
    assert s.dims() == [4, 3, 2]
    s.remove_dim(1)
    assert s.dims() == [4, 2]
    with pytest.raises(RuntimeError, match="Shape::update_dim failed the given dim is not suitable, rang=2, dim=5"):
        s.update_dim(5, 1)
    s.update_dim(0, 0)
    assert (s.numel(), s.empty(), repr(s)) == (0, True, "[]")


def test_identity_comparison_and_no_length():
    assert Shape([1]) != Shape([1])
    with pytest.raises(TypeError):
        len(Shape([1]))


def test_buffer_export_is_read_only_and_owns_its_sizes():
    s = Shape([2, 3])
    view = memoryview(s)
    assert (view.format, view.readonly, view.tolist()) == ("q", True, [2, 3])
    s.add_dim(0, 9)
    s.remove_dim(0)
    s.remove_dim(0)
    assert view.tolist() == [2, 3]
    with pytest.raises(BufferError, match="Writable buffer requested for readonly storage"):
        request_buffer(s, PyBUF_WRITABLE)


def test_buffer_constructor_formats():
    with pytest.raises(TypeError):
        Shape([2 ** 31])
    with pytest.raises(RuntimeError, match="Incompatible data format B for Shape: expected an integer array!"):
        Shape(bytes([2]))


def test_pickle_round_trip_and_bad_state():
    assert pickle.loads(pickle.dumps(Shape([4, 5]))).dims() == [4, 5]
    with pytest.raises(RuntimeError, match="^Failed to unpickle Shape!$"):
        Shape.__new__(Shape).__setstate__(([1], [2]))


@pytest.mark.numpy
def test_buffer_constructor_reads_numpy_arrays():
    np = pytest.importorskip("numpy")
    assert np.asarray(Shape([2, 3])).tolist() == [2, 3]
    assert Shape(np.array([2 ** 31], dtype=np.int64)).dims() == [2 ** 31]
    # Element i lies i strides away, also backwards.
    assert Shape(np.array([2 ** 32, 7, 3], dtype=np.int64)[::-1]).dims() == [3, 7, 2 ** 32]
    with pytest.raises(RuntimeError, match="Incompatible buffer dimension 2 for Shape!"):
        Shape(np.full((2, 2), 2 ** 33))
    with pytest.raises(RuntimeError, match="Incompatible data format d for Shape"):
        Shape(np.array([2.0, 3.0]))
