#pragma once

#include "backends/operation_list.h"

// The operations that only the GPU has, or for which the CPU registers other grad modes.
// clang-format off
#define QUORL_VULKAN_OPERATIONS(X) \
  X(conv2d_fwd) \
  X(conv2d_bwd) \
  X(gpu_sync) \
  X(gpu_enable_validation) \
  X(gpu_available) \
  X(gpu_device_count) \
  X(gpu_device_name) \
  X(gpu_device_memory_stats) \
  X(gpu_release_empty_segments)
// clang-format on

/// The GPU's implementations of the operations in quorl/operations.h, defined by family in ops/.
namespace quorl::gpu::vulkan {

QUORL_COMMON_OPERATIONS(QUORL_DECLARE_KERNEL)
QUORL_VULKAN_OPERATIONS(QUORL_DECLARE_KERNEL)
Kernel<quorl::conv2d_fwd> conv2d_fwd_winograd;

}  // namespace quorl::gpu::vulkan
