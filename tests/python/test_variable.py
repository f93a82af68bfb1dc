import gc
import sys
import threading
import time
import weakref

import pytest

from quorl import quorlpy as q
from quorl.quorlpy import Shape, Tensor, TensorProperties, Variable


def seq(values, shape, dtype=q.Float32):
    return Tensor(values, TensorProperties(Shape(shape), q.CPU, dtype))


def flat(t):
    t = t.contiguous()
    return [t.reshape(-1).at([i]) for i in range(t.shape().numel())]


def test_leaf_shares_its_tensor():
    t = seq([0, 1], [2])
    v = Variable(t)
    t.exp_()
    assert flat(v.data()) == pytest.approx([1, 2.718281828])
    assert repr(v).startswith("op: variable\nrequires grad: true\n")


def test_requires_grad_and_zero_grad():
    v = Variable(Tensor.ones([2, 2]), requires_grad=False)
    assert v.requires_grad() is False and not v.grad().defined()
    v.zero_grad()
    assert not v.grad().defined()
    assert v.requires_grad(True) is None
    v.zero_grad()
    assert flat(v.grad()) == [0, 0, 0, 0]


def test_gradients_of_operators():
    x = Variable(seq([1, 2], [2]))
    y = Variable(seq([3, 4], [2]))
    loss = ((x * y + 2 - x / y) ** 2).sum() + (2 / x).sum() + (1 - y).mean()
    loss.backward()
    # d/dx: 2 f (y - 1/y) - 2 / x**2, with f = x y + 2 - x / y.
    f = [1 * 3 + 2 - 1 / 3, 2 * 4 + 2 - 2 / 4]
    assert flat(x.grad()) == pytest.approx([2 * f[0] * (3 - 1 / 3) - 2, 2 * f[1] * (4 - 1 / 4) - 0.5], rel=1e-5)
    assert flat(y.grad()) == pytest.approx([2 * f[0] * (1 + 1 / 9) - 0.5, 2 * f[1] * (2 + 2 / 16) - 0.5], rel=1e-5)


def test_matmul_shapes_and_detach():
    a = Variable(Tensor.ones([2, 3]))
    b = Variable(Tensor.ones([3, 4]))
    out = a.dot(b).reshape(8).expand(2, 8).sum()
    out.backward()
    assert flat(a.grad()) == [8] * 6
    d = a.detach()
    assert not d.requires_grad() and not d.grad().defined()
    d.data().fill(3.0)
    assert flat(a.data()) == [3] * 6


def test_hooks_run_in_order_and_can_raise():
    x = Variable(seq([1, 2], [2]))
    seen = []

    x.register_hook(lambda grad: seen.append(flat(grad)))
    x.register_hook(lambda grad: grad.fill(5.0))
    x.register_hook(lambda grad: seen.append(flat(grad)))
    (x * 3).sum().backward()
    assert seen == [[3, 3], [5, 5]]

    y = Variable(seq([1], [1]))

    def fail(grad):
        raise KeyError("from the hook")

    y.register_hook(fail)
    with pytest.raises(KeyError, match="from the hook"):
        (y * 2).sum().backward()
    with pytest.raises(TypeError):
        y.register_hook(5)
    z = Variable(seq([1], [1]))
    z.register_hook(None)
    with pytest.raises(RuntimeError):
        (z * 2).sum().backward()


def hooked_graph(capture, seen):
    """A weak reference to y = x * 2, whose hook captures what `capture` names, after a backward pass."""
    x = Variable(seq([1, 2], [2]))
    y = x * 2
    if capture == "the variable":
        y.register_hook(lambda grad: seen.append(flat(grad * y.data())))
    elif capture == "a weak reference":
        y_ref = weakref.ref(y)
        y.register_hook(lambda grad: seen.append(flat(grad * y_ref().data())))
    else:
        data = y.data()
        y.register_hook(lambda grad: seen.append(flat(grad * data)))
    y.sum().backward()
    return weakref.ref(y)


@pytest.mark.parametrize("capture, freed", [("the variable", False), ("a weak reference", True),
                                            ("the tensor", True)])
