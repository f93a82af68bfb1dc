#include "backends/gpu/vulkan/ops/clamp.h"

#include <memory>

#include "backends/common/clamp_arguments.h"
#include "backends/gpu/vulkan/shaders/clampbwd.h"
#include "backends/gpu/vulkan/shaders/clampfwd.h"
#include "backends/gpu/vulkan/tensorimpl.h"
#include "backends/gpu/vulkan/vulkan_helpers.h"
#include "quorl/exception.h"
#include "quorl/tensor.h"

// Clamp and its gradient: the bounds are converted to the element type on the host, as on the CPU, and one
// launch writes a new tensor. Float32, Float64, Int32 and Int8 have shaders.
namespace quorl::gpu::vulkan {
namespace {

// An operand as the shaders read it: row-major from element `offset()` of its buffer. It is copied only when
// it is not row-major, or when `from_start` asks for offset 0 and it starts elsewhere.
std::shared_ptr<const TensorImpl> row_major(const Tensor& tensor, bool from_start) {
  const TensorImpl& impl = impl_of(tensor);
  const bool usable = tensor.properties().contiguous() && (!from_start || tensor.storage_offset() == 0);
  return std::dynamic_pointer_cast<const TensorImpl>(usable ? tensor.impl() : impl.contiguous());
}

}  // namespace

Tensor clamp_fwd(const Tensor& input, const Scalar& min, const Scalar& max) {
  return DTYPE_SWITCH_AS("input.dtype()", input.dtype(), NumericTypes, [&]<class T>() {
    const std::shared_ptr<const TensorImpl> x = row_major(input, false);
    const ClampBounds<T> bounds = clamp_bounds<T>(min, max);
    const TensorProperties& props = x->properties();
    const long device = props.device_id();
    std::shared_ptr<TensorImpl> result = detail::make_empty_tensor(props);
    ScalarArithmeticsConsts consts = make_scalar_arithmetics_const(
        device, props.shape(), bounds.lo, bounds.hi, launch_count_of(props.offset()), u32{0});
    launch(device,
           {"CLAMPFWD_SPV",
            CLAMPFWD_SPV,
            props.dtype(),
            std::move(consts.push),
            std::move(consts.spec),
            {elementwise_grid(device, 1).local, 1, 1},
            {consts.groups, 1, 1}},
           {shader_read(x->storage()), shader_write(result->storage())});
    return Tensor(std::move(result));
  });
}

Tensor clamp_bwd(const Tensor& input, const Tensor& grad, const Scalar& min, const Scalar& max) {
  return DTYPE_SWITCH_AS("input.dtype()", input.dtype(), NumericTypes, [&]<class T>() {
    // A gradient is paired with the input by row-major position, so only its count has to agree.
    QUORL_CHECK(grad.defined(), "Tensor is not defined!");
    impl_of(input).check_dev_type_compatibility(*grad.impl());
    check_clamp_gradient_count(input, grad);
    const std::shared_ptr<const TensorImpl> x = row_major(input, true);
    const std::shared_ptr<const TensorImpl> g = row_major(grad, true);
    const ClampBounds<T> bounds = clamp_bounds<T>(min, max);
    const TensorProperties& props = x->properties();
    const long device = props.device_id();
    std::shared_ptr<TensorImpl> result = detail::make_empty_tensor(props);
    ScalarArithmeticsConsts consts =
        make_scalar_arithmetics_const(device, props.shape(), bounds.lo, bounds.hi);
    launch(device,
           {"CLAMPBWD_SPV",
            CLAMPBWD_SPV,
            props.dtype(),
            std::move(consts.push),
            std::move(consts.spec),
            {elementwise_grid(device, 1).local, 1, 1},
            {consts.groups, 1, 1}},
           {shader_read(x->storage()), shader_read(g->storage()), shader_write(result->storage())});
    return Tensor(std::move(result));
  });
}

}  // namespace quorl::gpu::vulkan
