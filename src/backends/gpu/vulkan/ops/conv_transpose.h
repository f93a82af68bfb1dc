#pragma once

#include "backends/common/operation_list.h"

// The GPU transposed convolution, the adjoint of a convolution, as matrix products per batch item and group.
#define QUORL_VULKAN_CONV_TRANSPOSE_OPERATIONS(X) \
  X(conv_transpose2d_fwd)                         \
  X(conv_transpose2d_bwd)

namespace quorl::gpu::vulkan {

QUORL_VULKAN_CONV_TRANSPOSE_OPERATIONS(QUORL_DECLARE_KERNEL)

}  // namespace quorl::gpu::vulkan
