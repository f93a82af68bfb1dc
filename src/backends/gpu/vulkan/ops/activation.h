/*
 * Declares the GPU activation kernels by expanding one list of names, so a new entry there needs
 * no other edit in this header.
 */
#pragma once

#include "backends/common/operation_list.h"

// The GPU activations and the arctangent, forward and backward.
#define QUORL_VULKAN_ACTIVATION_OPERATIONS(X) \
  X(relu_fwd)                                 \
  X(relu_bwd)                                 \
  X(leaky_relu_fwd)                           \
  X(leaky_relu_bwd)                           \
  X(sigmoid_fwd)                              \
  X(sigmoid_bwd)                              \
  X(silu_fwd)                                 \
  X(silu_bwd)                                 \
  X(atan_fwd)                                 \
  X(atan_bwd)

namespace quorl::gpu::vulkan {

// Each declaration needs a definition with the same signature in activation.cpp, or callers will
// not link.
QUORL_VULKAN_ACTIVATION_OPERATIONS(QUORL_DECLARE_KERNEL)

}  // namespace quorl::gpu::vulkan
