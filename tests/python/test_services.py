import pytest

from quorl import quorlpy as q


def test_device_memory_stats_text():
    stats = q.gpu.DeviceMemoryStats()
    assert (stats.segment_count, stats.used_bytes, stats.alignment) == (0, 0, 1)
    assert repr(stats) == (
        "<DeviceMemoryStats segments=0 committed=0MB used=0MB free=0MB largest_free=0MB staging_idle=0MB>")
    with pytest.raises(AttributeError):
        stats.used_bytes = 1


def test_backends_and_devices():
    assert q.gpu.get_backend(q.device_t.CPU) == q.backend_t.SIMD
    assert q.gpu.get_backend(q.device_t.GPU) == q.backend_t.Vulkan
    q.gpu.set_backend(q.device_t.CPU, q.backend_t.SIMD)
    assert q.gpu.get_backend(q.device_t.CPU) == q.backend_t.SIMD
    with pytest.raises(IndexError, match="^Device index out of range: -1 with "):
        q.gpu.get_device_name(-1)
    assert isinstance(q.gpu.is_available(), bool)
    if q.gpu.is_available():
        assert q.gpu.device_count() >= 1 and q.gpu.get_device_name(0)
        q.gpu.sync()
        q.gpu.release_empty_segments()
        assert q.gpu.device_memory_stats().alignment >= 1


def test_redirect_to_python_logging_does_nothing():
    assert q.logging.redirect_to_python_logging() is None
