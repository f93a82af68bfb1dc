#pragma once

#include "quorl/param_array.h"
#include "quorl/tensor.h"

// Convolutions of more than one group, by direct shaders. `conv2d_fwd` and `conv2d_bwd` of ops/conv.h hand
// every call with groups other than 1 to these, with their arguments unchanged and after their own checks
// (`get_conv2d_shapes`) have passed.
namespace quorl::gpu::vulkan {

/// The forward convolution for groups > 1, with the arguments of the dispatched `conv2d_fwd`.
Tensor conv2d_grouped_fwd(const Tensor& input, const Tensor& weight, const Tensor& bias, const Size2d& kernel,
                          const Size2d& stride, const Size2d& padding, const Size2d& dilation, long groups);

/// The backward convolution for groups > 1, with the arguments of the dispatched `conv2d_bwd`: overwrites
/// `input_grad` when defined, adds into `weight_grad` and into a defined `bias_grad`.
void conv2d_grouped_bwd(const Tensor& grad_output, const Tensor& input, const Tensor& weight,
                        Tensor& input_grad, Tensor& weight_grad, Tensor& bias_grad, const Size2d& kernel,
                        const Size2d& stride, const Size2d& padding, const Size2d& dilation, long groups);

}  // namespace quorl::gpu::vulkan
