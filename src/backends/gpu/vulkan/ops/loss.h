#pragma once

#include "backends/common/operation_list.h"

// The GPU negative log-likelihood and binary cross-entropy losses with their gradients.
#define QUORL_VULKAN_LOSS_OPERATIONS(X) \
  X(nll_loss_fwd)                       \
  X(nll_loss_bwd)                       \
  X(bce_loss_fwd)                       \
  X(bce_loss_bwd)

namespace quorl::gpu::vulkan {

QUORL_VULKAN_LOSS_OPERATIONS(QUORL_DECLARE_KERNEL)

}  // namespace quorl::gpu::vulkan