def test_a_graph_goes_unless_its_hook_captures_its_variable(capture, freed):
    # Capturing the variable makes a cycle through the library that the collector cannot see.
    seen = []
    y_watch = hooked_graph(capture, seen)
    gc.collect()
    assert seen == [[2, 4]]
    assert (y_watch() is None) == freed


def test_no_grad():
    x = Variable(seq([1], [1]))
    with q.no_grad() as target:
        assert target is None
        with pytest.raises(RuntimeError, match="auto gradient is disabled"):
            (x * 2).sum().backward()
        with q.no_grad():
            pass
        with pytest.raises(RuntimeError, match="auto gradient is disabled"):
            (x * 2).sum().backward()
    with pytest.raises(ValueError):
        with q.no_grad():
            raise ValueError("passes through")
    (x * 2).sum().backward()
    assert flat(x.grad()) == [2]


def test_undefined_and_mismatched_arguments():
    with pytest.raises(TypeError):
        Variable(None)
    with pytest.raises(RuntimeError, match="Tensor is not defined!"):
        Variable(Tensor(), True)
    with pytest.raises(TypeError):
        Variable(Tensor.ones([1])) + Tensor.ones([1])
    with pytest.raises(TypeError):
        -Variable(Tensor.ones([1]))
    with pytest.raises(TypeError):
        2 ** Variable(Tensor.ones([1]))


def test_module_functions():
    parts = [Variable(seq([1, 2], [2])), Variable(seq([3, 4], [2]))]
    assert q.cat(p for p in parts).shape().dims() == [4]
    assert q.stack(parts, dim=1).shape().dims() == [2, 2]
    with pytest.raises(RuntimeError, match="cat failed: empty tensor list"):
        q.cat([])
    whole = q.cat(parts)
    assert [p.shape().dims() for p in q.split(whole, 3)] == [[3], [1]]
    assert [p.shape().dims() for p in q.split(whole, [1, 3])] == [[1], [3]]
    assert [p.shape().dims() for p in whole.split(x for x in (2, 2))] == [[2], [2]]
    with pytest.raises(TypeError):
        q.split(whole, 1.5)
    assert flat(q.clamp(whole, max=2).data()) == [1, 2, 2, 2]
    with pytest.raises(RuntimeError, match="clamp requires at least one of min or max"):
        q.clamp(whole)
    assert flat(q.softmax(Variable(Tensor.ones([2, 2]))).data()) == [0.5] * 4
    with pytest.raises(TypeError):
        q.minimum(whole, Tensor.ones([4]))
    assert flat(q.pow(whole, True).data()) == [1, 2, 3, 4]


def test_where():
    mask = seq([1, 0], [2]) > 0.5
    v = Variable(seq([1, 2], [2]))
    result = q.where(mask, v, 0.0)
    assert isinstance(result, Tensor) and flat(result) == [1, 0]
    assert flat(q.where(Variable(mask, False), -1, v)) == [-1, 2]
    assert flat(q.where(mask, None, v.data())) == [0, 2]
    with pytest.raises(RuntimeError, match="where expects Tensor or Variable arguments"):
        q.where([True, False], v, 0)
    with pytest.raises(RuntimeError, match="where requires at least one of input/other to be a Tensor or Variable"):
        q.where(mask, 1, 2)


def test_released_calls_let_other_threads_run():
    big = Variable(Tensor.ones([4000, 4000]))
    ticks = 0
    stop = threading.Event()

    def tick():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.0001)

    # A thread that waits a whole switch interval for the lock makes the holder hand it over at its next
    # check, which may come right after the call returns: with a long interval no tick can land between a
    # call that holds the lock and the count that follows it.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(30)
    thread = threading.Thread(target=tick)
    thread.start()
    try:
        # One call is a window of a few milliseconds, which a busy machine may not give the ticker.
        for _ in range(100):
            time.sleep(0.001)
            before = ticks
            q.exp(big)
            if ticks != before:
                break
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)
    assert ticks != before, "no tick fell inside any of 100 calls, as if each held the interpreter lock"
