#pragma once

#include "backends/common/operation_list.h"

// The GPU softmax and log-softmax with their gradients.
#define QUORL_VULKAN_SOFTMAX_OPERATIONS(X) \
  X(softmax_last_dim)                      \
  X(softmax_fwd)                           \
  X(softmax_bwd)                           \
  X(log_softmax_last_dim_fwd)              \
  X(log_softmax_last_dim_bwd)

namespace quorl::gpu::vulkan {

QUORL_VULKAN_SOFTMAX_OPERATIONS(QUORL_DECLARE_KERNEL)

}  // namespace quorl::gpu::vulkan
