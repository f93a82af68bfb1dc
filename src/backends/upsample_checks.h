#pragma once

#include "quorl/tensor.h"

// The argument checks of 2-D upsampling, shared by every device. Each runs before its operation allocates.
namespace quorl {

/// Upsampling an input [N, C, in_h, in_w] of Float32 or Float64 to [N, C, out_h, out_w]: gives that shape.
/// Throws for another rank, an `in_h` or `in_w` that is not the input's own, or an output size below 1.
Shape check_upsample_fwd(const Tensor& input, long in_h, long in_w, long out_h, long out_w);
/// The gradient of that output for an input of `input_shape`: of that output's shape, Float32 or Float64.
void check_upsample_bwd(const Tensor& grad, const Shape& input_shape, long out_h, long out_w);

}  // namespace quorl
