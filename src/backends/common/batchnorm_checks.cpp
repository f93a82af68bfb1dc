/*
 * Validates the tensors of a 2-D batch normalization step and derives the batch, channel and plane
 * sizes from its input. Both entry points settle the input's rank and element type first, then
 * hold the other tensors to the input's device and type, and the per-channel ones to the channel
 * count just read. A failed check throws, so sizes come back only when all have passed.
 */
#include "backends/common/batchnorm_checks.h"

namespace quorl {
namespace {

constexpr long kRank = 4;

BatchNormSizes check_input(BatchNormTypeCheck check_type, BatchNormStep step, const Tensor& input) {
  const Shape& shape = input.shape();
  // The rank comes first because dims 0 to 3 are read below; [8, 3, 4, 4] yields batch 8, channels
  // 3 and a plane of 16.
  QUORL_CHECK(shape.rang() == kRank, "Invalid input shape ", shape, " for batchnorm2d");
  check_type(step, input);
  return {shape.dim(0), shape.dim(1), shape.dim(2) * shape.dim(3)};
}

// The text of a typed access, which the CPU gives for a tensor of another element type.
void check_like_input(const Tensor& tensor, const Tensor& input, const char* name) {
  // An undefined tensor is reported by name before its properties are read.
  QUORL_CHECK(tensor.defined(), "batchnorm2d ", name, " is not defined");
  const TensorProperties& props = tensor.properties();
  QUORL_CHECK(props.device() == input.device() && props.device_id() == input.properties().device_id(),
              "batchnorm2d ", name, " must be on the input's device");
  QUORL_CHECK(props.dtype() == input.dtype(), "const_data_ptr failed: invalid dtype ", input.dtype(), " ~ ",
              props.dtype());
}

void check_per_channel(const Tensor& tensor, const Tensor& input, long channels, const char* name) {
  check_like_input(tensor, input, name);
  // Only the count is compared, so [C] and [1, C, 1, 1] both pass.
  QUORL_CHECK(tensor.shape().numel() == channels, "batchnorm2d ", name, " must hold one value for each of ",
              channels, " channels, got shape ", tensor.shape());
}

}  // namespace

BatchNormSizes check_batchnorm2d_fwd(BatchNormTypeCheck check_type, bool training, const Tensor& input,
                                     const Tensor& weight, const Tensor& bias, const Tensor& running_mean,
                                     const Tensor& running_var) {
  const BatchNormSizes sizes =
      check_input(check_type, training ? BatchNormStep::Training : BatchNormStep::Evaluation, input);
  // The running statistics are held to the same rules in training and evaluation; only the type
  // check depends on the mode.
  check_per_channel(running_mean, input, sizes.channels, "running_mean");
  check_per_channel(running_var, input, sizes.channels, "running_var");
  check_per_channel(weight, input, sizes.channels, "weight");
  check_per_channel(bias, input, sizes.channels, "bias");
  return sizes;
}

BatchNormSizes check_batchnorm2d_bwd(BatchNormTypeCheck check_type, const Tensor& in_grad,
                                     const Tensor& out_grad, const Tensor& input, const Tensor& weight,
                                     const Tensor& batch_mean, const Tensor& batch_spread) {
  const BatchNormSizes sizes = check_input(check_type, BatchNormStep::Backward, input);
  check_like_input(out_grad, input, "out_grad");
  QUORL_CHECK(out_grad.shape() == input.shape(), "batchnorm2d out_grad has shape ", out_grad.shape(),
              ", expected ", input.shape());
  // `in_grad` may be undefined, which skips its checks. When given, an equal element count is
  // enough, whereas `out_grad` must match the full shape.
  if (in_grad.defined()) {
    check_like_input(in_grad, input, "in_grad");
    QUORL_CHECK(in_grad.shape().numel() == input.shape().numel(), "batchnorm2d in_grad has shape ",
                in_grad.shape(), ", expected ", input.shape().numel(), " elements");
  }
  check_per_channel(weight, input, sizes.channels, "weight");
  check_per_channel(batch_mean, input, sizes.channels, "batch_mean");
  check_per_channel(batch_spread, input, sizes.channels, "batch_spread");
  return sizes;
}

}  // namespace quorl
