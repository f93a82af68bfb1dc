/*
 * Computes the arctangent at once and captures `x` so that the backward pass can add its gradient.
 */
#include "quorl/autograd/variable.h"
#include "quorl/operations.h"

namespace quorl {

Variable atan(const Variable& x) {
  QUORL_CHECK(x.defined(), "atan failed: undefined variable");
  return make_result("atan", atan_fwd(x.data()), {x}, [x](const Tensor& g) {
    if (x.requires_grad()) x.add_grad(atan_bwd(x.data(), g));
  });
}

}  // namespace quorl
