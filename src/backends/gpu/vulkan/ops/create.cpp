#include "backends/gpu/vulkan/ops/create.h"

#include <cstddef>
#include <vector>

#include "backends/common/arange_checks.h"
#include "backends/gpu/vulkan/shaders/arange.h"
#include "backends/gpu/vulkan/shaders/set.h"
#include "backends/gpu/vulkan/tensorimpl.h"
#include "backends/gpu/vulkan/vulkan_helpers.h"
#include "quorl/tensor.h"

namespace quorl::gpu::vulkan {
namespace {

// SET over the whole block of a dense tensor.
template <class T>
void set_dense(const TensorImpl& tensor, dtype_t dtype, T value) {
  const long device = tensor.device_id();
  ScalarArithmeticsConsts consts = make_scalar_arithmetics_const(device, tensor.properties().shape(), value);
  const u32 local = elementwise_grid(device, 1).local;
  launch(device,
         {"SET_SPV",
          SET_SPV,
          dtype,
          std::move(consts.push),
          std::move(consts.spec),
          {local, 1, 1},
          {consts.groups, 1, 1}},
         {shader_write(tensor.storage())});
}

// The view without its expanded dimensions: a fill writes their one element once, not once per index.
TensorProperties without_repeats(const TensorProperties& props) {
  std::vector<long> sizes = props.shape().dims();
  for (std::size_t d = 0; d < sizes.size(); ++d) {
    if (props.strides()[d] == 0) sizes[d] = 1;
  }
  return TensorProperties(Shape(std::move(sizes)), props.strides(), props.offset(), props.device(),
                          props.dtype(), props.device_id());
}

// Fills exactly the view's own elements. A view is filled through a dense temporary that is copied into it,
// so the temporary holds each element of the storage at most once.
template <class T>
void set_elements(TensorImpl& tensor, dtype_t dtype, T value) {
  // The count comes first: nothing is made for a fill that cannot run.
  element_count(tensor.properties().shape());
  if (tensor.is_contiguous()) {
    set_dense(tensor, dtype, value);
    return;
  }
  const auto own = std::make_shared<TensorImpl>(without_repeats(tensor.properties()), tensor.storage());
  if (own->is_contiguous()) {
    set_dense(*own, dtype, value);
    return;
  }
  const std::shared_ptr<TensorImpl> dense = detail::make_result_tensor(own->properties().dense());
  set_dense(*dense, dtype, value);
  own->assign_from(*dense);
}

// Draws on the CPU, in the CPU's order, and copies the numbers into the target's own elements.
template <class Draw>
void fill_from_host(Tensor& tensor, Draw&& draw) {
  TensorImpl& target = impl_of(tensor);
  const TensorProperties host_props = target.properties().dense().with_device(device_t::CPU);
  const Tensor host = draw(host_props);
  std::vector<std::byte> bytes(static_cast<std::size_t>(host_props.shape().numel()) *
                               element_size(host_props.dtype()));
  host.impl()->copy_to(bytes.data());
  target.copy_from(static_cast<const void*>(bytes.data()));
}

}  // namespace

Tensor make_empty_tensor(const TensorProperties& props) {
  return Tensor(VkManager::instance().make_empty_tensor(props));
}

Tensor make_tensor_from_blob(const void* data, const TensorProperties& props) {
  return Tensor(VkManager::instance().make_tensor_from_blob(data, props));
}

Tensor clone_tensor(const Tensor& tensor) {
  return Tensor(VkManager::instance().clone_tensor(impl_of(tensor)));
}

Tensor arange_fwd(const Scalar& start, const Scalar& end, const Scalar& step, const TensorProperties& props) {
  const RangeSpec range = range_spec(start, end, step);
  const std::shared_ptr<TensorImpl> output =
      detail::make_empty_tensor(props.clone().with_shape(Shape({range.count})));
  const long device = output->device_id();
  DTYPE_SWITCH_AS("props.dtype()", props.dtype(), NumericTypes, [&]<class T>() {
    ScalarArithmeticsConsts consts = make_scalar_arithmetics_const(
        device, output->properties().shape(), convert_number<T>(range.start), convert_number<T>(range.step));
    launch(device,
           {"ARANGE",
            ARANGE_SPV,
            props.dtype(),
            std::move(consts.push),
            std::move(consts.spec),
            {elementwise_grid(device, 1).local, 1, 1},
            {consts.groups, 1, 1}},
           {shader_write(output->storage())});
  });
  return Tensor(output);
}

void fill_zero_tensor(Tensor& tensor) { fill_tensor(tensor, Scalar(0.0f)); }

void fill_tensor(Tensor& tensor, const Scalar& value) {
  TensorImpl& target = impl_of(tensor);
  const dtype_t dtype = target.properties().dtype();
  if (dtype == dtype_t::Bool) {
    set_elements(target, dtype_t::UInt8, static_cast<unsigned char>(scalar_cast<bool>(value)));
    return;
  }
  DTYPE_SWITCH(dtype, NumericTypes, [&]<class T>() { set_elements(target, dtype, scalar_cast<T>(value)); });
}

void fill_uniform_tensor(float low, float high, Tensor& tensor) {
  fill_from_host(tensor, [&](const TensorProperties& props) { return Tensor::uniform(low, high, props); });
}

void fill_normal_tensor(float mean, float stddev, Tensor& tensor) {
  fill_from_host(tensor, [&](const TensorProperties& props) { return Tensor::normal(mean, stddev, props); });
}

}  // namespace quorl::gpu::vulkan
