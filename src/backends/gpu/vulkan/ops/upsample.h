#pragma once

#include "backends/common/operation_list.h"

// The GPU nearest and bilinear resizing of [N, C, H, W] tensors, with its gradient.
#define QUORL_VULKAN_UPSAMPLE_OPERATIONS(X) \
  X(upsample_fwd)                           \
  X(upsample_bwd)

namespace quorl::gpu::vulkan {

QUORL_VULKAN_UPSAMPLE_OPERATIONS(QUORL_DECLARE_KERNEL)

}  // namespace quorl::gpu::vulkan
