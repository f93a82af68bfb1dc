#include "backends/gpu/vulkan/ops/winograd.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "backends/common/conv_checks.h"
#include "backends/gpu/vulkan/ops/conv.h"
#include "backends/gpu/vulkan/shaders/winograd_input.h"
#include "backends/gpu/vulkan/shaders/winograd_output.h"
#include "backends/gpu/vulkan/shaders/winograd_product.h"
#include "backends/gpu/vulkan/shaders/winograd_weight.h"
#include "backends/gpu/vulkan/tensorimpl.h"
#include "backends/gpu/vulkan/vulkan_helpers.h"
#include "quorl/exception.h"
#include "quorl/math_utils.h"

// F(2×2, 3×3) on the device: the filters are transformed once, then a chunk of images at a time goes through
// the input transform, all 16 · groups products in one dispatch, and the output transform, which adds the
// bias. V and M are made once per call, sized for one chunk.
namespace quorl::gpu::vulkan {
namespace {

constexpr long kPositions = 16;
// The driver silently ends a shader's loops after 65,535 iterations; the products loop over input channels.
constexpr long kMaxProductChannels = 60000;
// Below this many input channels per group the direct grouped convolution is faster (measured: twice as
// fast with one channel, even with two, three times slower with four).
constexpr long kMinGroupChannels = 3;
// Output channels and tiles that one invocation of the products computes.
constexpr long kProductBlock = 8;
constexpr long kProductTiles = 4;
// The products' workgroup width is a multiple of this.
constexpr long kLanes = 32;
// The least group count per axis that every Vulkan device accepts.
constexpr long kGroupsPerAxis = 65535;
// V and M of a chunk stay within this size each, so that large batches do not hold large temporaries.
constexpr long kChunkBytes = 32L << 20;

VkShaderConstants u32_constants(const std::vector<long>& values) {
  VkShaderConstants block(VkShaderConstantsDesc{std::vector<std::uint64_t>(values.size(), sizeof(u32))});
  std::size_t member = 0;
  for (long value : values) block.set(member++, safe_downcast<u32>(value));
  return block;
}

struct WinogradSizes {
  long in_per_group;
  long out_per_group;
  long groups;
  long height;
  long width;
  long tiles_w;
  long image_tiles;
  long in_item;   // elements of one input image, surplus channels included
  long out_item;  // elements of one output image
  long images;
  long chunk;  // images per pass
};

// One launch of a transform: grid-stride over `n` work items, the members after `n` as given.
void transform(long device, const char* name, ShaderAccessor spirv, dtype_t dtype, long n,
               std::initializer_list<long> members, const std::vector<VkOperand>& operands) {
  std::vector<long> values{n};
  values.insert(values.end(), members.begin(), members.end());
  const ElementwiseGrid grid = elementwise_grid(device, launch_count_of(n));
  launch(device, elementwise_launch(name, spirv, dtype, u32_constants(values), grid), operands);
}

// M[k][g] = U[g][k] · V[k][g] for every position k and group g of a chunk of `tiles` tiles.
void products(long device, dtype_t dtype, const WinogradSizes& z, long tiles, const Tensor& u,
              const Tensor& v, const Tensor& m) {
  const long count = kPositions * z.groups;
  // A workgroup no wider than the tiles need, so that few invocations repeat the last tile.
  const long needed = (tiles + kProductTiles - 1) / kProductTiles;
  const u32 local = std::min(elementwise_grid(device, launch_count_of(tiles)).local,
                             safe_downcast<u32>((needed + kLanes - 1) / kLanes * kLanes));
  const long per_group = long{local} * kProductTiles;
  const u32 groups_x = safe_downcast<u32>((tiles + per_group - 1) / per_group);
  const u32 groups_y = safe_downcast<u32>((z.out_per_group + kProductBlock - 1) / kProductBlock);
  for (long first = 0; first < count; first += kGroupsPerAxis) {
    const u32 groups_z = safe_downcast<u32>(std::min(kGroupsPerAxis, count - first));
    launch(device,
           {"WINOGRAD_PRODUCT_SPV",
            WINOGRAD_PRODUCT_SPV,
            dtype,
            u32_constants({z.out_per_group, z.in_per_group, tiles, z.groups, first}),
            VkShaderConstants(local),
            {local, 1, 1},
            {groups_x, groups_y, groups_z}},
           {shader_read(impl_of(u).storage()), shader_read(impl_of(v).storage()),
            shader_write(impl_of(m).storage())});
  }
}

Tensor winograd(const Tensor& input, const Tensor& weight, const Tensor& bias, const Conv2dShapes& s,
                const WinogradSizes& z) {
  const Tensor x = dense_operand(input);
  const Tensor w = dense_operand(weight);
  const Tensor b = bias.defined() ? dense_operand(bias) : Tensor();
  const long device = x.properties().device_id();
  const dtype_t dtype = x.dtype();
  const long in_channels = z.groups * z.in_per_group;
  const long chunk_tiles = z.chunk * z.image_tiles;
  auto temporary = [&](long elements) {
    return Tensor(detail::make_empty_tensor(x.properties().dense(Shape({elements}))));
  };
  Tensor output(detail::make_empty_tensor(x.properties().dense(Shape(s.output_shape))));
  const Tensor u = temporary(kPositions * s.out_channels * z.in_per_group);
  const Tensor v = temporary(kPositions * in_channels * chunk_tiles);
  const Tensor m = temporary(kPositions * s.out_channels * chunk_tiles);

  transform(device, "WINOGRAD_WEIGHT_SPV", WINOGRAD_WEIGHT_SPV, dtype, s.out_channels * z.in_per_group,
            {z.out_per_group, z.in_per_group},
            {shader_read(impl_of(w).storage()), shader_write(impl_of(u).storage())});
  // Without a bias the weight stands in for the binding; the shader does not read it.
  const Tensor& bias_operand = b.defined() ? b : w;
  for (long first = 0; first < z.images; first += z.chunk) {
    const long tiles = std::min(z.chunk, z.images - first) * z.image_tiles;
    transform(device, "WINOGRAD_INPUT_SPV", WINOGRAD_INPUT_SPV, dtype, in_channels * tiles,
              {tiles, z.image_tiles, z.tiles_w, z.height, z.width, 1, 1, first * z.in_item, z.in_item},
              {shader_read(impl_of(x).storage()), shader_write(impl_of(v).storage())});
    products(device, dtype, z, tiles, u, v, m);
    transform(device, "WINOGRAD_OUTPUT_SPV", WINOGRAD_OUTPUT_SPV, dtype, s.out_channels * tiles,
              {tiles, z.image_tiles, z.tiles_w, s.output_height, s.output_width, first * z.out_item,
               z.out_item, b.defined() ? 1 : 0},
              {shader_read(impl_of(m).storage()), shader_read(impl_of(bias_operand).storage()),
               shader_write(impl_of(output).storage())});
  }
  return output;
}

}  // namespace

bool winograd_serves(const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                     const Size2d& dilation, dtype_t dtype, long groups, long in_channels_per_group) {
  const bool covered =
      kernel == Size2d(3) && stride == Size2d(1) && padding == Size2d(1) && dilation == Size2d(1);
  const bool floating = dtype == dtype_t::Float32 || dtype == dtype_t::Float64;
  // The products loop over the input channels of a group, which the driver would cut short. With one or two
  // channels per group the direct grouped shader does less work than the transforms.
  const bool direct_is_faster = groups > 1 && in_channels_per_group < kMinGroupChannels;
  return covered && floating && !direct_is_faster && in_channels_per_group <= kMaxProductChannels;
}

Tensor winograd_conv2d(const Tensor& input, const Tensor& weight, const Tensor& bias, const Conv2dShapes& s) {
  const long tiles_h = (s.output_height + 1) / 2;
  const long tiles_w = (s.output_width + 1) / 2;
  WinogradSizes z{};
  z.in_per_group = s.in_channels_per_group;
  z.out_per_group = s.out_channels_per_group;
  z.groups = s.groups;
  z.height = s.input_height;
  z.width = s.input_width;
  z.tiles_w = tiles_w;
  z.image_tiles = tiles_h * tiles_w;
  z.in_item = input.shape().numel() / s.batch_size;
  z.out_item = s.out_channels * s.output_height * s.output_width;
  z.images = s.batch_size;
  const long element_bytes = input.dtype() == dtype_t::Float64 ? 8 : 4;
  const long per_image = kPositions * std::max(z.groups * z.in_per_group, s.out_channels) * z.image_tiles;
  const long fitting = kChunkBytes / (element_bytes * per_image);
  const long tile_limit = kGroupsPerAxis / z.image_tiles;
  z.chunk = std::clamp(std::min(fitting, tile_limit), 1L, z.images);
  check_conv_tensors(input, {&weight, &bias},
                     {input.shape().numel(), Shape(s.output_shape).numel(), per_image * z.chunk});
  return winograd(input, weight, bias, s, z);
}

Tensor conv2d_fwd_winograd(const Tensor& input, const Tensor& weight, const Tensor& bias,
                           const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                           const Size2d& dilation, long groups) {
  QUORL_CHECK(input.defined() && weight.defined(), "Tensor is not defined!");
  // Other configurations and element types meet the checks, and the refusals, of the general path.
  if (!winograd_serves(kernel, stride, padding, dilation, input.dtype(), 1, 1)) {
    return conv2d_fwd(input, weight, bias, kernel, stride, padding, dilation, groups);
  }
  const Conv2dShapes s = get_conv2d_shapes(input, weight, kernel, stride, padding, dilation, groups);
  check_conv_operands(input, weight, bias, s.out_channels);
  if (!winograd_serves(kernel, stride, padding, dilation, input.dtype(), groups, s.in_channels_per_group)) {
    return conv2d_fwd(input, weight, bias, kernel, stride, padding, dilation, groups);
  }
  return winograd_conv2d(input, weight, bias, s);
}

}  // namespace quorl::gpu::vulkan
