/*
 * Shared helpers for layers with weights: allocation, random initialization, and checks on options
 * and gradients. A layer is expected to validate its options, allocate with make_parameter and
 * then fill the values, as allocation does not set them. The gradient checks belong in backward
 * functions, ahead of the kernel.
 */
#include "nn/layer_parts.h"

#include <cmath>

#include "quorl/operations.h"

namespace quorl::nn {
namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kSqrt3 = 1.7320508075688772;

}  // namespace

Variable make_parameter(const Shape& shape, device_t device, dtype_t dtype, long device_id) {
  // The storage is uninitialized, so it must be filled before anything reads it.
  return Variable(Tensor::empty(TensorProperties(shape, device, dtype, device_id)), {}, "variable", true);
}

void init_uniform(const Variable& weight, const Variable& bias, BiasBound bias_bound) {
  Tensor weight_data = weight.data();
  const std::vector<long>& sizes = weight_data.shape().dims();
  // The fan-in is the product of all sizes but the first: a weight of [16, 2, 3, 3] gives 2 * 3 *
  // 3 = 18. A weight with fewer than two dimensions makes at() throw, and a fan-in of 0 would make
  // the bounds infinite.
  long fan_in = sizes.at(1);
  for (std::size_t i = 2; i < sizes.size(); ++i) fan_in *= sizes[i];
  const double s = kSqrt2 / std::sqrt(static_cast<double>(fan_in));
  // A uniform range of -w to w has standard deviation w / sqrt(3), so this factor makes it s. For
  // a fan-in of 18, s is 0.333 and w is 0.577.
  const float w = static_cast<float>(kSqrt3 * s);
  fill_uniform(-w, w, weight_data);
  if (!bias.defined()) return;
  // For the same fan-in the bound is 0.333 with kRootTwoOverFanIn and 0.236 otherwise.
  const float b = static_cast<float>(
      bias_bound == BiasBound::kRootTwoOverFanIn ? s : 1.0 / std::sqrt(static_cast<double>(fan_in)));
  Tensor bias_data = bias.data();
  fill_uniform(-b, b, bias_data);
}

void check_gradient_fits(const Variable& parameter, const char* what) {
  // Nothing is added to a parameter that does not require grad. One without a gradient tensor yet (owed
  // zeros, or a flag switched on later) takes the first contribution whole, which has the data's shape.
  if (!parameter.defined() || !parameter.requires_grad() || !parameter.impl()->grad.defined()) return;
  const Tensor& data = parameter.data();
  const Tensor& grad = parameter.grad();
  QUORL_CHECK(grad.shape() == data.shape() && grad.dtype() == data.dtype() &&
                  grad.device() == data.device() &&
                  grad.properties().device_id() == data.properties().device_id(),
              "The gradient of the ", what, " (", grad.properties(), ") does not match its data (",
              data.properties(), ")");
}

}  // namespace quorl::nn

namespace quorl::nn {

void check_groups(long groups) {
  QUORL_CHECK(groups >= 1, "groups=", groups, " must be a positive integer.");
}

// The caller picks the bound: 0 lets an empty dimension through and rejects negatives, 1 rejects
// zero as well.
void check_channels(long in_channels, long out_channels, long least) {
  QUORL_CHECK(in_channels >= least && out_channels >= least, "in_channels=", in_channels,
              " and out_channels=", out_channels, " must be a positive integer.");
}

// Needs a nonzero groups, so check_groups has to run first; otherwise the remainder divides by
// zero.
void check_divisible(long in_channels, long out_channels, long groups) {
  QUORL_CHECK(in_channels % groups == 0, "in_channels=", in_channels,
              " must be divisible by groups=", groups);
  QUORL_CHECK(out_channels % groups == 0, "out_channels=", out_channels,
              " must be divisible by groups=", groups);
}

void check_parameter_gradients(const Variable& weight, const Variable& bias) {
  check_gradient_fits(weight, "weight");
  if (bias.defined()) check_gradient_fits(bias, "bias");
}

}  // namespace quorl::nn
