#pragma once

#include "quorl/autograd/variable.h"
#include "quorl/tensor.h"

// What the layers share: making and initialising their parameters, checking their settings, and the checks
// that their backward closures run before they write.
namespace quorl::nn {

/// A leaf that requires a gradient, over new uninitialised elements.
Variable make_parameter(const Shape& shape, device_t device, dtype_t dtype, long device_id);

/// Which bound the bias of a layer is drawn within.
enum class BiasBound {
  /// sqrt(2 / fan_in), as for the weight's own bound of sqrt(6 / fan_in) over sqrt(3).
  kRootTwoOverFanIn,
  /// 1 / sqrt(fan_in).
  kRootOneOverFanIn,
};

/// Draws the weight uniformly within ±sqrt(6 / fan_in) and a defined bias within its bound, fan_in being the
/// product of the weight's sizes from the second on. A weight of rank below 2 throws std::out_of_range.
void init_uniform(const Variable& weight, const Variable& bias, BiasBound bias_bound);

/// Throws unless the parameter's gradient has the shape, element type and device of its data, so that a
/// closure refuses before it adds anything; a parameter without a gradient tensor yet fits and gets none
/// made, and one that does not require grad is not looked at. `what` names the parameter in the message.
void check_gradient_fits(const Variable& parameter, const char* what);

/// The convolution layers' checks of their channel settings, with their messages.
void check_groups(long groups);
/// Throws unless both counts are at least `least`.
void check_channels(long in_channels, long out_channels, long least);
void check_divisible(long in_channels, long out_channels, long groups);

/// The check that the closures of the layers with a weight and an optional bias run before they add: both
/// parameters' gradients fit their data.
void check_parameter_gradients(const Variable& weight, const Variable& bias);

}  // namespace quorl::nn
