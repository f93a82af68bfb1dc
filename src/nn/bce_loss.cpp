/*
 * Binary cross-entropy whose gradient goes to the input alone; the targets are captured by value
 * for the backward kernel and receive no gradient.
 */
#include "quorl/nn/losses.h"
#include "quorl/operations.h"

namespace quorl {

Variable bce_loss(const Variable& input, const Variable& target) {
  QUORL_CHECK(input.defined() && target.defined(), "bce_loss_fwd failed: undefined variable");
  const Tensor& targets = target.data();
  const Tensor out = bce_loss_fwd(input.data(), targets);
  return make_result("bce_loss_fwd", out, {input, target}, [input, targets](const Tensor& g) {
    if (input.requires_grad()) input.add_grad(bce_loss_bwd(input.data(), targets, g));
  });
}

}  // namespace quorl
