"""The GPU services by device index."""
import pytest

from quorl import quorlpy as q
from quorl.quorlpy import Shape, Tensor, TensorProperties


@pytest.mark.parametrize("call", [
    q.gpu.get_device_name,
    q.gpu.sync,
    q.gpu.device_memory_stats,
    q.gpu.release_empty_segments,
    lambda index: Tensor.zeros(TensorProperties(Shape([2]))).gpu(index),
], ids=["get_device_name", "sync", "device_memory_stats", "release_empty_segments", "upload"])
@pytest.mark.parametrize("index", [-1, "count", 2**63 - 1])
def test_a_bad_device_index_is_named_alike_by_every_call(call, index):
    count = q.gpu.device_count()
    assert count >= 1, "no GPU device"
    index = count if index == "count" else index
    plural = "device" if count == 1 else "devices"
    with pytest.raises(IndexError, match=f"^Device index out of range: {index} with {count} {plural}$"):
        call(index)


def test_idle_staging_memory_is_shown_and_given_back():
    values = Tensor.ones(TensorProperties(Shape([1 << 20])))
    values.gpu(0).cpu()
    assert q.gpu.device_memory_stats(0).staging_idle_bytes >= 4 << 20
    q.gpu.release_empty_segments(0)
    assert q.gpu.device_memory_stats(0).staging_idle_bytes == 0
