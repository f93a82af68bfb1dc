#include "backends/gpu/vulkan/ops/upsample.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "backends/common/upsample_checks.h"
#include "backends/gpu/vulkan/shaders/upsamplebilinearbwd.h"
#include "backends/gpu/vulkan/shaders/upsamplebilinearfwd.h"
#include "backends/gpu/vulkan/shaders/upsamplenearestbwd.h"
#include "backends/gpu/vulkan/shaders/upsamplenearestfwd.h"
#include "backends/gpu/vulkan/tensorimpl.h"
#include "backends/gpu/vulkan/vulkan_helpers.h"
#include "quorl/exception.h"
#include "quorl/math_utils.h"

// Resizing on the GPU after the checks that the CPU runs: one element-wise launch forward, and a gather per
// input cell backward, so that no atomics are needed and every run sums in the same order.
namespace quorl::gpu::vulkan {
namespace {

constexpr std::size_t kMembers = 10;

struct Kernel {
  const char* name;
  ShaderAccessor spirv;
};

constexpr Kernel kNearest{"UPSAMPLENEARESTFWD_SPV", UPSAMPLENEARESTFWD_SPV};
constexpr Kernel kBilinear{"UPSAMPLEBILINEARFWD_SPV", UPSAMPLEBILINEARFWD_SPV};
constexpr Kernel kNearestGrad{"UPSAMPLENEARESTBWD_SPV", UPSAMPLENEARESTBWD_SPV};
constexpr Kernel kBilinearGrad{"UPSAMPLEBILINEARBWD_SPV", UPSAMPLEBILINEARBWD_SPV};

// Every mode but nearest is bilinear.
const Kernel& kernel_of(UpsampleMode mode, bool backward) {
  if (mode == UpsampleMode::nearest) return backward ? kNearestGrad : kNearest;
  return backward ? kBilinearGrad : kBilinear;
}

// The shader's own type test, made before anything is allocated.
void check_kernel_type(UpsampleMode mode, bool backward, const Tensor& tensor) {
  check_shader_type(kernel_of(mode, backward).spirv, tensor);
}

// The sizes of one resize: a plane of in_h x in_w cells to one of out_h x out_w.
struct Sizes {
  long channels;
  long in_h;
  long in_w;
  long out_h;
  long out_w;
};

// The push block {n, channels, in_h, in_w, out_h, out_w, align_corners, row_begin, row_end, accumulate}.
VkShaderConstants upsample_consts(long n, const Sizes& s, bool align_corners, long row_begin, long row_end,
                                  bool accumulate) {
  const long align = align_corners ? 1 : 0;
  const long more = accumulate ? 1 : 0;
  const long values[kMembers] = {n,       s.channels, s.in_h,    s.in_w,  s.out_h,
                                 s.out_w, align,      row_begin, row_end, more};
  VkShaderConstants push(VkShaderConstantsDesc{std::vector<std::uint64_t>(kMembers, sizeof(int))});
  for (std::size_t i = 0; i < kMembers; ++i) push.set(i, safe_downcast<int>(values[i]));
  return push;
}

// The most outputs along an axis that the backward visits for one input index: the block that nearest
// copies, or the bilinear candidates, which reach a little beyond the outputs whose taps include it.
long candidates_along(long in, long out, bool nearest) {
  if (nearest) return std::min(out, ceil_div(out, in) + 1);
  return std::min(out, 2 * ceil_div(out, std::max(in - 1, 1L)) + 6);
}

}  // namespace

Tensor upsample_fwd(const Tensor& input, long in_h, long in_w, long out_h, long out_w, UpsampleMode mode,
                    bool align_corners) {
  const Shape output_shape = check_upsample_fwd(check_kernel_type, mode, input, in_h, in_w, out_h, out_w);
  const std::shared_ptr<const TensorImpl> x = dense_impl(input);
  const TensorProperties& props = x->properties();
  const long device = props.device_id();
  launch_count_of(props.shape().numel());
  const long n = launch_count_of(output_shape.numel());
  const Sizes sizes{props.shape().dim(1), in_h, in_w, out_h, out_w};
  std::shared_ptr<TensorImpl> output = detail::make_empty_tensor(props.dense(output_shape));
  const Kernel& kernel = kernel_of(mode, false);
  const ElementwiseGrid grid = elementwise_grid(device, n);
  launch(device,
         elementwise_launch(kernel.name, kernel.spirv, props.dtype(),
                            upsample_consts(n, sizes, align_corners, 0, 0, false), grid),
         {shader_read(x->storage()), shader_write(output->storage())});
  return Tensor(std::move(output));
}

Tensor upsample_bwd(const Tensor& grad, const Shape& input_shape, long out_h, long out_w, UpsampleMode mode,
                    bool align_corners) {
  check_upsample_bwd(check_kernel_type, mode, grad, input_shape, out_h, out_w);
  const std::shared_ptr<const TensorImpl> dy = dense_impl(grad);
  const TensorProperties& props = dy->properties();
  const long device = props.device_id();
  launch_count_of(props.shape().numel());
  const long n = launch_count_of(input_shape.numel());
  const Sizes sizes{input_shape.dim(1), input_shape.dim(2), input_shape.dim(3), out_h, out_w};
  std::shared_ptr<TensorImpl> result = detail::make_empty_tensor(props.dense(input_shape));
  const bool nearest = mode == UpsampleMode::nearest;
  const Kernel& kernel = kernel_of(mode, true);

  // Each pass visits at most `pass_rows` of a cell's output rows; later passes add to what is stored.
  const ElementwiseGrid grid = elementwise_grid(device, n);
  const long per_invocation = ceil_div(n, long{grid.local} * grid.groups);
  const long columns = candidates_along(sizes.in_w, out_w, nearest);
  const long rows = candidates_along(sizes.in_h, out_h, nearest);
  const LoopPasses plan = plan_loop_passes(
      per_invocation, rows, columns,
      [&] {
        return args_to_string("Upsample gradient: rows of ", out_w, " outputs per ", sizes.in_w,
                              " inputs are too long for one launch on the device");
      },
      [&] {
        return args_to_string("Upsample gradient: ", out_h, " x ", out_w, " outputs per ", sizes.in_h, " x ",
                              sizes.in_w, " inputs need too many launches");
      });
  const long pass_rows = plan.rows_per_pass;
  const long passes = plan.count;

  std::vector<VkDispatch> dispatches;
  dispatches.reserve(passes);
  for (long pass = 0; pass < passes; ++pass) {
    const long begin = pass * pass_rows;
    dispatches.push_back(
        {elementwise_launch(kernel.name, kernel.spirv, props.dtype(),
                            upsample_consts(n, sizes, align_corners, begin, begin + pass_rows, pass > 0),
                            grid),
         {shader_read(dy->storage()),
          passes == 1 ? shader_write(result->storage()) : shader_readwrite(result->storage())}});
  }
  launch_all(device, dispatches);
  return Tensor(std::move(result));
}

}  // namespace quorl::gpu::vulkan
