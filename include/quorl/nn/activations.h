#pragma once

#include "quorl/autograd/variable.h"

namespace quorl {

/// Elementwise activations. Each result requires a gradient and passes it back to x when x requires one.

/// A result that shares x's data.
Variable identity(const Variable& x);
/// x where x > 0, else 0 (also for NaN).
Variable relu(const Variable& x);
/// x where x > 0, else slope·x.
Variable leaky_relu(const Variable& x, float slope);
/// The logistic function; its gradient is computed from the result.
Variable sigmoid(const Variable& x);
/// x·sigmoid(x).
Variable silu(const Variable& x);

}  // namespace quorl
