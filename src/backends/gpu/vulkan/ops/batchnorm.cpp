#include "backends/gpu/vulkan/ops/batchnorm.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "backends/common/batchnorm_checks.h"
#include "backends/gpu/vulkan/shaders/bnbwd.h"
#include "backends/gpu/vulkan/shaders/bnbwdmerge.h"
#include "backends/gpu/vulkan/shaders/bnbwdsum.h"
#include "backends/gpu/vulkan/shaders/bnfwd.h"
#include "backends/gpu/vulkan/shaders/bnstats.h"
#include "backends/gpu/vulkan/shaders/bnstatsmerge.h"
#include "backends/gpu/vulkan/tensorimpl.h"
#include "backends/gpu/vulkan/vulkan_helpers.h"
#include "quorl/exception.h"
#include "quorl/math_utils.h"
#include "quorl/tensor.h"

// Batch normalization in at most three launches per step, none of them waiting for the device: sums over
// pieces of each channel (skipped for short channels), a per-channel merge, and one element-wise pass.
namespace quorl::gpu::vulkan {
namespace {

// Named after the first kernel of each step that has no body for the type, as the device has always
// reported it; a Bool input in evaluation fails in the zero fill of the batch statistics.
void check_kernel_type(BatchNormStep step, const Tensor& input) {
  const dtype_t dtype = input.dtype();
  if (dtype == dtype_t::Float32 || dtype == dtype_t::Float64) return;
  QUORL_CHECK(step != BatchNormStep::Evaluation || dtype != dtype_t::Bool,
              "tensor.properties().dtype() is not supported in currect context");
  const char* shader = step == BatchNormStep::Backward     ? "BNBWDSUM"
                       : step == BatchNormStep::Evaluation ? "BNFWD"
                       : dtype == dtype_t::Bool            ? "SUMCH"
                                                           : "VARCH";
  QUORL_THROW(shader, " shader called with unsupported type ", dtype);
}

// The flags of the push blocks, as the shaders read them.
constexpr u32 kGuardZero = 1;
constexpr u32 kUpdateVar = 2;

// Values that one invocation of a piece kernel takes before the tree. With at most `kMaxPieces` pieces a
// channel of up to 2^31 values still costs each invocation only a few thousand loop iterations.
constexpr long kPerInvocation = 16;
constexpr long kMaxPieces = 1024;
constexpr u32 kMaxWidth = 1024;
constexpr long kMinWidth = 64;
// Channels up to this long are summed by one invocation each, without pieces: a workgroup with barriers
// costs far more than such a loop.
constexpr long kDirectChannel = 1024;
// Shared values per invocation of the widest piece kernel.
constexpr std::size_t kTreeLanes = 2;

using Impl = std::shared_ptr<const TensorImpl>;

std::shared_ptr<TensorImpl> dense_mutable(const Tensor& tensor) {
  return std::const_pointer_cast<TensorImpl>(dense_impl(tensor));
}

// How the piece kernels share out the values of each channel; no pieces for short channels.
struct Pieces {
  u32 width;
  u32 chunk;
  u32 count;
  std::array<u32, 3> groups;

  /// Elements of the pieces' results, at least one so that the merge kernel has a buffer to bind.
  long partial_size(const BatchNormSizes& sizes) const {
    return std::max(sizes.channels * count * static_cast<long>(kTreeLanes), 1L);
  }
};

Pieces plan_pieces(long device, const BatchNormSizes& sizes, dtype_t dtype) {
  const long per_channel = sizes.per_channel();
  if (per_channel <= kDirectChannel) return {1, 0, 0, {1, 1, 1}};
  const vk::PhysicalDeviceLimits& limits = VkManager::instance().device(device)->limits();
  const long widest = floor_pow2(widest_group(limits, kTreeLanes * element_size(dtype), kMaxWidth));
  // A workgroup no wider than its piece needs.
  const long width = covering_width(kMinWidth, widest, kPerInvocation, per_channel);
  const long chunk = std::max(width * kPerInvocation, ceil_div(per_channel, kMaxPieces));
  const long count = ceil_div(per_channel, chunk);
  // Channels beyond the device's group count are taken in turn by the workgroups of the y axis.
  const long rows = std::min<long>(sizes.channels, limits.maxComputeWorkGroupCount[1]);
  return {static_cast<u32>(width),
          safe_downcast<u32>(chunk),
          safe_downcast<u32>(count),
          {safe_downcast<u32>(count), safe_downcast<u32>(rows), 1}};
}

VkLaunch piece_launch(const char* name, ShaderAccessor spirv, dtype_t dtype, const BatchNormSizes& sizes,
                      const Pieces& pieces) {
  VkShaderConstants push = make_uniform_shader_consts<5, u32>();
  push.set(0, static_cast<u32>(sizes.plane));
  push.set(1, static_cast<u32>(sizes.channels));
  push.set(2, static_cast<u32>(sizes.per_channel()));
  push.set(3, pieces.chunk);
  push.set(4, pieces.count);
  return {name,         spirv, dtype, std::move(push), VkShaderConstants(pieces.width), {pieces.width, 1, 1},
          pieces.groups};
}

// An element-wise launch over `n` values, or one invocation per channel.
VkLaunch elementwise_launch(long device, const char* name, ShaderAccessor spirv, dtype_t dtype,
                            VkShaderConstants push, u32 n) {
  const ElementwiseGrid grid = elementwise_grid(device, n);
  return elementwise_launch(name, spirv, dtype, std::move(push), grid);
}

VkLaunch normalise_launch(long device, dtype_t dtype, const BatchNormSizes& sizes, u32 n, float eps,
                          bool guard_zero) {
  VkShaderConstants push(VkShaderConstantsDesc{{4, 4, 4, 4, 4}});
  push.set(0, n);
  push.set(1, static_cast<u32>(sizes.channels));
  push.set(2, static_cast<u32>(sizes.plane));
  push.set(3, eps);
  push.set(4, guard_zero ? kGuardZero : u32{0});
  return elementwise_launch(device, "BNFWD_SPV", BNFWD_SPV, dtype, std::move(push), n);
}

// A running statistic as the merge kernel updates it: the tensor itself when it is dense, else a dense copy
// whose values `finish` writes back through the tensor's own strides.
class RunningStatistic {
 public:
  explicit RunningStatistic(Tensor& target) : target_(target), dense_(dense_mutable(target)) {}

