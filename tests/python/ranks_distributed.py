"""The distributed submodule on two ranks or more: run under mpirun, it fails with the first wrong result."""

import numpy as np

from quorl import quorlpy as q
from quorl.quorlpy import Variable, distributed as dist, nn

SUM, AVG = dist.ReduceOp.SUM, dist.ReduceOp.AVG


class Mlp(nn.Module):
    def __init__(self):
        super().__init__("Mlp")
        self.fc1 = nn.Linear(3, 4)
        self.fc2 = nn.Linear(4, 2)

    def __call__(self, x):
        return self.fc2(nn.relu(self.fc1(x)))


def gathered(array):
    """Every rank's copy of `array`, stacked, so that a check can compare the ranks."""
    stacked = np.zeros((world,) + array.shape, array.dtype)
    stacked[rank] = array
    tensor = q.Tensor(stacked)
    dist.all_reduce(tensor, SUM)
    return np.asarray(tensor)


def check_collectives():
    value = q.Tensor(np.full((2, 3), rank + 1, np.float32))
    dist.all_reduce(value)
    expected_sum = world * (world + 1) / 2
    assert np.all(np.asarray(value) == expected_sum), np.asarray(value)

    # The reduction reaches the Python objects that the sequence holds.
    floats, ints = q.Tensor(np.full(4, rank + 1, np.float64)), q.Tensor(np.full(3, rank + 1, np.int32))
    dist.all_reduce_coalesced((floats, ints), AVG)
    assert np.all(np.asarray(floats) == expected_sum / world)
    assert np.all(np.asarray(ints) == int(expected_sum) // world)
    dist.all_reduce_coalesced([], SUM)

    data = q.Tensor(np.arange(5, dtype=np.float32) * (rank + 1))
    dist.broadcast(data, src_rank=world - 1)
    assert np.all(np.asarray(data) == np.arange(5) * world)
    for src_rank in (-1, world):
        try:
            dist.broadcast(data, src_rank)
        except RuntimeError as error:
            assert "Invalid src_rank" in str(error), error
        else:
            raise AssertionError(f"broadcast from rank {src_rank} passed")
    dist.barrier()


def check_module(bucketed):
    # Each rank starts from weights of its own; the wrapper gives all rank 0's.
    model = Mlp()
    replica = dist.DistributedModule(model, auto_sync=True, bucketed=bucketed)
    assert replica.bucketed is bucketed
    parameters = replica.parameters()
    for parameter in parameters:
        copies = gathered(np.asarray(parameter.data()))
        assert np.all(copies == copies[0])

    # Each rank sees different inputs; afterwards every rank holds the average gradient.
    rng = np.random.default_rng(rank)
    x = Variable(q.Tensor(rng.standard_normal((5, 3)).astype(np.float32)), False)
    model(x).sum().backward()
    local = [np.asarray(parameter.grad()).copy() for parameter in parameters]
    if bucketed:
        replica.sync_gradients()
    for parameter, own in zip(parameters, local):
        copies = gathered(np.asarray(parameter.grad()))
        assert np.all(copies == copies[0])
        if bucketed:
            assert np.allclose(copies[0], gathered(own).mean(axis=0), atol=1e-6)


dist.init_process_group()
dist.init_process_group()
rank, world = dist.get_rank(), dist.get_world_size()
assert dist.is_distributed() and world >= 2 and 0 <= rank < world
check_collectives()
check_module(bucketed=False)
check_module(bucketed=True)
dist.destroy_process_group()
assert not dist.is_distributed() and dist.get_world_size() == 1
