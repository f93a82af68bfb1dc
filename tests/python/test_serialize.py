import operator

import pytest

try:
    import numpy as np
except ImportError:  # Not every interpreter here has NumPy; its cases are marked.
    np = None

from quorl import quorlpy as q
from quorl.quorlpy import Tensor, TensorProperties, Shape, Variable, nn
from quorl.quorlpy.serialize import FileInput, FileOutput


def seq(values, shape, dtype=q.Float32):
    return Tensor(values, TensorProperties(Shape(shape), q.CPU, dtype))


def test_nested_dict_round_trip(tmp_path):
    path = str(tmp_path / "c")
    w = Variable(seq([1, 2, 3, 4], [2, 2]))
    FileOutput(path, {"opt": {"lr": 0.01, "step": 3, "nesterov": False}, 7: w, "t": seq([5], [1]), "empty": {}})
    back = FileInput(path).read_dict()
    assert list(back) == ["7", "opt", "t"]
    assert list(back["opt"]) == ["lr", "nesterov", "step"]
    assert back["opt"]["step"] == 3 and back["opt"]["nesterov"] is False
    lr = back["opt"]["lr"]
    assert lr.properties().dtype == q.Float64 and lr.item() == pytest.approx(0.01)
    assert [back["7"].at([1, i]) for i in range(2)] == [3, 4]
    assert isinstance(back["t"], Tensor)


def test_write_overloads_and_scalar_reads(tmp_path):
    path = str(tmp_path / "c")
    out = FileOutput(path)
    out.write("f", 1.5)
    out.write("i", 5)
    out.write("b", True)
    out.write("a.b", seq([200], [1], q.UInt8))
    out.write_dict({"d": 1.5, "flag": True})
    del out
    inp = FileInput(path)
    t = Tensor()
    inp.read("f", t)
    assert t.properties().dtype == q.Float32
    assert inp.read("i", q.Int32) == 5 and inp.read("b", q.Bool) is True
    assert inp.read("a.b", q.Int8) == -56 and inp.read("a.b", q.UInt8) == 200
    assert inp.read("f", q.Float64) == 1.5 and inp.read("f", q.Int32) == 1
    d = inp.read_dict()
    assert d["b"] == 1 and d["flag"] is True and d["i"] == 5
    assert d["d"].properties().dtype == q.Float64 and d["a"]["b"].properties().dtype == q.UInt8
    with pytest.raises(RuntimeError, match="There is no field nope in FileInput"):
        inp.read("nope", q.Int32)


def test_write_dict_errors(tmp_path):
    out = FileOutput(str(tmp_path / "c"))
    with pytest.raises(RuntimeError, match=r"got an unsupported value of type '<class 'list'>'\. Supported types: "
                       r"int, float, bool, Tensor, Variable and nested dicts$"):
        out.write_dict({"x": [1]})
    looped = {}
    looped["self"] = looped
    with pytest.raises(RecursionError):
        out.write_dict(looped)
    with pytest.raises(RuntimeError, match="FileOutput can't store 10{30} for big: it is outside the Int32 range"):
        out.write_dict({"big": 10**30})
    with pytest.raises(TypeError):
        q.serialize.OutputSerializer()


class Indexed:
    """An integer only through __index__, as NumPy's are."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


NUMPY_OUTSIDE_INT32 = [] if np is None else [
    pytest.param(value, marks=pytest.mark.numpy) for value in (np.uint64(2**63), np.uint64(2**64 - 1), np.int64(2**31))
]


@pytest.mark.numpy
def test_numpy_integers_inside_int32_are_int32_records(tmp_path):
    path = str(tmp_path / "c")
    out = FileOutput(path)
    out.write("u", np.uint64(7))
    out.write("i", Indexed(-3))
    del out
    d = FileInput(path).read_dict()
    assert d["u"] == 7 and isinstance(d["u"], int) and d["i"] == -3


@pytest.mark.parametrize("value", [2**31, -(2**31) - 1, 2**63, -(2**63) - 1, 2**70, -(2**70), Indexed(2**63),
                                   Indexed(-(2**70))] + NUMPY_OUTSIDE_INT32)
def test_ints_outside_int32_are_refused_with_nothing_written(tmp_path, value):
    path = tmp_path / "c"
    out = FileOutput(str(path))
    message = f"FileOutput can't store {operator.index(value)} for big: it is outside the Int32 range"
    with pytest.raises(RuntimeError, match=message):
        out.write("big", value)
    if isinstance(value, int):
        with pytest.raises(RuntimeError, match=message):
            out.write_dict({"big": value})
    del out
    assert path.read_bytes() == b""


def test_rank_zero_records_read_back_through_every_path(tmp_path):
    path = str(tmp_path / "c")
    values = seq([1, 2, 3, 6], [4])
    out = FileOutput(path, {"mean": values.mean(0)})
    out.write("sum", values.sum(0))
    out.write("count", seq([4], [1], q.Int32).sum(0))
    del out
    inp = FileInput(path)
    d = inp.read_dict()
    assert d["count"] == 4
    assert str(d["mean"].properties().shape) == "[]" and d["mean"].item() == 3
    assert inp.read("sum", q.Float32) == 12 and inp.read("mean", q.Int32) == 3
    t = Tensor()
    inp.read("sum", t)
    assert str(t.properties().shape) == "[]" and t.item() == 12
    existing = seq([0], [1]).sum(0)
    inp.read("sum", existing)
    assert existing.item() == 12


def test_a_file_truncated_under_a_live_reader_raises(run_python, tmp_path):
    # In a child process: the fault it guards against ended the interpreter with a signal.
    result = run_python(
        """
        from quorl import quorlpy as q
        from quorl.quorlpy.serialize import FileInput, FileOutput
        path = PATH
        FileOutput(path, {"w": q.Tensor([1, 2], q.TensorProperties(q.Shape([2]), q.CPU, q.Float32))})
        inp = FileInput(path)
        FileOutput(path)  # truncates the file under the reader
        for read in (inp.read_dict, lambda: inp.read("w", q.Tensor())):
            try:
                read()
            except RuntimeError as error:
                print(error)
        """.replace("PATH", repr(str(tmp_path / "c")))
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 2
    for line in lines:
        assert "Corrupted checkpoint file {}" in line and line.endswith("/c: it is shorter than when it was opened")


def test_a_full_disk_names_the_file_and_the_reason():
    out = FileOutput("/dev/full")
    with pytest.raises(RuntimeError, match="Failed to write checkpoint file /dev/full: No space left on device"):
        out.write("w", seq([1, 2], [2]))


def test_prefix_beside_its_dotted_extension_fails(tmp_path):
    path = str(tmp_path / "c")
    FileOutput(path, {"a": 1, "a.b": 2})
    with pytest.raises(TypeError):
        FileInput(path).read_dict()


def test_bad_files_raise(tmp_path):
    with pytest.raises(RuntimeError, match="Failed to open file"):
        FileInput(str(tmp_path / "missing"))
    (tmp_path / "bad").write_bytes(b"\x10" + b"\0" * 12)
    with pytest.raises(RuntimeError, match="Corrupted checkpoint file"):
        FileInput(str(tmp_path / "bad"))
    with pytest.raises(RuntimeError):
        FileOutput(str(tmp_path / "no" / "dir"))


def test_module_save_and_load(tmp_path):
    path = str(tmp_path / "c")
    a, b = nn.Linear(2, 2), nn.Linear(2, 2)
    a.save(FileOutput(path))
    b.load(FileInput(path))
    for x, y in zip(a.parameters(), b.parameters()):
        assert memoryview(x.data()).tolist() == memoryview(y.data()).tolist()
