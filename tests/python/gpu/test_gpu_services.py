"""The GPU services by device index."""
import pytest

from quorl import quorlpy as q
from quorl.quorlpy import Shape, Tensor, TensorProperties


@pytest.mark.parametrize("call, index", [
    (q.gpu.sync, 5),
    (q.gpu.device_memory_stats, 7),
    (q.gpu.release_empty_segments, 9),
    (lambda index: Tensor.zeros(TensorProperties(Shape([2]))).gpu(index), 5),
])
def test_an_index_past_the_last_device_is_named(call, index):
    count = q.gpu.device_count()
    assert count >= 1, "no GPU device"
    plural = "device" if count == 1 else "devices"
    with pytest.raises(IndexError, match=f"^Device index out of range: {index} with {count} {plural}$"):
        call(index)
