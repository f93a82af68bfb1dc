#pragma once

#include "backends/common/operation_list.h"

// 2-D batch normalization on the GPU. The forward's third result is the biased batch variance, which the
// backward of this device takes in its place.
#define QUORL_VULKAN_BATCHNORM_OPERATIONS(X) \
  X(batchnorm2d_fwd)                         \
  X(batchnorm2d_bwd)

namespace quorl::gpu::vulkan {

QUORL_VULKAN_BATCHNORM_OPERATIONS(QUORL_DECLARE_KERNEL)

}  // namespace quorl::gpu::vulkan
