/*
 * Differentiable softmax: the output is computed once, and the recorded closure hands that same
 * output to the backward step.
 */
#include "quorl/autograd/variable.h"
#include "quorl/operations.h"

namespace quorl {

Variable softmax(const Variable& x, long dim) {
  QUORL_CHECK(x.defined(), "softmax failed: undefined variable");
  const long rank = x.data().shape().rang();
  // A negative dim counts from the end: -1 at rank 3 becomes 2.
  const long d = dim < 0 ? dim + rank : dim;
  QUORL_CHECK(d >= 0 && d < rank, "softmax failed: dim out of range, rang=", rank, ", dim=", dim);
  const Tensor out = softmax_fwd(x.data(), d);
  return make_result("softmax", out, {x}, [x, out, d](const Tensor& g) {
    if (x.requires_grad()) x.add_grad(softmax_bwd(out, g, d));
  });
}

Variable Variable::softmax(long dim) const { return quorl::softmax(*this, dim); }

}  // namespace quorl
