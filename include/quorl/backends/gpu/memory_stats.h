#pragma once

#include <cstdint>

namespace quorl::gpu::vulkan {

/// How much memory a GPU's segment allocator holds, and how much of that tensors use.
struct VkSegAllocStats {
  std::uint64_t segment_count = 0;
  std::uint64_t committed_bytes = 0;
  std::uint64_t used_bytes = 0;
  std::uint64_t free_bytes = 0;
  std::uint64_t largest_free_bytes = 0;
  std::uint64_t alignment = 0;
};

}  // namespace quorl::gpu::vulkan
