import pytest

from quorl import quorlpy as q
from quorl.quorlpy import Shape, Tensor, TensorProperties


def seq(values, shape, dtype=q.Float32):
    return Tensor(values, TensorProperties(Shape(shape), q.CPU, dtype))


def flat(t):
    t = t.contiguous()
    return [t.reshape(-1).at([i]) for i in range(t.shape().numel())]


def test_reductions():
    t = Tensor.ones([2, 3])
    total = t.sum()
    assert (total.shape().dims(), total.item()) == ([1, 1], 6)
    assert flat(t.sum(1)) == [3, 3] and t.sum(-1, keepdim=True).shape().dims() == [2, 1]
    values, positions = seq([1, 5, 3, 4, 2, 6], [2, 3]).max(0)
    assert flat(values) == [4, 5, 6] and flat(positions) == [1, 0, 1]
    assert isinstance(t.max(), Tensor) and isinstance(t.min(1), tuple)
    assert flat(seq([1, 5, 3, 4, 2, 6], [2, 3]).argmin(1)) == [0, 1]


def test_topk_and_unique():
    values, positions = Tensor.ones([3, 4]).topk(2)
    assert values.shape().dims() == [2, 4] and positions.shape().dims() == [2, 4]
    t = seq([3, 1, 3, 2], [4], q.Int32)
    assert flat(t.unique()) == [1, 2, 3]
    values, counts = t.unique(return_counts=True)
    assert flat(counts) == [1, 1, 2]
    assert len(t.unique(True, True)) == 3


def test_math_in_place_and_out_of_place():
    t = seq([1, 4], [2])
    assert flat(t.sqrt()) == [1, 2] and flat(t) == [1, 4]
    same = t.pow_(2)
    assert same is not t and flat(t) == [1, 16]
    m = seq([1, 0], [2]) > 0.5
    assert t.masked_fill_(m, 0) is t and flat(t) == [0, 16]


def test_clamp():
    t = seq([-2, 0.5, 3], [3])
    with pytest.raises(RuntimeError, match="clamp requires at least one of min or max"):
        t.clamp()
    assert flat(t.clamp(max=1)) == flat(t.clamp_max(1)) == [-2, 0.5, 1]
    assert flat(t.clamp(0, 1)) == [0, 0.5, 1]
    t.clamp_(min=0)
    assert flat(t) == [0, 0.5, 3]
    with pytest.raises(RuntimeError, match="clamp_ requires at least one of min or max"):
        t.clamp_()


def test_scatter_forms():
    t = Tensor.zeros([3])
    index = seq([0, 2], [2], q.Int32)
    t.scatter_(0, index, 5)
    assert flat(t) == [5, 0, 5]
    t.scatter_add_(0, index, seq([1, 2], [2]))
    assert flat(t) == [6, 0, 7]
    with pytest.raises(RuntimeError, match="Unable to cast"):
        t.scatter_(0, index, "x")
    assert flat(t) == [6, 0, 7]


@pytest.mark.parametrize(
    "dtype, value, expected",
    [
        (q.Int32, 2.7, 2),
        (q.Bool, 2.7, 1),
        (q.Float64, 0.1, 0.10000000149011612),
        (q.Int32, 2 ** 24 + 1, 2 ** 24 + 1),
        (q.UInt32, 2 ** 32 - 1, 2 ** 32 - 1),
        (q.Float64, 2 ** 53, 2.0 ** 53),
        (q.Float32, 2 ** 24 + 1, 2.0 ** 24),
        (q.UInt8, 255, 255),
    ],
)
def test_fill(dtype, value, expected):
    t = Tensor.zeros([2], dtype=dtype)
    t.fill(value)
    read = t.to(q.UInt8) if dtype == q.Bool else t
    assert flat(read) == [expected, expected]


def test_element_access():
    assert seq([255], [1], q.UInt8).item() == 255
    assert seq([-1], [1], q.Int8).item() == -1
    with pytest.raises(RuntimeError, match="self.dtype\\(\\) is not supported in currect context"):
        Tensor.ones([1], dtype=q.Bool).item()
    with pytest.raises(RuntimeError, match="item\\(\\) requires a single-element tensor, got \\[2\\]"):
        Tensor.ones([2]).item()
    t = seq(list(range(6)), [2, 3])
    assert t.at([1, 2]) == 5.0 and isinstance(t.at([1, 2]), float)
    for bad in [[2, 0], [0, 3], [-1, 0], [0], [0, 0, 0]]:
        with pytest.raises(IndexError):
            t.at(bad)


def test_selection_and_products():
    t = seq([1, 2, 3, 4], [2, 2])
    index = seq([1, 0], [2], q.Int32)
    assert flat(t.index_select(0, index)) == [3, 4, 1, 2]
    assert flat(t.gather(1, seq([1, 0, 0, 0], [2, 2], q.Int32))) == [2, 1, 3, 3]
    assert flat(t.matmul(t)) == [7, 10, 15, 22]
    assert flat(t.minimum(seq([2, 2, 2, 2], [2, 2]))) == [1, 2, 2, 2]
    s = t.softmax()
    assert abs(flat(s.sum(1))[0] - 1) < 1e-6
