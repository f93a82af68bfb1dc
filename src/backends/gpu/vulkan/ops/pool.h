#pragma once

#include "backends/common/operation_list.h"

// The GPU 2-D max and average pooling with their gradients.
#define QUORL_VULKAN_POOL_OPERATIONS(X) \
  X(avg_pool2d_fwd)                     \
  X(avg_pool2d_bwd)                     \
  X(max_pool2d_fwd)                     \
  X(max_pool2d_bwd)

namespace quorl::gpu::vulkan {

QUORL_VULKAN_POOL_OPERATIONS(QUORL_DECLARE_KERNEL)

}  // namespace quorl::gpu::vulkan
