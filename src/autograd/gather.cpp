/*
 * Picks values along a dimension by index and sends each gradient back to the element it came
 * from.
 */
#include "quorl/autograd/variable.h"
#include "quorl/operations.h"

namespace quorl {

Tensor gather_bwd(const Tensor& index, long dim, const Shape& shape, const Tensor& grad) {
  Tensor out = detail::dense_zeros(shape, grad);
  // Adding rather than storing matters for repeated indices: index [0, 0] with gradients [1, 2]
  // gives element 0 the gradient 3.
  out.scatter_add_(dim, index, grad);
  return out;
}

Variable gather(const Variable& x, long dim, const Variable& index) {
  QUORL_CHECK(x.defined(), "gather failed: undefined input variable");
  QUORL_CHECK(index.defined(), "gather failed: undefined index variable");
  return make_result("gather", gather_fwd(x.data(), dim, index.data()), {x},
                     [x, dim, index](const Tensor& g) {
                       if (x.requires_grad()) x.add_grad(gather_bwd(index.data(), dim, x.data().shape(), g));
                     });
}

}  // namespace quorl
