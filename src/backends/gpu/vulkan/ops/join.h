#pragma once

#include "backends/common/operation_list.h"

// The GPU concatenation along a dimension and stacking along a new one.
#define QUORL_VULKAN_JOIN_OPERATIONS(X) \
  X(cat_tensors)                        \
  X(stack_tensors)

namespace quorl::gpu::vulkan {

QUORL_VULKAN_JOIN_OPERATIONS(QUORL_DECLARE_KERNEL)

}  // namespace quorl::gpu::vulkan
