#pragma once

#include "backends/common/operation_list.h"

// The GPU gather along a dimension and the masked selection with its gradient.
#define QUORL_VULKAN_SELECT_OPERATIONS(X) \
  X(gather_fwd)                           \
  X(masked_select_fwd)                    \
  X(masked_select_bwd)

namespace quorl::gpu::vulkan {

QUORL_VULKAN_SELECT_OPERATIONS(QUORL_DECLARE_KERNEL)

}  // namespace quorl::gpu::vulkan
