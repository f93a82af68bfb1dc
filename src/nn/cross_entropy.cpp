/*
 * Builds losses from differentiable pieces. Cross-entropy chains log-softmax and the negative
 * log-likelihood as two recorded steps, so the gradient reaches the input through the intermediate
 * log-probabilities. The class indices get no gradient, and the mean is taken in a separate last
 * step.
 */
#include "quorl/autograd/stats.h"
#include "quorl/nn/losses.h"
#include "quorl/operations.h"

namespace quorl {

Variable log_softmax_last_dim(const Variable& x) {
  const Tensor out = log_softmax_last_dim_fwd(x.data());
  // The backward kernel uses the log-probabilities already computed, so the output is captured.
  return make_result("log_softmax_last_dim", out, {x}, [x, out](const Tensor& g) {
    if (x.requires_grad()) x.add_grad(log_softmax_last_dim_bwd(out, g));
  });
}

// Logits of shape [2, 3] need Int32 targets of shape [2, 1], one class index per row. The checks
// run on the log-probabilities, after the softmax.
Variable cross_entropy_with_logits_none(const Variable& input, const Variable& target) {
  const Variable lsm = log_softmax_last_dim(input);
  const Tensor& log_probs = lsm.data();
  const Tensor& classes = target.data();
  const Shape& probs_shape = log_probs.shape();
  const Shape& target_shape = classes.shape();
  QUORL_CHECK(probs_shape.rang() == 2, "nll_loss_fwd support only 2d probabilites tensors [N,C], given {}",
              probs_shape);
  QUORL_CHECK(target_shape.rang() == 2, "nll_loss_fwd support only 2d target tensors [N,1], given {}",
              target_shape);
  QUORL_CHECK(classes.dtype() == dtype_t::Int32, "nll_loss_fwd support only int32 target tensors, given {}",
              classes.dtype());
  QUORL_CHECK(target_shape.dim(0) == probs_shape.dim(0),
              "nll_loss_fwd got different batch number for tensors, ", target_shape.dim(0),
              " != ", probs_shape.dim(0));
  QUORL_CHECK(target_shape.dim(1) == 1, "nll_loss_fwd got incorrect dim value for target class {}",
              target_shape);
  const Tensor out = nll_loss_fwd(log_probs, classes);
  return make_result("cross_entropy_with_logits_none", out, {lsm}, [lsm, classes](const Tensor& g) {
    // The classes are only [N, 1], so the number of columns for the [N, C] gradient is passed
    // separately.
    if (lsm.requires_grad()) lsm.add_grad(nll_loss_bwd(classes, g, lsm.data().shape().dim(1)));
  });
}

Variable cross_entropy_with_logits(const Variable& input, const Variable& target) {
  return mean(cross_entropy_with_logits_none(input, target));
}

Variable MSE(const Variable& a, const Variable& b) {
  // The difference is computed once and used as both factors.
  const Variable d = a - b;
  return mean(d * d);
}

}  // namespace quorl
