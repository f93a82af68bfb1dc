import os

import pytest

from quorl import quorlpy as q
from quorl.quorlpy import Shape, Tensor, TensorProperties


def values(t):
    return [t.at([i]) for i in range(t.shape().dim(0))]


def test_shape_arguments():
    t = Tensor.zeros([2, 3])
    assert (t.shape().dims(), t.properties().dtype, t.device(), t.device_id()) == ([2, 3], q.Float32, q.CPU, 0)
    assert Tensor.zeros(3).shape().dims() == [3]
    assert Tensor.zeros(Shape([2])).shape().dims() == [2]
    assert Tensor.zeros(shape=[2], device_id=None).shape().dims() == [2]
    with pytest.raises(RuntimeError, match="Can't create tensor with empty shape"):
        Tensor.zeros([])
    with pytest.raises(RuntimeError, match="Shape dim can't be zero"):
        Tensor.empty([2, 0])
    with pytest.raises(RuntimeError, match="Unable to cast"):
        Tensor.empty(None)
    with pytest.raises(TypeError):
        Tensor.empty([2], dtype=0)


@pytest.mark.parametrize("shape", [[-1], [2, -3], [2 ** 40, 2 ** 40]])
def test_sizes_that_allocate_nothing_sensible_are_refused(shape):
    with pytest.raises(RuntimeError):
        Tensor.zeros(shape)


def test_a_zero_size_set_through_update_dim_is_refused():
    s = Shape([2, 3])
    s.update_dim(0, 0)
    with pytest.raises(RuntimeError):
        Tensor.zeros(s)


def test_properties_argument_and_overrides():
    p = TensorProperties(Shape([2]), q.CPU, q.Float64)
    t = Tensor.ones(p, dtype=q.Int32)
    assert (t.properties().dtype, values(t)) == (q.Int32, [1, 1])
    view = Tensor.zeros([4, 4])[1:, 1:]
    dense = Tensor.zeros(view.properties())
    assert dense.is_contiguous() and dense.shape().dims() == [3, 3]
    assert values(Tensor.full([2], 1.5)) == [1.5, 1.5]
    assert values(Tensor.full([2], 7, dtype=q.Int32)) == [7, 7]


def test_random_factories():
    u = Tensor.uniform(0.0, 1.0, [1000])
    assert 0 <= u.min().item() and u.max().item() <= 1
    n = Tensor.normal(0.0, 1.0, [3], dtype=q.Float64)
    assert n.properties().dtype == q.Float64


def test_join_and_attribute_behaviour():
    a, b = Tensor.ones([2]), Tensor.zeros([2])
    assert Tensor.stack([a, b]).shape().dims() == [2, 2]
    assert Tensor.cat((x for x in [a, b])).shape().dims() == [4]
    for join in [Tensor.stack, Tensor.cat]:
        with pytest.raises(RuntimeError, match="Can't stack empty container"):
            join([])
    assert Tensor.zeros is not Tensor.zeros
    assert a.zeros([2]).shape().dims() == [2]
    with pytest.raises(AttributeError):
        Tensor.zeros = None


def test_shared_memory_round_trip_and_bounds(run_python):
    result = run_python(
        """
        from quorl.quorlpy import Shape, Tensor, TensorProperties
        t = Tensor.full([4], 2.5)
        t.share_memory()
        again = Tensor.from_shared_mem_file(t.share_filename(), t.properties())
        assert [again.at([i]) for i in range(4)] == [2.5] * 4
        try:
            Tensor.from_shared_mem_file(t.share_filename(), TensorProperties(Shape([1 << 20])))
        except RuntimeError:
            print("refused")

        # A child that inherited the tensor and exits normally leaves the parent's count and name alone.
        import os, sys
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            opened = Tensor.from_shared_mem_file(t.share_filename(), t.properties())
            opened[0:1] = Tensor.full([1], 7.0)
            del opened
            sys.exit(0)
        assert os.waitpid(pid, 0)[1] == 0
        again = Tensor.from_shared_mem_file(t.share_filename(), t.properties())
        print([again.at([i]) for i in range(4)])
        """
    )
    assert (result.returncode, result.stdout) == (0, "refused\n[7.0, 2.5, 2.5, 2.5]\n"), result.stderr


def test_a_segment_that_a_daemon_thread_holds_goes_with_the_process(run_python):
    result = run_python(
        """
        import threading, time
        from quorl.quorlpy import Tensor
        names = []

        def hold():
            t = Tensor.full([4], 1.0)
            t.share_memory()
            names.append(t.share_filename())
            time.sleep(3600)

        threading.Thread(target=hold, daemon=True).start()
        while not names:
            time.sleep(0.01)
        print(names[0])
        """
    )
    assert result.returncode == 0, result.stderr
    name = result.stdout.strip()
    assert name.startswith("/quorl_")
    assert not os.path.exists("/dev/shm" + name)


def test_module_factories():
    assert values(q.arange(5)) == [0, 1, 2, 3, 4]
    assert q.arange(5).properties().dtype == q.Float32
    assert q.arange(5, dtype=q.Int32).properties().dtype == q.Int32
    assert values(q.arange(0, 10, 2)) == [0, 2, 4, 6, 8]
    assert q.arange(5, device_id=1).device() == q.CPU
    view = Tensor.ones([3, 2]).transpose2d()
    z = q.zeros_like(view)
    assert z.is_contiguous() and z.shape().dims() == [2, 3] and z.sum().item() == 0
    o = q.ones_like(Tensor.zeros([2], dtype=q.Int8), dtype=q.Float64)
    assert (o.properties().dtype, values(o)) == (q.Float64, [1, 1])
    with pytest.raises(RuntimeError, match="Tensor is not defined!"):
        q.empty_like(Tensor())
