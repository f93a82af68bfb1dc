#pragma once

#include "backends/common/operation_list.h"

// The GPU service operations of the dispatcher, which run under the GPU lock as the other operations do.
#define QUORL_VULKAN_SERVICES(X) \
  X(gpu_sync)                    \
  X(gpu_enable_validation)       \
  X(gpu_device_count)            \
  X(gpu_device_name)             \
  X(gpu_device_memory_stats)     \
  X(gpu_release_empty_segments)

// Those that decide about the lock themselves: they answer, release or abandon also where a call would throw.
#define QUORL_VULKAN_PROCESS_SERVICES(X) \
  X(gpu_available)                       \
  X(gpu_release_devices)                 \
  X(gpu_abandon_devices)

namespace quorl::gpu::vulkan {

QUORL_VULKAN_SERVICES(QUORL_DECLARE_KERNEL)
QUORL_VULKAN_PROCESS_SERVICES(QUORL_DECLARE_KERNEL)

}  // namespace quorl::gpu::vulkan
