#pragma once

#include "quorl/tensor.h"

// The argument checks of softmax and log-softmax, shared by every device. Each runs before its operation
// allocates or writes anything.
namespace quorl {

/// How a device words the dimension checks: the text after the operation's name in the rank message, and
/// the name that the out-of-range message starts with (the operation's own when null).
struct SoftmaxDimWording {
  const char* rank_limit;
  const char* dim_owner = nullptr;
};

/// The dimension `dim` of `shape` (counted from the end when negative) along which "softmax_fwd" or
/// "softmax_bwd" works. Throws for a rank above 4, which the strided forms refuse, and for a dimension
/// outside the shape.
long check_softmax_dim(const SoftmaxDimWording& wording, const char* operation, const Shape& shape, long dim);
/// Throws for a tensor without dimensions, which has no rows to normalise.
void check_softmax_rows(const char* operation, const Tensor& tensor);
/// Throws unless `second`, named `name` in the message, holds the element type and as many elements as
/// `first`. The type message is that of a typed read of `second` as `first`'s type.
void check_softmax_pair(const char* operation, const Tensor& first, const char* name, const Tensor& second);

}  // namespace quorl
