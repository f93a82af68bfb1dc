#pragma once

#include "quorl/tensor.h"
#include "quorl/upsample_mode.h"

// The argument checks of 2-D upsampling, shared by every device. Each runs before its operation allocates.
namespace quorl {

/// Throws unless the device's kernel for `mode`, forward or `backward`, runs on `tensor`'s element type.
using UpsampleTypeCheck = void (*)(UpsampleMode mode, bool backward, const Tensor& tensor);

/// Upsampling an input [N, C, in_h, in_w] of a type that `check_type` passes to [N, C, out_h, out_w]: gives
/// that shape. Throws for another rank, an `in_h` or `in_w` that is not the input's own, or an output size
/// below 1.
Shape check_upsample_fwd(UpsampleTypeCheck check_type, UpsampleMode mode, const Tensor& input, long in_h,
                         long in_w, long out_h, long out_w);
/// The gradient of that output for an input of `input_shape`: of that output's shape and a type that
/// `check_type` passes.
void check_upsample_bwd(UpsampleTypeCheck check_type, UpsampleMode mode, const Tensor& grad,
                        const Shape& input_shape, long out_h, long out_w);

}  // namespace quorl
