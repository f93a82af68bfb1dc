#pragma once

#include <type_traits>

#include "quorl/operations.h"

// The operations that both back ends implement alike for both grad modes.
// clang-format off
#define QUORL_COMMON_OPERATIONS(X) \
  X(make_empty_tensor) \
  X(make_tensor_from_blob) \
  X(clone_tensor) \
  X(arange_fwd) \
  X(fill_zero_tensor) \
  X(fill_tensor) \
  X(fill_uniform_tensor) \
  X(fill_normal_tensor) \
  X(stack_tensors) \
  X(cat_tensors) \
  X(gather_fwd) \
  X(masked_select_fwd) \
  X(masked_select_bwd) \
  X(relu_fwd) \
  X(relu_bwd) \
  X(leaky_relu_fwd) \
  X(leaky_relu_bwd) \
  X(sigmoid_fwd) \
  X(sigmoid_bwd) \
  X(silu_fwd) \
  X(silu_bwd) \
  X(atan_fwd) \
  X(atan_bwd) \
  X(clamp_fwd) \
  X(clamp_bwd) \
  X(softmax_last_dim) \
  X(softmax_fwd) \
  X(softmax_bwd) \
  X(log_softmax_last_dim_fwd) \
  X(log_softmax_last_dim_bwd) \
  X(nll_loss_fwd) \
  X(nll_loss_bwd) \
  X(bce_loss_fwd) \
  X(bce_loss_bwd) \
  X(conv_transpose2d_fwd) \
  X(conv_transpose2d_bwd) \
  X(avg_pool2d_fwd) \
  X(avg_pool2d_bwd) \
  X(max_pool2d_fwd) \
  X(max_pool2d_bwd) \
  X(upsample_fwd) \
  X(upsample_bwd) \
  X(batchnorm2d_fwd) \
  X(batchnorm2d_bwd)
// clang-format on

/// Declares, in a back end's namespace, the function that implements the operation of the same name.
#define QUORL_DECLARE_KERNEL(name) ::quorl::Kernel<::quorl::name> name;

namespace quorl {

/// The function type of an operation's implementations.
template <const auto& operation>
using Kernel = typename std::remove_cvref_t<decltype(operation)>::Signature;

}  // namespace quorl
