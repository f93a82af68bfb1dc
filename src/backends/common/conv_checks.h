#pragma once

#include <vector>

#include "quorl/param_array.h"
#include "quorl/tensor.h"

// The argument checks of the convolutions, shared by the back ends. They read shapes and element types
// only, and every one of them runs before a kernel writes anything.
namespace quorl {

/// The sizes that a convolution and a transposed one share: the planes on either side, the batch and the
/// channels of a group.
struct ConvSizes {
  long input_height = 0;
  long input_width = 0;
  long output_height = 0;
  long output_width = 0;
  std::vector<long> output_shape;
  long batch_size = 1;
  long in_channels_per_group = 0;
  long out_channels = 0;
  bool batched = false;
  long groups = 1;
  long out_channels_per_group = 0;
};

/// The sizes of a 2-D convolution of [N, C, H, W] or [C, H, W] by [out_channels, C / groups, kh, kw].
struct Conv2dShapes : ConvSizes {};

/// The sizes of a convolution, after checking that the input has rank 3 or 4 and at least groups ×
/// weight dim 1 channels (more are ignored), that the weight is 4-D with the kernel's sizes, that kernel,
/// stride and dilation are at least 1, that groups divide the output channels and that the output is not
/// empty.
Conv2dShapes get_conv2d_shapes(const Tensor& input, const Tensor& weight, const Size2d& kernel,
                               const Size2d& stride, const Size2d& padding, const Size2d& dilation,
                               long groups);

/// The sizes of a 2-D transposed convolution of [N, Cin, H, W] or [Cin, H, W] by
/// [Cin, out_channels / groups, kh, kw].
struct ConvTranspose2dShapes : ConvSizes {
  long in_channels = 0;
};

/// The sizes of a transposed convolution, after checks as those of `get_conv2d_shapes`; the input must
/// have exactly weight dim 0 channels.
ConvTranspose2dShapes get_conv_transpose2d_shapes(const Tensor& input, const Tensor& weight,
                                                  const Size2d& kernel, const Size2d& stride,
                                                  const Size2d& padding, const Size2d& output_padding,
                                                  const Size2d& dilation, long groups);

/// Throws unless the weight, and a defined bias, hold the input's element type, and a defined bias has
/// an entry for each output channel among its first elements in row-major order, as [out_channels] or
/// [1, out_channels] has. One rule for every path of every convolution on both devices.
void check_conv_operands(const Tensor& input, const Tensor& weight, const Tensor& bias, long out_channels);

/// The gradients that a backward pass reads and writes.
struct ConvGradients {
  const Tensor& grad_output;
  const Tensor& input_grad;
  const Tensor& weight_grad;
  const Tensor& bias_grad;
};

/// Throws unless the gradients are row-major from their start, `grad_output` has the forward output's
/// shape, `input_grad` (when defined) the input's, `weight_grad` the weight's, a defined `bias_grad` one
/// element per output channel, and all hold the input's element type.
void check_conv_gradients(const ConvGradients& grads, const Tensor& input, const Tensor& weight,
                          const std::vector<long>& output_shape, long out_channels);

}  // namespace quorl
