/*
 * Records a copy between a dense and a strided side as one compute launch. Both kernels pack their
 * count, offsets and layout into one push block, wrap it in a launch and bind source before
 * destination. They differ only in the shader and in the side the layout describes.
 */
#include "backends/gpu/vulkan/tensor/slice_kernels.h"

#include <algorithm>

#include "backends/gpu/vulkan/shaders/gather.h"
#include "backends/gpu/vulkan/shaders/scatter.h"

namespace quorl::gpu::vulkan {
namespace {

// The copy kernels run narrower groups than the element-wise ones.
constexpr u32 kCopyWidth = 256;

VkLaunch copy_launch(const char* name, ShaderAccessor spirv, long device, long n, dtype_t dtype,
                     VkShaderConstants push) {
  // Only the grid's width is used, so one element is enough to ask for.
  const u32 local = std::min(elementwise_grid(device, 1).local, kCopyWidth);
  const vk::PhysicalDeviceLimits& limits = VkManager::instance().device(device)->limits();
  // Rounding up keeps a partly filled last group: 1000 elements at width 256 give 1255 / 256 = 4
  // groups.
  const u32 groups =
      std::min<u32>((launch_count_of(n) + local - 1) / local, limits.maxComputeWorkGroupCount[0]);
  return {name, spirv, dtype, std::move(push), VkShaderConstants(local), {local, 1, 1}, {groups, 1, 1}};
}

// All four slots are written whatever the rank: dimension 2 has its size in word 6 and its stride
// in word 10.
VkShaderConstants layout_block(long n, u32 first_offset, u32 second_offset, const StridedLayout& layout) {
  VkShaderConstants push(VkShaderConstantsDesc{{4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}});
  push.set(0, launch_count_of(n));
  push.set(1, first_offset);
  push.set(2, second_offset);
  push.set(3, layout.rank);
  for (std::size_t i = 0; i < 4; ++i) {
    push.set(4 + i, layout.dims[i]);
    push.set(8 + i, layout.strides[i]);
  }
  return push;
}

}  // namespace

void gather_kernel(long device, long n, dtype_t dtype, const VkOperand& src, const VkOperand& dst,
                   u32 offset_in, u32 offset_out, const StridedLayout& layout) {
  launch(
      device,
      copy_launch("GATHER_SPV", GATHER_SPV, device, n, dtype, layout_block(n, offset_in, offset_out, layout)),
      {src, dst});
}

void scatter_kernel(long device, long n, dtype_t dtype, const VkOperand& src, const VkOperand& dst,
                    u32 offset_src, u32 offset_dst, const StridedLayout& layout) {
  launch(device,
         copy_launch("SCATTER_SPV", SCATTER_SPV, device, n, dtype,
                     layout_block(n, offset_src, offset_dst, layout)),
         {src, dst});
}

}  // namespace quorl::gpu::vulkan
