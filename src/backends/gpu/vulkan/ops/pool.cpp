#include "backends/gpu/vulkan/ops/pool.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "backends/common/pool_checks.h"
#include "backends/gpu/vulkan/shaders/avgpoolbwd.h"
#include "backends/gpu/vulkan/shaders/avgpoolfwd.h"
#include "backends/gpu/vulkan/shaders/maxpoolbwd.h"
#include "backends/gpu/vulkan/shaders/maxpoolfwd.h"
#include "backends/gpu/vulkan/tensorimpl.h"
#include "backends/gpu/vulkan/vulkan_helpers.h"
#include "quorl/exception.h"
#include "quorl/math_utils.h"
#include "quorl/output_size.h"

// Pooling on the GPU over dense planes, after the checks that the CPU runs: one launch per call, or a few
// when a window is too long for the driver's loop limit. The backward operations gather per input cell, so
// they need no atomics and sum in a fixed order.
namespace quorl::gpu::vulkan {
namespace {

// The shaders' own type tests: the forward kernels are Float32 and Float64 only.
void check_kernel_type(PoolKernel kernel, const Tensor& tensor) {
  static constexpr ShaderAccessor kShaders[] = {AVGPOOLFWD_SPV, AVGPOOLBWD_SPV, MAXPOOLFWD_SPV,
                                                MAXPOOLBWD_SPV};
  check_shader_type(kShaders[static_cast<int>(kernel)], tensor);
}

constexpr long kHeight = 0;
constexpr long kWidth = 1;
// The max-pooling gradient runs planes on the second and third axes, so its rows are short.
constexpr u32 kMaxGradWidth = 256;
constexpr std::size_t kAvgPoolMembers = 12;
constexpr std::size_t kMaxPoolMembers = 14;
// After the pooling members: the rows of this pass, and whether it continues and finishes the results.
constexpr std::size_t kPassMembers = 4;

struct Window {
  const Size2d& kernel;
  const Size2d& stride;
  const Size2d& padding;
  const Size2d& dilation;
};

// The dimensions of an input shape that the shaders count planes with.
struct Planes {
  long batches;
  long channels;
};

Planes planes_of(const Shape& shape) {
  if (shape.rang() == 4) return {shape.dim(0), shape.dim(1)};
  return {1, shape.rang() == 3 ? shape.dim(0) : 1};
}

// The push block of the pooling shaders: {n, channels, sizes, kernel, stride, padding[, dilation]} as
// 32-bit ints, then room for the pass members. Every index that a shader forms stays below a padded extent
// plus one window, step or dilation, which must fit an int too.
VkShaderConstants pool_consts(long n, long channels, const PoolGeometry& g, const Window& w,
                              std::size_t members) {
  const long extents[2] = {g.height, g.width};
  for (long axis : {kHeight, kWidth}) {
    const long dilation = safe_downcast<int>(w.dilation[axis]);
    const long span = (safe_downcast<int>(w.kernel[axis]) - 1) * dilation + 1;
    const long reach = std::max({span, dilation, long{safe_downcast<int>(w.stride[axis])}});
    QUORL_CHECK(std::in_range<int>(extents[axis] + 2 * long{safe_downcast<int>(w.padding[axis])} + reach),
                "Cast failed: out of range!");
  }
  const long values[kMaxPoolMembers] = {n,
                                        channels,
                                        g.height,
                                        g.width,
                                        g.out_height,
                                        g.out_width,
                                        w.kernel[kHeight],
                                        w.kernel[kWidth],
                                        w.stride[kHeight],
                                        w.stride[kWidth],
                                        w.padding[kHeight],
                                        w.padding[kWidth],
                                        w.dilation[kHeight],
                                        w.dilation[kWidth]};
  VkShaderConstants push(
      VkShaderConstantsDesc{std::vector<std::uint64_t>(members + kPassMembers, sizeof(int))});
  for (std::size_t i = 0; i < members; ++i) push.set(i, safe_downcast<int>(values[i]));
  return push;
}

LoopPasses plan_passes(const char* name, long items, long rows, long columns) {
  return plan_loop_passes(
      items, rows, columns,
      [&] {
        return args_to_string(name, ": a window row of ", columns,
                              " cells is too long for one launch on the device");
      },
      [&] {
        return args_to_string(name, ": a window of ", rows, " x ", columns, " cells needs too many launches");
      });
}

// Records the passes of `work` as one operation. Every pass after the first continues from what the
// earlier ones stored, so the outputs are read as well as written then.
void run_passes(long device, VkLaunch work, std::size_t members, const LoopPasses& passes,
                const std::vector<std::shared_ptr<Storage>>& inputs,
                const std::vector<std::shared_ptr<Storage>>& outputs) {
  std::vector<VkDispatch> dispatches;
  dispatches.reserve(passes.count);
  for (long k = 0; k < passes.count; ++k) {
    work.push.set(members, safe_downcast<int>(k * passes.rows_per_pass));
    work.push.set(members + 1, safe_downcast<int>((k + 1) * passes.rows_per_pass));
    work.push.set(members + 2, k > 0 ? 1 : 0);
    work.push.set(members + 3, k + 1 == passes.count ? 1 : 0);
    std::vector<VkOperand> operands;
    operands.reserve(inputs.size() + outputs.size());
    for (const std::shared_ptr<Storage>& input : inputs) operands.push_back(shader_read(input));
    for (const std::shared_ptr<Storage>& output : outputs) {
      operands.push_back(passes.count == 1 ? shader_write(output) : shader_readwrite(output));
    }
    dispatches.push_back({work, std::move(operands)});
  }
  launch_all(device, dispatches);
}

// The launches of an element-wise pooling shader over `n` items, each a loop nest of `rows` x `columns`.
void run_elementwise(long device, const char* name, ShaderAccessor spirv, dtype_t dtype,
                     VkShaderConstants push, std::size_t members, long n, long rows, long columns,
                     const std::vector<std::shared_ptr<Storage>>& inputs,
                     const std::vector<std::shared_ptr<Storage>>& outputs) {
  const ElementwiseGrid grid = elementwise_grid(device, n);
  const LoopPasses passes = plan_passes(name, ceil_div(n, long{grid.local} * grid.groups), rows, columns);
  run_passes(device, elementwise_launch(name, spirv, dtype, std::move(push), grid), members, passes, inputs,
             outputs);
}

// The dilated lattice points of a window that can lie inside an axis of `size`.
long lattice_points(long size, long kernel, long dilation) {
  return std::min(kernel, ceil_div(size, dilation));
}

// The outputs along an axis whose windows, `span` cells wide, can cover one cell.
long covering_outputs(long outputs, long span, long stride) { return std::min(outputs, span / stride + 1); }

}  // namespace

Tensor avg_pool2d_fwd(const Tensor& input, const Size2d& kernel, const Size2d& stride,
                      const Size2d& padding) {
  const PoolGeometry g = check_avg_pool2d_fwd(check_kernel_type, input, kernel, stride, padding);
  const Size2d one = 1;
  const std::shared_ptr<const TensorImpl> x = dense_impl(input);
  const TensorProperties& props = x->properties();
  launch_count_of(props.shape().numel());
  const long n = launch_count_of(g.output.numel());
  VkShaderConstants push =
      pool_consts(n, planes_of(props.shape()).channels, g, {kernel, stride, padding, one}, kAvgPoolMembers);
  std::shared_ptr<TensorImpl> output = detail::make_empty_tensor(props.dense(g.output));
  run_elementwise(props.device_id(), "AVGPOOLFWD_SPV", AVGPOOLFWD_SPV, props.dtype(), std::move(push),
                  kAvgPoolMembers, n, std::min(kernel[kHeight], g.height), std::min(kernel[kWidth], g.width),
                  {x->storage()}, {output->storage()});
  return Tensor(std::move(output));
}

Tensor avg_pool2d_bwd(const Tensor& grad, const Shape& input_shape, const Size2d& kernel,
                      const Size2d& stride, const Size2d& padding) {
  const PoolGeometry g = check_avg_pool2d_bwd(check_kernel_type, grad, input_shape, kernel, stride, padding);
  const Size2d one = 1;
  const std::shared_ptr<const TensorImpl> dy = dense_impl(grad);
  const TensorProperties& props = dy->properties();
  const long n = launch_count_of(input_shape.numel());
  VkShaderConstants push =
      pool_consts(n, planes_of(input_shape).channels, g, {kernel, stride, padding, one}, kAvgPoolMembers);
  std::shared_ptr<TensorImpl> result = detail::make_empty_tensor(props.dense(input_shape));
  run_elementwise(props.device_id(), "AVGPOOLBWD_SPV", AVGPOOLBWD_SPV, props.dtype(), std::move(push),
                  kAvgPoolMembers, n, covering_outputs(g.out_height, kernel[kHeight], stride[kHeight]),
                  covering_outputs(g.out_width, kernel[kWidth], stride[kWidth]), {dy->storage()},
                  {result->storage()});
  return Tensor(std::move(result));
}

Tensor max_pool2d_fwd(const Tensor& input, Tensor& indices, const Size2d& kernel, const Size2d& stride,
                      const Size2d& padding, const Size2d& dilation) {
  const PoolGeometry g = check_max_pool2d_fwd(check_kernel_type, input, kernel, stride, padding, dilation);
  const std::shared_ptr<const TensorImpl> x = dense_impl(input);
  const TensorProperties& props = x->properties();
  launch_count_of(props.shape().numel());
  const long n = launch_count_of(g.output.numel());
  VkShaderConstants push = pool_consts(n, planes_of(props.shape()).channels, g,
                                       {kernel, stride, padding, dilation}, kMaxPoolMembers);

  std::shared_ptr<TensorImpl> output = detail::make_empty_tensor(props.dense(g.output));
  // A kept tensor serves only when the shader can write it as it is; the caller's handle changes last.
  const bool fresh = recreate_indices(indices, input, g.output);
  const std::shared_ptr<TensorImpl> positions =
      fresh ? detail::make_empty_tensor(props.dense(g.output, dtype_t::Int32))
            : std::dynamic_pointer_cast<TensorImpl>(indices.impl());
  run_elementwise(props.device_id(), "MAXPOOLFWD_SPV", MAXPOOLFWD_SPV, props.dtype(), std::move(push),
                  kMaxPoolMembers, n, lattice_points(g.height, kernel[kHeight], dilation[kHeight]),
                  lattice_points(g.width, kernel[kWidth], dilation[kWidth]), {x->storage()},
                  {positions->storage(), output->storage()});
  if (fresh) indices = Tensor(positions);
  return Tensor(std::move(output));
}

Tensor max_pool2d_bwd(const Tensor& out_grad, const Tensor& indices, const Shape& input_shape,
                      const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                      const Size2d& dilation) {
  const PoolGeometry g = check_max_pool2d_bwd(check_kernel_type, out_grad, indices, input_shape, kernel,
                                              stride, padding, dilation);
  const std::shared_ptr<const TensorImpl> dy = dense_impl(out_grad);
  const std::shared_ptr<const TensorImpl> positions = dense_impl(indices);
  const TensorProperties& props = dy->properties();
  const long device = props.device_id();
  launch_count_of(input_shape.numel());
  const Planes planes = planes_of(input_shape);
  VkShaderConstants push =
      pool_consts(planes.batches, planes.channels, g, {kernel, stride, padding, dilation}, kMaxPoolMembers);
  std::shared_ptr<TensorImpl> result = detail::make_empty_tensor(props.dense(input_shape));

  // Cells of a plane on the first axis; batches and channels beyond the group limits loop in the shader.
  const vk::PhysicalDeviceLimits& limits = VkManager::instance().device(device)->limits();
  const long cells = g.height * g.width;
  const std::array<u32, 3> groups{
      static_cast<u32>(
          std::min<long>(ceil_div(cells, long{kMaxGradWidth}), limits.maxComputeWorkGroupCount[0])),
      static_cast<u32>(std::min<long>(planes.batches, limits.maxComputeWorkGroupCount[1])),
      static_cast<u32>(std::min<long>(planes.channels, limits.maxComputeWorkGroupCount[2]))};
  const long items = ceil_div(cells, long{kMaxGradWidth} * groups[0]) *
                     ceil_div(planes.batches, long{groups[1]}) * ceil_div(planes.channels, long{groups[2]});
  const LoopPasses passes = plan_passes(
      "MAXPOOLBWD_SPV", items,
      covering_outputs(g.out_height, (kernel[kHeight] - 1) * dilation[kHeight] + 1, stride[kHeight]),
      covering_outputs(g.out_width, (kernel[kWidth] - 1) * dilation[kWidth] + 1, stride[kWidth]));
  run_passes(device,
             {"MAXPOOLBWD_SPV",
              MAXPOOLBWD_SPV,
              props.dtype(),
              std::move(push),
              VkShaderConstants(kMaxGradWidth),
              {kMaxGradWidth, 1, 1},
              groups},
             kMaxPoolMembers, passes, {dy->storage(), positions->storage()}, {result->storage()});
  return Tensor(std::move(result));
}

}  // namespace quorl::gpu::vulkan
