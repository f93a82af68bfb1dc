#pragma once

#include "quorl/autograd/variable.h"

namespace quorl {

/// Losses of an input against a target, which never receives a gradient (`MSE` excepted: both operands do).

/// The log of the softmax over the last dimension.
Variable log_softmax_last_dim(const Variable& x);
/// The cross entropy of logits [N, C] against Int32 class indices [N, 1], one value per row: [N, 1].
Variable cross_entropy_with_logits_none(const Variable& input, const Variable& target);
/// Its mean over the rows, [1, 1].
Variable cross_entropy_with_logits(const Variable& input, const Variable& target);
/// The mean of the squared differences, the operands broadcast.
Variable MSE(const Variable& a, const Variable& b);
/// The binary cross entropy of logits against targets, one value per row: [N, 1].
Variable bce_loss(const Variable& input, const Variable& target);

}  // namespace quorl
