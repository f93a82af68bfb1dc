import pytest

np = pytest.importorskip("numpy")
from layouts import LAYOUTS, make, read  # noqa: E402

from quorl import quorlpy as q  # noqa: E402

pytestmark = pytest.mark.numpy

A = np.arange(12, dtype=np.float32).reshape(4, 3)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize(
    "index, expected",
    [
        (-1, A[-1]),
        ((1, slice(0, 2)), A[1, 0:2]),
        (slice(None, None, 2), A[::2]),
        ((), A),
        (True, A[1]),
        ([0, 2], A[[0, 2]]),
        ([True, False, True, False], A[[0, 2]]),
        ([True, 2], A[[1, 2]]),
        (([0, 1], 2), A[[0, 1], 2]),
    ],
)
def test_reading_matches_numpy(layout, index, expected):
    t = make(A, layout)
    assert np.array_equal(read(t[index]), expected)


def test_integer_index_of_rank_two_keeps_its_dimensions():
    t = q.tensor(A)
    idx = q.tensor(np.array([[0, 1], [2, 3]], dtype=np.int32))
    assert np.array_equal(read(t[idx, 0]), A[[[0, 1], [2, 3]], 0])


@pytest.mark.parametrize(
    "index, message",
    [
        (Ellipsis, "Unsupported index type - only integers and slices are supported"),
        (None, "Unsupported index type - only integers and slices are supported"),
        (1.0, "Unsupported index type - only integers and slices are supported"),
        ([1, 2.0], "Unsupported index type - only integers and slices are supported"),
        (([0, 1], [1, 2]), "Unsupported index type - only integers and slices are supported"),
        ((0, [1, 2]), "tensor indexing is only supported in the leading position"),
        ([], "Shape dim can't be zero"),
        (slice(0.5, 2), "Unable to cast"),
    ],
)
def test_bad_indices(index, message):
    with pytest.raises(RuntimeError, match=message):
        q.tensor(A)[index]


def test_numpy_integer_is_no_index():
    with pytest.raises(RuntimeError, match="Unsupported index type"):
        q.tensor(A)[np.int64(1)]


@pytest.mark.parametrize("layout", LAYOUTS)
def test_assignment_matches_numpy(layout):
    t = make(A, layout)
    expected = A.copy()
    t[1] = q.tensor(np.full(3, -1, dtype=np.float32))
    expected[1] = -1
    t[[0, 2]] = q.tensor(np.full((2, 3), -2, dtype=np.float32))
    expected[[0, 2]] = -2
    t[[False, False, False, True]] = q.tensor(np.full((1, 3), -3, dtype=np.float32))
    expected[3] = -3
    t[[1, 3], 0:2] = q.tensor(np.full((2, 2), -4, dtype=np.float32))
    expected[[1, 3], 0:2] = -4
    assert np.array_equal(read(t), expected)


def test_assignment_from_a_shifted_view_of_itself():
    t = q.tensor(A.copy())
    t[1:] = t[:-1]
    expected = A.copy()
    expected[1:] = A[:-1]
    assert np.array_equal(read(t), expected)


def test_assignment_returns_the_tensor_and_checks_before_writing():
    t = q.tensor(A.copy())
    assert t.__setitem__(0, q.tensor(np.zeros((1, 3), dtype=np.float32))) is t
    before = read(t)
    bad = [
        (1, np.zeros(4, dtype=np.float32), "index_put_: value shape"),
        ([True, False, True], np.zeros((2, 3), dtype=np.float32), "mask assignment supports only a 1-D leading mask"),
        (q.tensor(np.zeros((2, 1), dtype=np.int32)), np.zeros((2, 3), dtype=np.float32),
         "integer-tensor assignment supports only a 1-D index"),
        # One position, many rows: the value must hold exactly one row per position.
        ([0], np.zeros((3, 3), dtype=np.float32), "doesn't match indexed shape"),
        ([0, 1], np.zeros((2, 2), dtype=np.float32), "doesn't match indexed shape"),
        ([0, 1], np.zeros((2, 4), dtype=np.float32), "doesn't match indexed shape"),
        ((0, [1]), np.zeros(1, dtype=np.float32), "tensor-indexed assignment is only supported in the leading position"),
    ]
    for index, value, message in bad:
        with pytest.raises(RuntimeError, match=message):
            t[index] = q.tensor(value)
        assert np.array_equal(read(t), before)
    with pytest.raises(TypeError):
        t[0] = 1.0


def test_tensor_indices_into_rank_zero_raise_index_error(run_python):
    # In a child process: the assignment wrote through a null pointer and ended the interpreter.
    result = run_python(
        """
        import numpy as np
        from quorl import quorlpy as q
        element = q.tensor(np.arange(4, dtype=np.float32))[-1]
        value = q.tensor(np.ones(1, dtype=np.float32))
        for index in ([3], [0], [True], q.tensor(np.zeros(1, dtype=np.int32))):
            for use in (lambda: element.__setitem__(index, value), lambda: element[index]):
                try:
                    use()
                    print("no error")
                except IndexError as error:
                    print(error)
        print(element.item())
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["Too many indices for tensor of dimension 0, got a tensor index"] * 8 + ["3.0"]