  const std::shared_ptr<Storage>& storage() const { return dense_->storage(); }
  void finish() {
    if (dense_ != target_.impl()) target_.copy_from(Tensor(dense_));
  }

 private:
  Tensor& target_;
  std::shared_ptr<TensorImpl> dense_;
};

}  // namespace

TensorTriple batchnorm2d_fwd(const Tensor& input, const Tensor& weight, const Tensor& bias,
                             Tensor& running_mean, Tensor& running_var, float eps, float momentum,
                             bool training) {
  const BatchNormSizes sizes =
      check_batchnorm2d_fwd(check_kernel_type, training, input, weight, bias, running_mean, running_var);
  const TensorProperties& input_props = input.properties();
  const long device = input_props.device_id();
  const dtype_t dtype = input_props.dtype();
  const u32 n = launch_count_of(input_props.shape().numel());
  const TensorProperties channel_props = input_props.dense(Shape({sizes.channels}));
  const Impl x = dense_impl(input);
  const Impl w = dense_impl(weight);
  const Impl b = dense_impl(bias);
  const std::shared_ptr<TensorImpl> output = detail::make_empty_tensor(input_props.dense());

  if (!training) {
    const Impl mean = dense_impl(running_mean);
    const Impl var = dense_impl(running_var);
    launch(device, normalise_launch(device, dtype, sizes, n, eps, false),
           {shader_read(x->storage()), shader_read(w->storage()), shader_read(b->storage()),
            shader_read(mean->storage()), shader_read(var->storage()), shader_write(output->storage())});
    return {Tensor(output), Tensor::zeros(channel_props), Tensor::zeros(channel_props)};
  }

  const Pieces pieces = plan_pieces(device, sizes, dtype);
  const std::shared_ptr<TensorImpl> partial =
      detail::make_empty_tensor(input_props.dense(Shape({pieces.partial_size(sizes)})));
  const std::shared_ptr<TensorImpl> batch_mean = detail::make_empty_tensor(channel_props);
  const std::shared_ptr<TensorImpl> batch_var = detail::make_empty_tensor(channel_props);
  RunningStatistic run_mean(running_mean);
  RunningStatistic run_var(running_var);

  VkShaderConstants merge(VkShaderConstantsDesc{{4, 4, 4, 4, 4, 4, 4, 4}});
  merge.set(0, static_cast<u32>(sizes.channels));
  merge.set(1, static_cast<u32>(sizes.plane));
  merge.set(2, static_cast<u32>(sizes.per_channel()));
  merge.set(3, pieces.chunk);
  merge.set(4, pieces.count);
  // One value per channel has no unbiased variance, so the running one stays.
  merge.set(5, sizes.per_channel() > 1 ? kUpdateVar : u32{0});
  // Formed in float for both element types, as on the CPU.
  merge.set(6, 1.0F - momentum);
  merge.set(7, momentum);

  std::vector<VkDispatch> dispatches;
  if (pieces.count > 0) {
    dispatches.push_back({piece_launch("BNSTATS_SPV", BNSTATS_SPV, dtype, sizes, pieces),
                          {shader_read(x->storage()), shader_write(partial->storage())}});
  }
  dispatches.push_back({elementwise_launch(device, "BNSTATSMERGE_SPV", BNSTATSMERGE_SPV, dtype,
                                           std::move(merge), static_cast<u32>(sizes.channels)),
                        {shader_read(x->storage()), shader_read(partial->storage()),
                         shader_write(batch_mean->storage()), shader_write(batch_var->storage()),
                         shader_readwrite(run_mean.storage()), shader_readwrite(run_var.storage())}});
  dispatches.push_back({normalise_launch(device, dtype, sizes, n, eps, true),
                        {shader_read(x->storage()), shader_read(w->storage()), shader_read(b->storage()),
                         shader_read(batch_mean->storage()), shader_read(batch_var->storage()),
                         shader_write(output->storage())}});
  launch_all(device, dispatches);
  run_mean.finish();
  run_var.finish();
  return {Tensor(output), Tensor(batch_mean), Tensor(batch_var)};
}

TensorPair batchnorm2d_bwd(Tensor& in_grad, const Tensor& out_grad, const Tensor& input, const Tensor& weight,
                           const Tensor& batch_mean, const Tensor& batch_spread, float eps) {
  const BatchNormSizes sizes =
      check_batchnorm2d_bwd(check_kernel_type, in_grad, out_grad, input, weight, batch_mean, batch_spread);
  // The gradient is written in place from element 0 of its storage.
  QUORL_CHECK(!in_grad.defined() || in_grad.properties().is_dense(),
              "batchnorm2d in_grad must be contiguous, got ", in_grad.properties());
  const TensorProperties& input_props = input.properties();
  const long device = input_props.device_id();
  const dtype_t dtype = input_props.dtype();
  const u32 n = launch_count_of(input_props.shape().numel());
  const TensorProperties channel_props = input_props.dense(Shape({sizes.channels}));
  const Impl x = dense_impl(input);
  const Impl dy = dense_impl(out_grad);
  const Impl mean = dense_impl(batch_mean);
  const Impl var = dense_impl(batch_spread);

  const Pieces pieces = plan_pieces(device, sizes, dtype);
  const std::shared_ptr<TensorImpl> partial =
      detail::make_empty_tensor(input_props.dense(Shape({pieces.partial_size(sizes)})));
  const std::shared_ptr<TensorImpl> grad_weight = detail::make_empty_tensor(channel_props);
  const std::shared_ptr<TensorImpl> grad_bias = detail::make_empty_tensor(channel_props);
  const std::shared_ptr<TensorImpl> inv_std = detail::make_empty_tensor(channel_props);

  VkShaderConstants merge(VkShaderConstantsDesc{{4, 4, 4, 4, 4}});
  merge.set(0, static_cast<u32>(sizes.channels));
  merge.set(1, static_cast<u32>(sizes.plane));
  merge.set(2, static_cast<u32>(sizes.per_channel()));
  merge.set(3, pieces.count);
  merge.set(4, eps);
  std::vector<VkDispatch> dispatches;
  if (pieces.count > 0) {
    dispatches.push_back({piece_launch("BNBWDSUM_SPV", BNBWDSUM_SPV, dtype, sizes, pieces),
                          {shader_read(x->storage()), shader_read(dy->storage()),
                           shader_read(mean->storage()), shader_write(partial->storage())}});
  }
  dispatches.push_back(
      {elementwise_launch(device, "BNBWDMERGE_SPV", BNBWDMERGE_SPV, dtype, std::move(merge),
                          static_cast<u32>(sizes.channels)),
       {shader_read(x->storage()), shader_read(dy->storage()), shader_read(mean->storage()),
        shader_read(partial->storage()), shader_read(var->storage()), shader_write(grad_weight->storage()),
        shader_write(grad_bias->storage()), shader_write(inv_std->storage())}});

  if (in_grad.defined()) {
    const Impl w = dense_impl(weight);
    VkShaderConstants push = make_uniform_shader_consts<4, u32>();
    push.set(0, n);
    push.set(1, static_cast<u32>(sizes.channels));
    push.set(2, static_cast<u32>(sizes.plane));
    push.set(3, static_cast<u32>(sizes.per_channel()));
    dispatches.push_back({elementwise_launch(device, "BNBWD_SPV", BNBWD_SPV, dtype, std::move(push), n),
                          {shader_read(x->storage()), shader_read(dy->storage()),
                           shader_read(mean->storage()), shader_read(inv_std->storage()),
                           shader_read(grad_bias->storage()), shader_read(grad_weight->storage()),
                           shader_read(w->storage()), shader_write(impl_of(in_grad).storage())}});
  }
  launch_all(device, dispatches);
  return {Tensor(grad_weight), Tensor(grad_bias)};
}

}  // namespace quorl::gpu::vulkan
