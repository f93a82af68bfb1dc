#pragma once

#include "quorl/param_array.h"
#include "quorl/shape.h"
#include "quorl/tensor.h"

// The argument checks of 2-D pooling, shared by every device. Each runs before its operation allocates or
// writes anything.
namespace quorl {

/// The planes of a pooling call: the dimensions before the last two only count planes.
struct PoolGeometry {
  /// The shape of the pooled tensor.
  Shape output;
  long planes = 0;
  long height = 0;
  long width = 0;
  long out_height = 0;
  long out_width = 0;
};

/// The pooling kernels, for the element-type test that each device makes with its own message.
enum class PoolKernel { AvgFwd, AvgBwd, MaxFwd, MaxBwd };
/// Throws unless the device's `kernel` runs on `tensor`'s element type.
using PoolTypeCheck = void (*)(PoolKernel kernel, const Tensor& tensor);

/// Average pooling: an input of rank 2 to 4. Throws for parameters out of range before
/// the output size is computed, and for an output size below 1.
PoolGeometry check_avg_pool2d_fwd(PoolTypeCheck check_type, const Tensor& input, const Size2d& kernel,
                                  const Size2d& stride, const Size2d& padding);
/// The gradient must have the shape that the forward gives for `input_shape`.
PoolGeometry check_avg_pool2d_bwd(PoolTypeCheck check_type, const Tensor& grad, const Shape& input_shape,
                                  const Size2d& kernel, const Size2d& stride, const Size2d& padding);

/// Max pooling: as average pooling, with a dilation, and for a plane too large for Int32 positions.
PoolGeometry check_max_pool2d_fwd(PoolTypeCheck check_type, const Tensor& input, const Size2d& kernel,
                                  const Size2d& stride, const Size2d& padding, const Size2d& dilation);
/// The gradient must have the forward's output shape for `input_shape`, and `indices` be Int32 positions of
/// that same shape on the gradient's device.
PoolGeometry check_max_pool2d_bwd(PoolTypeCheck check_type, const Tensor& out_grad, const Tensor& indices,
                                  const Shape& input_shape, const Size2d& kernel, const Size2d& stride,
                                  const Size2d& padding, const Size2d& dilation);

}  // namespace quorl
