/*
 * Converts Python arguments into the library's tensors, shapes and index items, and implements the
 * buffer protocol for exported memory. The converters test exact Python kinds in a deliberate
 * order and throw for what they do not support. For a buffer export, `fill_buffer_view` checks the
 * request and hands ownership of the ExportedBuffer to the view, and `release_buffer_view` takes
 * it back when the consumer is done. `install_buffer_slots` connects that pair to a class.
 */
#include "helpers_py.h"

#include <algorithm>
#include <cstdint>

#include "quorl/exception.h"
#include "quorl/tensor_props.h"

namespace quorl::python {
namespace {

// `dtype` must describe the memory of `T`. That is why bools come as `std::uint8_t`: a
// `std::vector<bool>` is packed and has no array to point to. Three values give the shape [3].
template <class T>
Tensor one_dimensional(const std::vector<T>& values, dtype_t dtype) {
  return Tensor::from_blob(
      values.data(), TensorProperties(Shape({static_cast<long>(values.size())}), device_t::CPU, dtype, 0));
}

std::vector<long> longs_from_sequence(py::handle sequence) {
  std::vector<long> values;
  for (py::handle item : py::reinterpret_borrow<py::sequence>(sequence)) values.push_back(item.cast<long>());
  return values;
}

}  // namespace

Tensor value_to_tensor(py::handle value) {
  if (py::isinstance<Tensor>(value)) return value.cast<Tensor>();
  // Must come before the int test, because a Python bool is an int too and passes `PyLong_Check`.
  if (PyBool_Check(value.ptr()))
    return one_dimensional(std::vector<std::uint8_t>{value.ptr() == Py_True}, dtype_t::Bool);
  if (PyLong_Check(value.ptr())) return one_dimensional(std::vector<int>{value.cast<int>()}, dtype_t::Int32);
  if (PyFloat_Check(value.ptr())) {
    return one_dimensional(std::vector<float>{static_cast<float>(value.cast<double>())}, dtype_t::Float32);
  }
  if (PyList_Check(value.ptr())) {
    const auto list = py::reinterpret_borrow<py::list>(value);
    // The shape [0] throws: an empty list is no tensor.
    if (list.empty()) return one_dimensional(std::vector<int>{}, dtype_t::Int32);
    // Bools are tested first here as well: [True, False] would otherwise pass as ints and become
    // the Int32 values 1 and 0.
    const bool all_bools =
        std::all_of(list.begin(), list.end(), [](py::handle item) { return PyBool_Check(item.ptr()); });
    if (all_bools) {
      std::vector<std::uint8_t> values;
      values.reserve(list.size());
      for (py::handle item : list) values.push_back(item.ptr() == Py_True);
      return one_dimensional(values, dtype_t::Bool);
    }
    const bool all_ints =
        std::all_of(list.begin(), list.end(), [](py::handle item) { return PyLong_Check(item.ptr()); });
    QUORL_CHECK(all_ints, "a list must contain only ints or only bools");
    std::vector<int> values;
    values.reserve(list.size());
    for (py::handle item : list) values.push_back(item.cast<int>());
    return one_dimensional(values, dtype_t::Int32);
  }
  QUORL_THROW("value must be a Tensor, int, float, bool or a list of ints/bools");
}

std::vector<long> dims_from_args(const py::args& args) {
  if (args.empty()) throw py::value_error("permute() takes at least 1 argument (0 given)");
  // `permute(2, 0, 1)` and `permute((2, 0, 1))` both give {2, 0, 1}. A single int is no sequence,
  // so it falls through and is read from `args` itself.
  if (args.size() == 1 && PySequence_Check(args[0].ptr())) return longs_from_sequence(args[0]);
  return longs_from_sequence(args);
}

Shape shape_from_args(const py::args& args) {
  // One text for every caller: view, expand and repeat share it.
  if (args.empty()) throw py::value_error("reshape() takes at least 1 argument (0 given)");
  // One argument may be a Shape, a sequence or an int, so `reshape((2, 3))` and `reshape(6)` are
  // settled there, while `reshape(2, 3)` is read from `args` below.
  if (args.size() == 1) return shape_from_object(args[0]);
  return Shape(longs_from_sequence(args));
}

Shape shape_from_object(py::handle object) {
  if (py::isinstance<Shape>(object)) return object.cast<Shape>();
  if (PyList_Check(object.ptr()) || PyTuple_Check(object.ptr())) return Shape(longs_from_sequence(object));
  if (PySequence_Check(object.ptr())) return Shape(object.cast<std::vector<long>>());
  return Shape({object.cast<long>()});
}

// `x[0, 1:3]` arrives as a tuple and gives two items. A list is not spread: `x[[0, 2]]` stays one
// item, which the indexing code later turns into an index tensor. The returned objects own their
// references.
std::vector<py::object> index_items(py::handle index) {
  if (PyTuple_Check(index.ptr())) {
    std::vector<py::object> items;
    for (py::handle item : py::reinterpret_borrow<py::tuple>(index))
      items.push_back(py::reinterpret_borrow<py::object>(item));
    return items;
  }
  return {py::reinterpret_borrow<py::object>(index)};
}

indexing::Item index_item_from_object(py::handle item) {
  if (PyLong_Check(item.ptr())) return indexing::Index{item.cast<long>()};
  if (PySlice_Check(item.ptr())) {
    // A bound left out is None in the slice object and becomes an empty optional; only a missing
    // step gets a value, 1. So `x[2:]` gives start 2, no stop and step 1.
    const auto bound = [&](const char* name) -> std::optional<long> {
      py::object value = item.attr(name);
      if (value.is_none()) return std::nullopt;
      return value.cast<long>();
    };
    return indexing::Slice{bound("start"), bound("stop"), bound("step").value_or(1)};
  }
  QUORL_THROW("Unsupported index type - only integers and slices are supported");
}

namespace {

// Walks from the fastest-varying dimension outwards, tracking the stride that a gapless layout
// would have. With shape [2, 3] and 4-byte items, row-major order expects 4 and then 12, so
// strides of [12, 4] pass. A dimension of size 1 is skipped because its stride is never stepped.
// Rank 0 passes in both orders.
bool is_contiguous(const ExportedBuffer& buffer, bool row_major) {
  Py_ssize_t expected = buffer.itemsize;
  const auto rank = static_cast<Py_ssize_t>(buffer.shape.size());
  for (Py_ssize_t step = 0; step < rank; ++step) {
    const Py_ssize_t i = row_major ? rank - 1 - step : step;
    if (buffer.shape[i] == 1) continue;
    if (buffer.strides[i] != expected) return false;
    expected *= buffer.shape[i];
  }
  return true;
}

int refuse(const char* message) {
  PyErr_SetString(PyExc_BufferError, message);
  return -1;
}

void release_buffer_view(PyObject* /*exporter*/, Py_buffer* view) {
  // Takes back the ownership that `fill_buffer_view` left in `internal`, which drops the export's
  // hold on the memory. The reference in `view->obj` is not touched, since `PyBuffer_Release`
  // drops it itself.
  const std::unique_ptr<ExportedBuffer> exported(static_cast<ExportedBuffer*>(view->internal));
  view->internal = nullptr;
}

}  // namespace

int fill_buffer_view(PyObject* exporter, Py_buffer* view, int flags, std::unique_ptr<ExportedBuffer> buffer) {
  // Each test compares the masked bits with the whole constant, because the request flags overlap:
  // `PyBUF_STRIDES` contains `PyBUF_ND`, and the contiguity flags contain `PyBUF_STRIDES`. Testing
  // for any common bit would take a plain shape request for a strides request. All refusals come
  // before `view` is written, and `buffer` then frees itself.
  if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE)
    return refuse("Writable buffer requested for readonly storage");
  const bool c_order = is_contiguous(*buffer, true);
  const bool f_order = is_contiguous(*buffer, false);
  if ((flags & PyBUF_C_CONTIGUOUS) == PyBUF_C_CONTIGUOUS && !c_order) {
    return refuse("C-contiguous buffer requested for discontiguous storage");
  }
  if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && !f_order) {
    return refuse("Fortran-contiguous buffer requested for discontiguous storage");
  }
  if ((flags & PyBUF_ANY_CONTIGUOUS) == PyBUF_ANY_CONTIGUOUS && !c_order && !f_order) {
    return refuse("Contiguous buffer requested for discontiguous storage");
  }
  // Without strides a consumer reads the memory in row-major order.
  if ((flags & PyBUF_STRIDES) != PyBUF_STRIDES && !c_order) {
    return refuse("C-contiguous buffer requested for discontiguous storage");
  }
  // Starts at 1 so that rank 0 counts as one item. Shape [2, 3] with 4-byte items gives a `len` of
  // 24.
  Py_ssize_t count = 1;
  for (Py_ssize_t size : buffer->shape) count *= size;
  view->buf = buffer->data;
  view->obj = py::reinterpret_borrow<py::object>(exporter).release().ptr();
  view->len = count * buffer->itemsize;
  view->readonly = 1;
  view->itemsize = buffer->itemsize;
  view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? buffer->format.data() : nullptr;
  const bool with_shape = (flags & PyBUF_ND) == PyBUF_ND;
  // A consumer that did not ask for a shape sees one flat run of bytes: one dimension and a null
  // shape.
  view->ndim = with_shape ? static_cast<int>(buffer->shape.size()) : 1;
  view->shape = with_shape ? buffer->shape.data() : nullptr;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? buffer->strides.data() : nullptr;
  view->suboffsets = nullptr;
  // Comes last. The pointers set above lead into this heap object, which stays in place when its
  // ownership moves to the view.
  view->internal = buffer.release();
  return 0;
}

void install_buffer_slots(py::handle type, getbufferproc get) {
  // The cast holds only for a heap type, such as the classes that pybind11 creates; a static type
  // has no `as_buffer` member of its own.
  auto* heap_type = reinterpret_cast<PyHeapTypeObject*>(type.ptr());
  heap_type->as_buffer.bf_getbuffer = get;
  heap_type->as_buffer.bf_releasebuffer = release_buffer_view;
  reinterpret_cast<PyTypeObject*>(type.ptr())->tp_as_buffer = &heap_type->as_buffer;
}

}  // namespace quorl::python
