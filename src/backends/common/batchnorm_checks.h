#pragma once

#include "quorl/tensor.h"

// The argument checks of 2-D batch normalization, shared by every device. Each runs before its operation
// writes anything, the caller's running statistics included.
namespace quorl {

/// The sizes of an input [N, C, H, W].
struct BatchNormSizes {
  long batch = 0;
  long channels = 0;
  /// H · W, the values of one plane.
  long plane = 0;

  /// N · H · W, the values of one channel.
  long per_channel() const { return batch * plane; }
};

/// The steps of batch normalization, for the element-type test that each device makes with its own message.
enum class BatchNormStep { Training, Evaluation, Backward };
/// Throws unless the device's kernels of `step` run on `input`'s element type.
using BatchNormTypeCheck = void (*)(BatchNormStep step, const Tensor& input);

/// An input of rank 4 and of a type that `check_type` passes; weight, bias and the running statistics of its
/// type and device, each with one value per channel, in any layout.
BatchNormSizes check_batchnorm2d_fwd(BatchNormTypeCheck check_type, bool training, const Tensor& input,
                                     const Tensor& weight, const Tensor& bias, const Tensor& running_mean,
                                     const Tensor& running_var);
/// As the forward for `input`, `weight` and the batch statistics; `out_grad` of the input's shape and type;
/// `in_grad`, when defined, of the input's type and element count.
BatchNormSizes check_batchnorm2d_bwd(BatchNormTypeCheck check_type, const Tensor& in_grad,
                                     const Tensor& out_grad, const Tensor& input, const Tensor& weight,
                                     const Tensor& batch_mean, const Tensor& batch_spread);

}  // namespace quorl
