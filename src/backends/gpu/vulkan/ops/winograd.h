#pragma once

#include "backends/common/conv_checks.h"
#include "backends/common/operation_list.h"

namespace quorl::gpu::vulkan {

/// `conv2d_fwd` while autograd is off: a 3×3 kernel with stride 1, padding 1 and dilation 1 on Float32 or
/// Float64 runs as Winograd's F(2×2, 3×3), every other call as `conv2d_fwd`. Checks as `conv2d_fwd` does
/// before anything is launched.
::quorl::Kernel<::quorl::conv2d_fwd> conv2d_fwd_winograd;

/// Whether Winograd's F(2×2, 3×3) computes this convolution, and faster than the direct shaders: a 3×3
/// kernel with stride, padding and dilation 1 on Float32 or Float64, with at most 60000 input channels per
/// group and, for more than one group, at least 3.
bool winograd_serves(const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                     const Size2d& dilation, dtype_t dtype, long groups, long in_channels_per_group);

/// The convolution by Winograd for arguments that `winograd_serves` and the convolution's checks accepted;
/// the bias, when defined, has its output channels' entries first.
Tensor winograd_conv2d(const Tensor& input, const Tensor& weight, const Tensor& bias,
                       const Conv2dShapes& shapes);

}  // namespace quorl::gpu::vulkan
