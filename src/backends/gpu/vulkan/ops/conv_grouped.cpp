#include "backends/gpu/vulkan/ops/conv_grouped.h"

#include <algorithm>
#include <vector>

#include "backends/common/conv_checks.h"
#include "backends/gpu/vulkan/ops/conv.h"
#include "backends/gpu/vulkan/ops/winograd.h"
#include "backends/gpu/vulkan/shaders/conv2d_direct_bwd_input.h"
#include "backends/gpu/vulkan/shaders/conv2d_direct_bwd_weight.h"
#include "backends/gpu/vulkan/shaders/conv2d_direct_fwd.h"
#include "backends/gpu/vulkan/tensorimpl.h"
#include "backends/gpu/vulkan/vulkan_helpers.h"
#include "quorl/exception.h"
#include "quorl/math_utils.h"

// The grouped convolution by direct shaders, one invocation per element of the result, the whole batch at
// once. The driver silently ends a shader's loops after 65,535 iterations per invocation, so the outer loop
// of every sum is cut into slices that stay below that: the forward and the input gradient run one launch per
// slice, each adding onto the last, and the weight gradient sums slices of the batch's output rows side by
// side and adds their total. A forward that Winograd's transforms serve goes to them instead.
namespace quorl::gpu::vulkan {
namespace {

// The least group count per axis that every Vulkan device accepts.
constexpr long kGroupsPerAxis = 65535;
// The workgroup of the forward and the input gradient: columns by rows of their result.
constexpr u32 kTileWidth = 16;
constexpr u32 kTileHeight = 8;
// Work items that keep the device's threads busy in the weight gradient.
constexpr long kWeightGradItems = 1L << 14;

// The members that all three shaders share after `n`.
std::vector<long> geometry(const Conv2dShapes& s, long in_channels, const Size2d& kernel,
                           const Size2d& stride, const Size2d& padding, const Size2d& dilation) {
  return {in_channels,
          s.input_height,
          s.input_width,
          s.out_channels,
          s.output_height,
          s.output_width,
          s.in_channels_per_group,
          s.out_channels_per_group,
          kernel[0],
          kernel[1],
          padding[0],
          padding[1],
          stride[0],
          stride[1],
          dilation[0],
          dilation[1]};
}

// {n, members..., extra...}, each narrowed to the shader's u32 ("Cast failed: out of range!").
VkShaderConstants push_of(long n, const std::vector<long>& members, std::initializer_list<long> extra) {
  std::vector<long> values{n};
  values.insert(values.end(), members.begin(), members.end());
  values.insert(values.end(), extra.begin(), extra.end());
  VkShaderConstants block(VkShaderConstantsDesc{std::vector<std::uint64_t>(values.size(), sizeof(u32))});
  for (std::size_t i = 0; i < values.size(); ++i) block.set(i, safe_downcast<u32>(values[i]));
  return block;
}

// Work items that each invocation of a grid over `n` runs.
long passes_of(const ElementwiseGrid& grid, long n) {
  const long width = long{grid.local} * grid.groups;
  return (n + width - 1) / width;
}

// The length of a slice of an outer loop whose steps run `step_cost` iterations each.
long slice_length(long count, long step_cost) {
  const long length = kLoopBudget / step_cost;
  QUORL_CHECK(length >= 1, "Convolution of ", step_cost,
              " loop iterations per element exceeds the device's loop limit");
  return std::min(count, length);
}

// The iterations that the driver counts for one step of the outer loop over a kernel window: each loop's
// steps and its exit, the column loop entered for every row (18 measured for 3×3), and a margin.
long window_cost(const Size2d& kernel) { return (kernel[0] + 1) * (kernel[1] + 2); }

// The forward and the input gradient run on a grid of columns, rows and planes of their result, the planes
// in launches of at most kGroupsPerAxis; one launch per slice of the outer loop of `count` channels, after
// which come the members {slice begin, slice end, `last`, first plane}.
void plane_launches(long device, const char* name, ShaderAccessor spirv, dtype_t dtype, long planes,
                    long height, long width, long count, const Size2d& kernel,
                    const std::vector<long>& members, long last, const std::vector<VkOperand>& operands) {
  const long length = slice_length(count, window_cost(kernel));
  const u32 groups_x = safe_downcast<u32>((width + kTileWidth - 1) / kTileWidth);
  const u32 groups_y = safe_downcast<u32>((height + kTileHeight - 1) / kTileHeight);
  for (long begin = 0; begin < count; begin += length) {
    for (long first = 0; first < planes; first += kGroupsPerAxis) {
      const u32 groups_z = safe_downcast<u32>(std::min(kGroupsPerAxis, planes - first));
      launch(device,
             {name,
              spirv,
              dtype,
              push_of(planes, members, {begin, std::min(count, begin + length), last, first}),
              VkShaderConstants(kTileWidth, kTileHeight),
              {kTileWidth, kTileHeight, 1},
              {groups_x, groups_y, groups_z}},
             operands);
    }
  }
}

void weight_gradient(long device, const Tensor& x, const Tensor& grad_output, Tensor& weight_grad,
                     const std::vector<long>& members, const Conv2dShapes& s) {
  const long weights = weight_grad.shape().numel();
  const long rows = s.batch_size * s.output_height;
  const long row_cost = s.output_width + 3;
  // Enough slices to spread the work, each within the loop budget.
  const long wanted = (kWeightGradItems + weights - 1) / weights;
  long slice_rows = std::max(1L, (rows + wanted - 1) / wanted);
  slice_rows = slice_length(slice_rows, row_cost);
  const long slices = (rows + slice_rows - 1) / slice_rows;
  const long n = slices * weights;
  const ElementwiseGrid grid = elementwise_grid(device, launch_count_of(n));
  const long passes = passes_of(grid, n);
  QUORL_CHECK(passes * slice_rows * row_cost <= kLoopBudget, "Convolution of ",
              passes * slice_rows * row_cost, " loop iterations per element exceeds the device's loop limit");
  const bool accumulate = slices == 1;
  const Tensor partial =
      accumulate
          ? weight_grad
          : Tensor(detail::make_empty_tensor(weight_grad.properties().dense(Shape({slices, weights}))));
  launch(device,
         elementwise_launch("CONV2D_DIRECT_BWD_WEIGHT_SPV", CONV2D_DIRECT_BWD_WEIGHT_SPV, x.dtype(),
                            push_of(n, members, {weights, rows, slice_rows, accumulate ? 1 : 0}), grid),
         {shader_read(impl_of(x).storage()), shader_read(impl_of(grad_output).storage()),
          shader_readwrite(impl_of(partial).storage())});
  if (!accumulate) weight_grad += partial.sum(0).reshape(weight_grad.shape());
}

}  // namespace

Tensor conv2d_grouped_fwd(const Tensor& input, const Tensor& weight, const Tensor& bias, const Size2d& kernel,
                          const Size2d& stride, const Size2d& padding, const Size2d& dilation, long groups) {
  const Conv2dShapes s = get_conv2d_shapes(input, weight, kernel, stride, padding, dilation, groups);
  check_conv_operands(input, weight, bias, s.out_channels);
  const Shape output_shape(s.output_shape);
  // The transforms do less work than the direct sums wherever they apply.
  if (winograd_serves(kernel, stride, padding, dilation, input.dtype(), groups, s.in_channels_per_group)) {
    return winograd_conv2d(input, weight, bias, s);
  }
  check_conv_tensors(input, {&weight, &bias}, {input.shape().numel(), output_shape.numel()});
  const Tensor x = dense_operand(input);
  const Tensor w = dense_operand(weight);
  const Tensor b = bias.defined() ? dense_operand(bias) : Tensor();
  const long device = x.properties().device_id();
  Tensor output(detail::make_empty_tensor(x.properties().dense(output_shape)));
  // Without a bias the weight stands in for the binding; the shader does not read it.
  const Tensor& bias_operand = b.defined() ? b : w;
  plane_launches(device, "CONV2D_DIRECT_FWD_SPV", CONV2D_DIRECT_FWD_SPV, x.dtype(),
                 s.batch_size * s.out_channels, s.output_height, s.output_width, s.in_channels_per_group,
                 kernel, geometry(s, input.shape().dim(-3), kernel, stride, padding, dilation),
                 b.defined() ? 1 : 0,
                 {shader_read(impl_of(x).storage()), shader_read(impl_of(w).storage()),
                  shader_read(impl_of(bias_operand).storage()), shader_readwrite(impl_of(output).storage())});
  return output;
}

void conv2d_grouped_bwd(const Tensor& grad_output, const Tensor& input, const Tensor& weight,
                        Tensor& input_grad, Tensor& weight_grad, Tensor& bias_grad, const Size2d& kernel,
                        const Size2d& stride, const Size2d& padding, const Size2d& dilation, long groups) {
  const Conv2dShapes s = get_conv2d_shapes(input, weight, kernel, stride, padding, dilation, groups);
  check_conv_gradients({grad_output, input_grad, weight_grad, bias_grad}, input, weight, s.output_shape,
                       s.out_channels);
  check_conv_tensors(input, {&grad_output, &weight, &input_grad, &weight_grad, &bias_grad},
                     {input.shape().numel(), grad_output.shape().numel()});
  const Tensor go = dense_operand(grad_output);
  const Tensor x = dense_operand(input);
  const Tensor w = dense_operand(weight);
  const long device = x.properties().device_id();
  const std::vector<long> members = geometry(s, input.shape().dim(-3), kernel, stride, padding, dilation);
  if (input_grad.defined()) {
    const long channels = input.shape().dim(-3);
    plane_launches(device, "CONV2D_DIRECT_BWD_INPUT_SPV", CONV2D_DIRECT_BWD_INPUT_SPV, x.dtype(),
                   s.batch_size * channels, s.input_height, s.input_width, s.out_channels_per_group, kernel,
                   members, groups,
                   {shader_read(impl_of(w).storage()), shader_read(impl_of(go).storage()),
                    shader_readwrite(impl_of(input_grad).storage())});
  }
  weight_gradient(device, x, go, weight_grad, members, s);
  if (bias_grad.defined()) add_bias_grad(go, bias_grad);
}

}  // namespace quorl::gpu::vulkan
