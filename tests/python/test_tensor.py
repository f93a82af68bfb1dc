import ctypes

import pytest
from conftest import PyBUF_ANY_CONTIGUOUS, PyBUF_C_CONTIGUOUS, PyBUF_F_CONTIGUOUS, PyBUF_WRITABLE, request_buffer

np = pytest.importorskip("numpy")
from layouts import LAYOUTS, NUMPY_TYPES, make, read  # noqa: E402

from quorl import quorlpy as q  # noqa: E402
from quorl.quorlpy import Shape, Tensor, TensorProperties  # noqa: E402

pytestmark = pytest.mark.numpy


def test_tensor_infers_element_types_through_numpy():
    assert q.tensor([1.0, 2.0]).properties().dtype == q.Float64
    assert q.tensor([True, False]).properties().dtype == q.Bool
    assert read(q.tensor([1, 2, 3], dtype=q.Int32)).tolist() == [1, 2, 3]
    with pytest.raises(RuntimeError, match="Tensor can't be constructed with the l type"):
        q.tensor([1, 2, 3])


def test_tensor_with_bool_dtype_is_a_mask():
    t = q.tensor([1, 0], dtype=q.Bool)
    assert t.properties().dtype == q.Bool
    assert read(t).tolist() == [True, False]


def test_tensor_of_a_tensor_shares_or_converts():
    t = q.tensor(np.arange(3, dtype=np.float32))
    same = q.tensor(t, dtype=q.Float32)
    other = q.tensor(t, dtype=q.Int32)
    t.fill(5.0)
    assert read(same).tolist() == [5, 5, 5]
    assert (other.properties().dtype, read(other).tolist()) == (q.Int32, [0, 1, 2])
    assert q.tensor([1.0], device_id=1).device() == q.CPU
    for bad in [5, {}]:
        with pytest.raises(RuntimeError, match="^quorl.tensor: data must be a Tensor, numpy array, or sequence$"):
            q.tensor(bad)


def test_buffers_are_copied_in_their_logical_order():
    a = np.arange(12, dtype=np.float32).reshape(3, 4)
    for view in [a.T, a[::-1, ::2], a[1:]]:
        t = Tensor(view)
        assert t.shape().dims() == list(view.shape)
        assert np.array_equal(read(t), view)
    t = Tensor(a)
    a[0, 0] = 100
    assert read(t)[0, 0] == 0
    assert read(Tensor(b"abc")).tolist() == [97, 98, 99]
    with pytest.raises(RuntimeError, match="Tensor can't be constructed with the h type"):
        Tensor(np.zeros(2, dtype=np.int16))
    with pytest.raises(RuntimeError, match="Can't create tensor with empty shape"):
        Tensor(np.float64(1.0))
    with pytest.raises(RuntimeError, match="Shape dim can't be zero"):
        Tensor(b"")


def test_sequence_constructor():
    props = TensorProperties(Shape([2, 2]), q.CPU, q.Int32)
    assert read(Tensor([1, 2, 3, 4, 5], props)).tolist() == [[1, 2], [3, 4]]
    with pytest.raises(ValueError):
        Tensor([1, 2, 3], props)
    with pytest.raises(RuntimeError, match="dtype is not supported in currect context"):
        Tensor([1], TensorProperties(Shape([1]), q.CPU, q.Bool))
    with pytest.raises(RuntimeError, match="Unable to cast"):
        Tensor([1, 2, 3, 1.5], props)
    with pytest.raises(RuntimeError, match="Unable to cast"):
        Tensor([300], TensorProperties(Shape([1]), q.CPU, q.UInt8))


def test_sequence_constructor_over_view_properties_is_dense():
    view = q.tensor(np.zeros((4, 3), dtype=np.float32))[1:, 1:]
    t = Tensor(list(range(6)), view.properties())
    assert read(t).tolist() == [[0, 1], [2, 3], [4, 5]]


