#pragma once

#include "backends/common/operation_list.h"

// The GPU clamp and its gradient.
#define QUORL_VULKAN_CLAMP_OPERATIONS(X) \
  X(clamp_fwd)                           \
  X(clamp_bwd)

namespace quorl::gpu::vulkan {

QUORL_VULKAN_CLAMP_OPERATIONS(QUORL_DECLARE_KERNEL)

}  // namespace quorl::gpu::vulkan
