#include "backends/gpu/vulkan/ops/loss.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "backends/common/loss_checks.h"
#include "backends/gpu/vulkan/shaders/bcebwd.h"
#include "backends/gpu/vulkan/shaders/bcefwd.h"
#include "backends/gpu/vulkan/shaders/nlllossbwd.h"
#include "backends/gpu/vulkan/shaders/nlllossfwd.h"
#include "backends/gpu/vulkan/tensorimpl.h"
#include "backends/gpu/vulkan/vulkan_helpers.h"
#include "quorl/exception.h"
#include "quorl/math_utils.h"

// The classification losses on the GPU, one value per sample and no reduction over the batch. The host never
// reads the target: a class index out of range gives a NaN loss and an all-zero gradient row instead of an
// error.
namespace quorl::gpu::vulkan {
namespace {

// The element count of an [N, C] result, formed without overflow.
u32 element_count(LossShape shape) {
  return launch_count_of(long{safe_downcast<int>(shape.samples)} * safe_downcast<int>(shape.classes));
}

// One grid-stride launch over `n` items with the push block {n, classes}.
void launch_per_item(const char* name, ShaderAccessor spirv, dtype_t dtype, long device, u32 n, u32 classes,
                     const std::vector<VkOperand>& operands) {
  const ElementwiseGrid grid = elementwise_grid(device, n);
  launch(device,
         {name,
          spirv,
          dtype,
          VkShaderConstants(n, classes),
          VkShaderConstants(grid.local),
          {grid.local, 1, 1},
          {grid.groups, 1, 1}},
         operands);
}

// The shaders' own type tests, made before any other work.
void check_kernel_type(LossKernel kernel, const Tensor& tensor) {
  static constexpr ShaderAccessor kShaders[] = {NLLLOSSFWD_SPV, NLLLOSSBWD_SPV, BCEFWD_SPV, BCEBWD_SPV};
  check_shader_type(kShaders[static_cast<int>(kernel)], tensor);
}

constexpr LossCheckRules kRules{.prefix = "Vulkan ",
                                .types_first = true,
                                .checks_grad_shape = true,
                                .check_kernel_type = check_kernel_type};

}  // namespace

Tensor nll_loss_fwd(const Tensor& log_probs, const Tensor& target) {
  const dtype_t dtype = log_probs.dtype();
  QUORL_CHECK(dtype != dtype_t::Int32 && dtype != dtype_t::Int8,
              "Vulkan Tensor usupported data types: ", dtype);
  const LossShape shape = check_nll_loss_fwd(kRules, log_probs, target);
  element_count(shape);
  const std::shared_ptr<const TensorImpl> logp = dense_impl(log_probs);
  const std::shared_ptr<const TensorImpl> classes = dense_impl(target);
  const TensorProperties& props = logp->properties();
  std::shared_ptr<TensorImpl> out = detail::make_empty_tensor(props.dense(Shape{shape.samples, 1}));
  launch_per_item(
      "NLLLOSSFWD_SPV", NLLLOSSFWD_SPV, props.dtype(), props.device_id(), launch_count_of(shape.samples),
      static_cast<u32>(shape.classes),
      {shader_read(logp->storage()), shader_read(classes->storage()), shader_write(out->storage())});
  return Tensor(std::move(out));
}

Tensor nll_loss_bwd(const Tensor& target, const Tensor& out_grad, long classes) {
  const LossShape shape = check_nll_loss_bwd(kRules, target, out_grad, classes);
  const u32 n = element_count(shape);
  const std::shared_ptr<const TensorImpl> indices = dense_impl(target);
  const std::shared_ptr<const TensorImpl> grad = dense_impl(out_grad);
  const TensorProperties& props = grad->properties();
  std::shared_ptr<TensorImpl> out = detail::make_empty_tensor(props.dense(Shape{shape.samples, classes}));
  // One invocation per element, so that a long row is no long loop; the zeros come with it.
  launch_per_item(
      "NLLLOSSBWD_SPV", NLLLOSSBWD_SPV, props.dtype(), props.device_id(), n, static_cast<u32>(classes),
      {shader_read(grad->storage()), shader_read(indices->storage()), shader_write(out->storage())});
  return Tensor(std::move(out));
}

Tensor bce_loss_fwd(const Tensor& logits, const Tensor& target) {
  const LossShape shape = check_bce_loss_fwd(kRules, logits, target);
  element_count(shape);
  const std::shared_ptr<const TensorImpl> x = dense_impl(logits);
  const std::shared_ptr<const TensorImpl> t = dense_impl(target);
  const TensorProperties& props = x->properties();
  const long device = props.device_id();
  std::shared_ptr<TensorImpl> out = detail::make_empty_tensor(props.dense(Shape{shape.samples, 1}));

  // One invocation sums a sample's classes in order; a long row is split over launches, each adding its
  // slice of the classes to what the one before left.
  const u32 n = launch_count_of(shape.samples);
  const ElementwiseGrid grid = elementwise_grid(device, n);
  const long samples_per_invocation = ceil_div(long{n}, long{grid.local} * grid.groups);
  const long slice = std::max(1L, (kLoopBudget - samples_per_invocation) / samples_per_invocation);
  for (long first = 0; first < shape.classes; first += slice) {
    VkShaderConstants push = make_uniform_shader_consts<4, u32>();
    push.set(0, n);
    push.set(1, static_cast<u32>(shape.classes));
    push.set(2, static_cast<u32>(first));
    push.set(3, static_cast<u32>(std::min(shape.classes, first + slice)));
    const auto output = first == 0 ? shader_write : shader_readwrite;
    launch(device,
           {"BCEFWD_SPV",
            BCEFWD_SPV,
            props.dtype(),
            std::move(push),
            VkShaderConstants(grid.local),
            {grid.local, 1, 1},
            {grid.groups, 1, 1}},
           {shader_read(x->storage()), shader_read(t->storage()), output(out->storage())});
  }
  return Tensor(std::move(out));
}

Tensor bce_loss_bwd(const Tensor& logits, const Tensor& target, const Tensor& out_grad) {
  const LossShape shape = check_bce_loss_bwd(kRules, logits, target, out_grad);
  const u32 n = element_count(shape);
  const std::shared_ptr<const TensorImpl> x = dense_impl(logits);
  const std::shared_ptr<const TensorImpl> t = dense_impl(target);
  const std::shared_ptr<const TensorImpl> g = dense_impl(out_grad);
  const TensorProperties& props = x->properties();
  std::shared_ptr<TensorImpl> out = detail::make_empty_tensor(props.dense());
  launch_per_item("BCEBWD_SPV", BCEBWD_SPV, props.dtype(), props.device_id(), n,
                  static_cast<u32>(shape.classes),
                  {shader_read(x->storage()), shader_read(t->storage()), shader_read(g->storage()),
                   shader_write(out->storage())});
  return Tensor(std::move(out));
}

}  // namespace quorl::gpu::vulkan