OPERATORS = [
    ("add", lambda a, b: a + b),
    ("sub", lambda a, b: a - b),
    ("mul", lambda a, b: a * b),
    ("div", lambda a, b: a / b),
]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", [q.Float32, q.Float64, q.Int32, q.Int8])
@pytest.mark.parametrize("name, op", OPERATORS)
def test_operators_match_numpy_and_leave_operands_alone(layout, dtype, name, op):
    kind = NUMPY_TYPES[dtype]
    a = np.array([[1, 2, 3], [4, 5, 6]], dtype=kind)
    b = np.array([[2, 1, 2], [1, 2, 4]], dtype=kind)
    ta, tb = make(a, layout), make(b, layout)
    floor = name == "div" and dtype not in (q.Float32, q.Float64)
    expect = (lambda x, y: x // y) if floor else op
    cases = [
        (op(ta, tb), expect(a, b)),
        (op(ta, 2), expect(a, kind(2))),
        (op(6, ta) if name != "sub" else 7 - ta, expect(kind(6), a) if name != "sub" else kind(7) - a),
    ]
    for result, expected in cases:
        assert result.properties().dtype == dtype
        assert np.array_equal(read(result), expected.astype(kind))
    assert np.array_equal(read(ta), a) and np.array_equal(read(tb), b)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_negation_and_comparisons_leave_the_operand_alone(layout):
    a = np.array([[1, -2, 3], [4, 5, -6]], dtype=np.float32)
    t = make(a, layout)
    assert np.array_equal(read(-t), -a)
    assert np.array_equal(read(t > 0), a > 0)
    assert np.array_equal(read(0.5 < t), a > 0.5)
    assert np.array_equal(read(t <= 3), a <= 3)
    assert np.array_equal(read(t == make(a, "dense")), np.ones_like(a, dtype=bool))
    assert np.array_equal(read(t != t), np.zeros_like(a, dtype=bool))
    assert np.array_equal(read(t), a)


def test_operator_quirks():
    t = q.tensor(np.array([1.0, 2.0], dtype=np.float32))
    assert read(t + None).tolist() == [1, 2]
    alias = t
    t += 1
    assert read(alias).tolist() == [1, 2] and read(t).tolist() == [2, 3]
    with pytest.raises(TypeError):
        t == 1  # noqa: B015
    with pytest.raises(TypeError):
        t ** 2
    with pytest.raises(TypeError):
        hash(t)
    with pytest.raises(TypeError):
        t + q.Variable(t)
    with pytest.raises(RuntimeError, match="operand Tensor is not defined!"):
        t + Tensor()


def test_buffer_export_describes_the_layout():
    a = np.arange(6, dtype=np.float64).reshape(2, 3)
    t = make(a, "transposed")
    view = np.asarray(t)
    assert view.flags.writeable is False
    assert view.strides == (8, 16)
    assert np.array_equal(view, a)
    assert memoryview(q.tensor([True])).format == "?"
    # A request without strides asks for row-major memory.
    with pytest.raises(BufferError, match="C-contiguous buffer requested for discontiguous storage"):
        (ctypes.c_char * 48).from_buffer_copy(t)


def test_buffer_export_refusals():
    t = make(np.ones((2, 3), dtype=np.float32), "stepped")
    with pytest.raises(BufferError, match="Writable buffer requested for readonly storage"):
        request_buffer(t, PyBUF_WRITABLE)
    for flags, kind in [(PyBUF_C_CONTIGUOUS, "C-contiguous"), (PyBUF_F_CONTIGUOUS, "Fortran-contiguous"),
                        (PyBUF_ANY_CONTIGUOUS, "Contiguous")]:
        with pytest.raises(BufferError, match=f"^{kind} buffer requested for discontiguous storage$"):
            request_buffer(t, flags)
    request_buffer(make(np.ones((2, 3), dtype=np.float32), "transposed"), PyBUF_F_CONTIGUOUS)
    with pytest.raises(BufferError, match="Error getting buffer") as error:
        memoryview(Tensor())
    assert "Tensor is not defined!" in str(error.value.__cause__)


def test_exported_view_outlives_share_memory_and_the_tensor(run_python):
    result = run_python(
        """
        import numpy as np
        from quorl import quorlpy as q
        t = q.tensor(np.arange(1000, dtype=np.float32))
        view = np.asarray(t)
        t.share_memory()
        t.fill(7.0)
        del t
        junk = [q.Tensor.full([1000], 3.0) for _ in range(20)]
        assert view[999] == 999, view[999]
        print("ok")
        """
    )
    assert result.returncode == 0 and result.stdout == "ok\n", result.stderr


def test_views_and_copies():
    t = q.tensor(np.arange(6, dtype=np.float32))
    same = t.cpu()
    same.fill(1.0)
    assert read(t).tolist() == [1] * 6
    copy = t.clone()
    copy.fill(2.0)
    assert read(t).tolist() == [1] * 6
    assert [p.shape().dims() for p in t.split(2)] == [[2], [2], [2]]
    assert [p.shape().dims() for p in t.split([2, 4])] == [[2], [4]]
    assert [p.shape().dims() for p in t.chunk(4)] == [[2], [2], [2]]
    with pytest.raises(RuntimeError, match="split failed: sizes sum 4 != dim 0 size 6"):
        t.split([2, 2])
    for args in [(2, 3), ([2, 3],), ((2, 3),), (Shape([2, 3]),), (-1, 3)]:
        assert t.reshape(*args).shape().dims() == [2, 3]
    assert t.reshape(6).shape().dims() == [6]
    assert t.reshape(2, 3).permute(1, 0).shape().dims() == [3, 2]
    for method in [t.view, t.reshape, t.expand, t.repeat]:
        with pytest.raises(ValueError, match=r"^reshape\(\) takes at least 1 argument \(0 given\)$"):
            method()
    with pytest.raises(ValueError, match=r"^permute\(\) takes at least 1 argument \(0 given\)$"):
        t.permute()
    with pytest.raises(RuntimeError, match="Unable to cast"):
        t.permute(1.0)
    with pytest.raises(RuntimeError, match="Shape dim can't be zero"):
        t.reshape(2, 0)
    s = t.shape()
    s.update_dim(0, 2)
    assert t.shape().dims() == [6]


def test_share_memory_and_undefined_tensors():
    t = q.tensor(np.arange(4, dtype=np.float32))
    with pytest.raises(RuntimeError, match="Tensor is not shared!"):
        t.share_filename()
    t.share_memory()
    assert t.is_shared() and t.share_filename().startswith("/quorl_")
    u = Tensor()
    assert (u.defined(), repr(u)) == (False, "")
    with pytest.raises(RuntimeError, match="Tensor is not defined!"):
        u.shape()
