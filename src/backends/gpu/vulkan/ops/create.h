/*
 * Keeps the operation names in one list and expands it with QUORL_DECLARE_KERNEL inside the Vulkan
 * namespace, so a name added to the list is passed to that macro too.
 */
#pragma once

#include "backends/common/operation_list.h"

// The GPU operations that make and fill tensors.
#define QUORL_VULKAN_CREATE_OPERATIONS(X) \
  X(make_empty_tensor)                    \
  X(make_tensor_from_blob)                \
  X(clone_tensor)                         \
  X(arange_fwd)                           \
  X(fill_zero_tensor)                     \
  X(fill_tensor)                          \
  X(fill_uniform_tensor)                  \
  X(fill_normal_tensor)

namespace quorl::gpu::vulkan {

QUORL_VULKAN_CREATE_OPERATIONS(QUORL_DECLARE_KERNEL)

}  // namespace quorl::gpu::vulkan
