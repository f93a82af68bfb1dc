import enum
import pickle

import pytest

from quorl import quorlpy as q
from quorl.quorlpy import Shape, TensorProperties, device_t, dtype_t


def test_enumerations_are_plain_enums_exported_to_the_module():
    assert issubclass(dtype_t, enum.Enum) and not issubclass(dtype_t, int)
    assert [m.value for m in dtype_t] == list(range(7))
    assert (device_t.CPU.value, device_t.GPU.value) == (1, 2)
    assert dtype_t.Float32 != 0
    assert q.Bool is dtype_t.Bool and q.CPU is device_t.CPU
    assert dtype_t(3) is dtype_t.UInt32
    assert [m.name for m in q.backend_t] == ["CPUNaive", "SIMD", "Vulkan"]


def test_constructors_fill_the_missing_fields():
    p = TensorProperties(Shape([2, 3]))
    assert (p.device, p.dtype, p.device_id) == (device_t.CPU, dtype_t.Float32, 0)
    assert repr(p) == "shape:[2, 3], dtype:Float32, device:CPU, device_id:0\n"
    p = TensorProperties(Shape([2]), device_t.GPU, 1)
    assert (p.dtype, p.device_id) == (dtype_t.Float32, 1)
    p = TensorProperties(Shape([2]), device_t.GPU, dtype_t.Int8)
    assert (p.dtype, p.device_id) == (dtype_t.Int8, 0)
    assert repr(TensorProperties(Shape([]))).startswith("shape:[],")


@pytest.mark.parametrize("args", [([2, 3],), (Shape([2]), 1), (Shape([2]), device_t.CPU, 0.5)])
def test_arguments_of_the_wrong_type_are_refused(args):
    with pytest.raises(TypeError):
        TensorProperties(*args)


def test_properties_are_copies():
    p = TensorProperties(Shape([2, 3]))
    p.shape.update_dim(0, 5)
    assert p.shape.dims() == [2, 3]
    with pytest.raises(AttributeError):
        p.dtype = dtype_t.Int8


def test_pickle_round_trip_and_bad_state():
    p = pickle.loads(pickle.dumps(TensorProperties(Shape([4]), device_t.GPU, dtype_t.UInt8, 3)))
    assert (p.shape.dims(), p.device, p.dtype, p.device_id) == ([4], device_t.GPU, dtype_t.UInt8, 3)
    with pytest.raises(RuntimeError, match="^Failed to unpickle TensorProperties!$"):
        TensorProperties.__new__(TensorProperties).__setstate__((Shape([1]), device_t.CPU, dtype_t.Int8))
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type"):
        TensorProperties.__new__(TensorProperties).__setstate__((Shape([1]), 1, dtype_t.Int8, 0))
