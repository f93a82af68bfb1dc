"""The distributed submodule in one process, where every collective leaves its tensors alone.

The collectives across ranks run under mpirun in ranks_distributed.py."""

import gc

import pytest

np = pytest.importorskip("numpy")
from quorl import quorlpy as q  # noqa: E402
from quorl.quorlpy import Shape, Tensor, TensorProperties, distributed as dist, nn  # noqa: E402

pytestmark = pytest.mark.numpy


def test_reduce_op_is_an_enumeration_of_its_own():
    assert int(dist.ReduceOp.AVG) == 1 and dist.ReduceOp(0) == dist.ReduceOp.SUM
    assert not hasattr(dist, "SUM")


def test_alone_every_collective_does_nothing():
    assert (dist.get_rank(), dist.get_world_size(), dist.is_distributed()) == (0, 1, False)
    tensor = Tensor([1.0, 2.0], TensorProperties(Shape([2]), q.CPU, q.Float32))
    assert dist.all_reduce(tensor, dist.ReduceOp.AVG) is None
    assert dist.all_reduce_coalesced([tensor, tensor]) is None
    assert dist.broadcast(tensor, 5) is None
    assert dist.barrier() is None
    assert np.asarray(tensor).tolist() == [1.0, 2.0]


@pytest.mark.parametrize("call", [
    lambda t: dist.all_reduce(t, 1),
    lambda t: dist.all_reduce_coalesced("ab"),
    lambda t: dist.all_reduce_coalesced([t, 3]),
    lambda t: dist.DistributedModule(None),
    lambda t: dist.DistributedModule.parameters(None),
    lambda t: dist.DistributedModule.__new__(dist.DistributedModule).parameters(),
])
def test_wrong_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call(Tensor([1.0], TensorProperties(Shape([1]), q.CPU, q.Float32)))


def test_wrapper_keeps_the_module_and_its_parameters():
    model = nn.Linear(3, 2)
    expected = [np.asarray(parameter.data()).tolist() for parameter in model.parameters()]
    replica = dist.DistributedModule(model, bucketed=True)
    assert replica.bucketed
    del model
    gc.collect()
    assert [np.asarray(parameter.data()).tolist() for parameter in replica.parameters()] == expected
    assert replica.sync_gradients() is None
