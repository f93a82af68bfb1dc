#pragma once

#include "quorl/tensor.h"

// Argument checks of the activation and arctangent gradients, shared by every device.
namespace quorl {

/// Throws unless `grad` holds as many elements as `saved`, the tensor whose gradient it is. Only counts are
/// compared: the seed of a root of shape [1] has shape [1, 1].
void check_gradient_count(const char* operation, const Tensor& saved, const Tensor& grad);

}  // namespace quorl
