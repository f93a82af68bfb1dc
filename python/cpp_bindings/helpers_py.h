#pragma once

#include <memory>
#include <string>
#include <vector>

#include "casters_py.h"
#include "quorl/indexing.h"
#include "quorl/shape.h"
#include "quorl/tensor.h"

// Conversions of Python arguments that several classes share.
namespace quorl::python {

/// A Tensor as itself; a bool, int or float as a one-element CPU tensor of Bool, Int32 or Float32; a list of
/// only bools or only ints as a Bool or Int32 CPU tensor. An int outside the Int32 range raises the cast
/// error.
Tensor value_to_tensor(py::handle value);

/// The dimensions of `permute(*args)`: separate ints or one sequence of them.
std::vector<long> dims_from_args(const py::args& args);
/// The shape of `reshape(*args)` and its kin: separate ints, or one object for `shape_from_object`.
Shape shape_from_args(const py::args& args);
/// A `Shape`, a sequence of ints, or one int for a one-dimensional shape.
Shape shape_from_object(py::handle object);

/// The items of an index: a tuple spreads over the dimensions, anything else is one item.
std::vector<py::object> index_items(py::handle index);
/// An int as a position, a slice as a slice; anything else throws.
indexing::Item index_item_from_object(py::handle item);

/// What a buffer export hands out and keeps alive until the consumer releases it.
struct ExportedBuffer {
  /// Keeps the exported memory alive, whatever happens to the exporting object meanwhile.
  std::shared_ptr<const void> owner;
  void* data = nullptr;
  Py_ssize_t itemsize = 0;
  std::string format;
  std::vector<Py_ssize_t> shape;
  std::vector<Py_ssize_t> strides;
};

/// Fills `view` with a read-only export of `buffer` for the request `flags`; sets BufferError and returns -1
/// for a request that the memory cannot serve.
int fill_buffer_view(PyObject* exporter, Py_buffer* view, int flags, std::unique_ptr<ExportedBuffer> buffer);
/// Installs `get` and the matching release as the buffer slots of the class `type`.
void install_buffer_slots(py::handle type, getbufferproc get);

}  // namespace quorl::python
