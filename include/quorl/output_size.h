#pragma once

#include <optional>
#include <vector>

#include "quorl/param_array.h"
#include "quorl/shape.h"
#include "quorl/tensor.h"

namespace quorl {

/// Throws for a kernel size, stride or dilation below 1.
void check_window(const Size2d& kernel, const Size2d& stride, const Size2d& dilation);
/// As `check_window`, and for a negative padding.
void check_pool_window(const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                       const Size2d& dilation);

/// The output {height, width} of a convolution over the last two dimensions of `input`. It may be below 1.
/// Throws as `check_window` does, and for a size beyond 64 bits.
std::vector<long> conv2d_out_size(const Shape& input, const Size2d& kernel, const Size2d& stride,
                                  const Size2d& padding, const Size2d& dilation);

/// The output {height, width} of a transposed convolution. It may be below 1. Throws as `conv2d_out_size`.
std::vector<long> transposed_conv2d_out_size(const Shape& input, const Size2d& kernel, const Size2d& stride,
                                             const Size2d& padding, const Size2d& output_padding,
                                             const Size2d& dilation);

/// The output shape of pooling an input of rank 2, 3 or 4. Throws for another rank, as `check_pool_window`
/// does, and for an output size of 0.
Shape pool2d_out_size(const Shape& input, const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                      const Size2d& dilation);

/// The output shape of upsampling [N, C, H, W] to `size`, or else by `scale_factor` (rounded down).
/// Throws for another rank, for neither, for a scale that is not finite or gives a size beyond 64 bits, and
/// for an output size of 0. A negative size is left to the tensor that is made from the shape.
Shape interpolate_out_size(const Shape& input, const std::optional<Size2d>& size,
                           const std::optional<ParamArray<2, double>>& scale_factor);

/// Whether max pooling needs a new tensor for its positions: `indices` serves only if it is a dense Int32
/// tensor of the output's shape on the input's device.
bool recreate_indices(const Tensor& indices, const Tensor& input, const Shape& output_shape);

}  // namespace quorl
