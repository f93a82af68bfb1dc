#pragma once

#include <array>

#include "backends/gpu/vulkan/vulkan_helpers.h"

namespace quorl::gpu::vulkan {

/// A strided side of a copy: up to four sizes and strides, in elements.
struct StridedLayout {
  u32 rank = 0;
  std::array<u32, 4> dims{};
  std::array<u32, 4> strides{};
};

/// Records one GATHER: dense element `offset_out` + i of `dst` receives the element of `src` at row-major
/// position i of `layout` from `offset_in`.
void gather_kernel(long device, long n, dtype_t dtype, const VkOperand& src, const VkOperand& dst,
                   u32 offset_in, u32 offset_out, const StridedLayout& layout);
/// Records one SCATTER: dense element `offset_src` + i of `src` goes to row-major position i of `layout` in
/// `dst` from `offset_dst`.
void scatter_kernel(long device, long n, dtype_t dtype, const VkOperand& src, const VkOperand& dst,
                    u32 offset_src, u32 offset_dst, const StridedLayout& layout);

}  // namespace quorl::gpu::vulkan
