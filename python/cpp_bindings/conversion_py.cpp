/*
 * Turns Python data into tensors by three routes. Arbitrary data is sorted by kind: sequences,
 * NumPy arrays among them, pass through NumPy and the Python `Tensor` class, while tensors and
 * other buffers skip NumPy, and type and device changes follow where asked for. A buffer is
 * matched to an element type by its format, then copied directly if it is row-major or packed
 * first if it is not. A flat sequence is cast item by item into a temporary array.
 */
#include "conversion_py.h"

#include <cstddef>
#include <cstring>
#include <optional>

#include "quorl/exception.h"
#include "quorl/tensor_props.h"

namespace quorl::python {
namespace {

const char* numpy_name(dtype_t dtype) {
  switch (dtype) {
    case dtype_t::Float32: return "float32";
    case dtype_t::Float64: return "float64";
    case dtype_t::Int32: return "int32";
    case dtype_t::UInt32: return "uint32";
    case dtype_t::Int8: return "int8";
    case dtype_t::UInt8: return "uint8";
    case dtype_t::Bool: return "bool";
  }
  return "float32";
}

// Letter and item size must both match, so 'i' with 4 bytes gives Int32, while 'l' with 8 bytes or
// any format longer than one character throws.
dtype_t dtype_from_format(const std::string& format, Py_ssize_t itemsize) {
  if (format.size() == 1) {
    const char letter = format[0];
    if (letter == 'f' && itemsize == 4) return dtype_t::Float32;
    if (letter == 'd' && itemsize == 8) return dtype_t::Float64;
    if (itemsize == 4 && letter == 'i') return dtype_t::Int32;
    if (itemsize == 4 && letter == 'I') return dtype_t::UInt32;
    if (itemsize == 1 && letter == 'b') return dtype_t::Int8;
    if (itemsize == 1 && letter == 'B') return dtype_t::UInt8;
    if (itemsize == 1 && letter == '?') return dtype_t::Bool;
  }
  QUORL_THROW("Tensor can't be constructed with the ", format, " type");
}

// Walks from the last dimension, growing the expected stride by each size. For 4-byte items of
// shape (3, 1, 4) it expects 4, then 16, then 16. The stride of a dimension of size 1 is ignored,
// as its only index is 0.
bool is_row_major(const py::buffer_info& info) {
  Py_ssize_t expected = info.itemsize;
  for (auto i = info.ndim; i-- > 0;) {
    if (info.shape[i] != 1 && info.strides[i] != expected) return false;
    expected *= info.shape[i];
  }
  return true;
}

// The elements of a strided buffer packed in row-major order.
std::vector<std::byte> pack(const py::buffer_info& info) {
  const auto itemsize = static_cast<std::size_t>(info.itemsize);
  std::vector<std::byte> packed(static_cast<std::size_t>(info.size) * itemsize);
  std::vector<Py_ssize_t> position(static_cast<std::size_t>(info.ndim), 0);
  const auto* base = static_cast<const std::byte*>(info.ptr);
  for (std::size_t out = 0; out < packed.size(); out += itemsize) {
    Py_ssize_t offset = 0;
    for (Py_ssize_t d = 0; d < info.ndim; ++d) offset += position[d] * info.strides[d];
    std::memcpy(packed.data() + out, base + offset, itemsize);
    // Counts like an odometer: the last index advances first, and one that reaches its size
    // returns to 0 and carries to the left. With shape (2, 3), (0, 2) is followed by (1, 0).
    for (auto d = info.ndim; d-- > 0;) {
      if (++position[d] < info.shape[d]) break;
      position[d] = 0;
    }
  }
  return packed;
}

}  // namespace

Tensor tensor_from_buffer(const py::buffer& buffer) {
  const py::buffer_info info = buffer.request();
  const dtype_t dtype = dtype_from_format(info.format, info.itemsize);
  const TensorProperties props(Shape(std::vector<long>(info.shape.begin(), info.shape.end())), device_t::CPU,
                               dtype, 0);
  // Declared after `info`, so it is destroyed first and the buffer view is released with the lock
  // held again.
  GilRelease release;
  if (is_row_major(info)) return Tensor::from_blob(info.ptr, props);
  // The packed temporary lives until the end of this statement, long enough for the copy.
  return Tensor::from_blob(pack(info).data(), props);
}

Tensor tensor_from_sequence(const py::sequence& sequence, const TensorProperties& props) {
  return DTYPE_SWITCH_AS("dtype", props.dtype(), NumericTypes, [&]<class T>() {
    const auto count = static_cast<std::size_t>(props.shape().numel());
    const std::size_t length = py::len(sequence);
    // Only a shortage is refused. Surplus items are still cast below, so one that can't be
    // converted throws.
    if (length < count) {
      throw py::value_error(
          args_to_string("sequence has ", length, " items, but the tensor has ", count, " elements"));
    }
    std::vector<T> values;
    values.reserve(length);
    for (std::size_t i = 0; i < length; ++i) values.push_back(sequence[i].template cast<T>());
    // `values` is packed from its first element, so strides and offset of `props` must not be
    // applied to it.
    return Tensor::from_blob(values.data(), props.dense());
  });
}

Tensor tensor_from_data(const py::object& data, const py::object& dtype, const py::object& device,
                        const py::object& device_id) {
  const py::object tensor_class = py::module_::import("quorl.quorlpy").attr("Tensor");
  const auto wanted_dtype = dtype.is_none() ? std::nullopt : std::optional(dtype.cast<dtype_t>());
  const auto wanted_device = device.is_none() ? std::nullopt : std::optional(device.cast<device_t>());
  const auto wanted_id = device_id.is_none() ? std::nullopt : std::optional(device_id.cast<long>());

  if (PySequence_Check(data.ptr()) && !py::isinstance<Tensor>(data)) {
    py::object array = py::module_::import("numpy").attr("asarray")(data);
    // NumPy casts first, so the constructor already receives the wanted type.
    if (wanted_dtype) array = array.attr("astype")(numpy_name(*wanted_dtype), py::arg("copy") = false);
    Tensor result = tensor_class(array).cast<Tensor>();
    if (wanted_device || wanted_id) {
      result = result.to(wanted_device.value_or(result.device()),
                         wanted_id.value_or(result.properties().device_id()));
    }
    return result;
  }

  Tensor source;
  if (py::isinstance<Tensor>(data)) {
    source = data.cast<Tensor>();
  } else if (PyObject_CheckBuffer(data.ptr())) {
    source = tensor_class(data).cast<Tensor>();
  } else {
    throw std::runtime_error("quorl.tensor: data must be a Tensor, numpy array, or sequence");
  }
  const device_t target_device = wanted_device.value_or(source.device());
  const long target_id = wanted_id.value_or(source.properties().device_id());
  if (wanted_dtype && *wanted_dtype != source.dtype())
    return source.to(*wanted_dtype).to(target_device, target_id);
  if (target_device != source.device() || target_id != source.properties().device_id()) {
    return source.to(target_device, target_id);
  }
  return source;
}

}  // namespace quorl::python
