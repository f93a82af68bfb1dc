#include <cstddef>
#include <vector>

#include "quorl/dispatch/dispatcher.h"
#include "quorl/index_utils.h"
#include "quorl/operations.h"
#include "quorl/tensor.h"

namespace quorl {
namespace {

// Host memory on the way between devices.
std::vector<std::byte> read_to_host(const Tensor& tensor) {
  std::vector<std::byte> bytes(tensor.shape().numel() * element_size(tensor.dtype()));
  tensor.impl()->copy_to(bytes.data());
  return bytes;
}

// A tensor without dimensions travels as one element and arrives viewed without it.
Tensor from_host(const std::vector<std::byte>& bytes, TensorProperties props) {
  if (props.shape().rang() > 0) return Tensor::from_blob(bytes.data(), props);
  return Tensor::from_blob(bytes.data(), props.with_shape(Shape{1})).squeeze(0);
}

}  // namespace

Tensor Tensor::empty(const TensorProperties& props) { return make_empty_tensor(props); }

Tensor Tensor::zeros(const TensorProperties& props) {
  Tensor tensor = make_empty_tensor(props);
  fill_zero(tensor);
  return tensor;
}

Tensor Tensor::ones(const TensorProperties& props) {
  Tensor tensor = make_empty_tensor(props);
  fill(tensor, make_scalar(1, props.dtype()));
  return tensor;
}

Tensor Tensor::full(const Scalar& value, const TensorProperties& props) {
  Tensor tensor = make_empty_tensor(props);
  fill(tensor, value);
  return tensor;
}

Tensor Tensor::uniform(const Scalar& low, const Scalar& high, const TensorProperties& props) {
  Tensor tensor = make_empty_tensor(props);
  fill_uniform(scalar_cast<float>(low), scalar_cast<float>(high), tensor);
  return tensor;
}

Tensor Tensor::normal(const Scalar& mean, const Scalar& std, const TensorProperties& props) {
  Tensor tensor = make_empty_tensor(props);
  fill_normal(scalar_cast<float>(mean), scalar_cast<float>(std), tensor);
  return tensor;
}

Tensor Tensor::arange(const Scalar& end, const TensorProperties& props) {
  return arange_fwd(Scalar{0}, end, Scalar{1}, props);
}

Tensor Tensor::arange(const Scalar& start, const Scalar& end, const Scalar& step,
                      const TensorProperties& props) {
  return arange_fwd(start, end, step, props);
}

Tensor Tensor::from_blob(const void* data, const TensorProperties& props) {
  return make_tensor_from_blob(data, props);
}

Tensor Tensor::from_shared_mem_file(const std::string& name, const TensorProperties& props) {
  return make_tensor_from_shared_mem_file(name, props);
}

Tensor Tensor::cpu() const {
  const DeviceTensor& self = checked();
  if (device() == device_t::CPU) {
    const backend_t backend = Dispatcher::instance().get_current_backend(device_t::CPU);
    if (!self.is_shared() && self.is_same_backend(backend, 0)) return *this;
    // A clone serves every element type, and leaves a shared segment behind.
    return clone();
  }
  // A view is made dense on its device before the host buffer is taken, so that one the device cannot copy
  // is refused first.
  const std::vector<std::byte> host = read_to_host(is_contiguous() ? *this : contiguous());
  return from_host(host, TensorProperties(shape(), device_t::CPU, dtype(), 0));
}

Tensor Tensor::gpu(long device_id) const {
  const DeviceTensor& self = checked();
  if (device() == device_t::GPU &&
      self.is_same_backend(Dispatcher::instance().get_current_backend(device_t::GPU), device_id)) {
    return *this;
  }
  // The device tensor comes first, so that a size or an index that the device refuses is refused before the
  // host buffer is taken. It needs a dimension: one without arrives viewed without it.
  const bool scalar = shape().rang() == 0;
  Tensor result =
      make_empty_tensor(TensorProperties(scalar ? Shape{1} : shape(), device_t::GPU, dtype(), device_id));
  // Bool elements are bytes of 0 and 1, which the CPU hands out as UInt8.
  const Tensor host = dtype() == dtype_t::Bool ? cpu().to(dtype_t::UInt8) : cpu();
  result.impl()->copy_from(read_to_host(host).data());
  return scalar ? result.squeeze(0) : result;
}

Tensor Tensor::to(device_t device, long device_id) const {
  checked();
  switch (device) {
    case device_t::CPU: return cpu();
    case device_t::GPU: return gpu(device_id);
  }
  QUORL_THROW("Tensor::to got incorrect device type!");
}

Tensor& Tensor::scatter_(long dim, const Tensor& index, const Scalar& value) {
  checked();
  const Shape& positions = index.checked("Index tensor is not defined!").properties().shape();
  return scatter_(dim, index, full(value, properties().dense(positions)));
}

Tensor& Tensor::scatter_add_(long dim, const Tensor& index, const Scalar& value) {
  checked();
  const Shape& positions = index.checked("Index tensor is not defined!").properties().shape();
  return scatter_add_(dim, index, full(value, properties().dense(positions)));
}

namespace {

// The scalar side of `where` as a tensor of the broadcast shape, in the other side's element type.
Tensor scalar_operand(const Tensor& condition, const Tensor& other, const Scalar& value) {
  const std::optional<Shape> shape = make_broadcast_shape(condition.shape(), other.shape());
  QUORL_CHECK(shape.has_value(), "where failed: shapes are not broadcastable ", condition.shape(), " ~ ",
              other.shape());
  return Tensor::full(value, condition.properties().dense(*shape, other.dtype()));
}

}  // namespace

Tensor Tensor::where(const Tensor& input, const Scalar& other) const {
  checked();
  input.checked("input Tensor is not defined!");
  return where(input, scalar_operand(*this, input, other));
}

Tensor Tensor::where(const Scalar& input, const Tensor& other) const {
  checked();
  other.checked("other Tensor is not defined!");
  return where(scalar_operand(*this, other, input), other);
}

}  // namespace quorl
