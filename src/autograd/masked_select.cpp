#include "quorl/autograd/variable.h"
#include "quorl/operations.h"

namespace quorl {

Variable masked_select(const Variable& x, const Variable& mask) {
  QUORL_CHECK(x.defined(), "masked_select failed: undefined input variable");
  QUORL_CHECK(mask.defined(), "masked_select failed: undefined mask variable");
  return make_result(
      "masked_select", masked_select_fwd(x.data(), mask.data()), {x}, [x, mask](const Tensor& g) {
        if (!x.requires_grad()) return;
        // The forward pass selected through the mask broadcast to x, so the gradient returns the same way.
        const Tensor& data = mask.data();
        const Shape& shape = x.data().shape();
        const Tensor full_mask = data.shape() == shape ? data : data.expand(shape).contiguous();
        x.add_grad(masked_select_bwd(full_mask, g));
      });
}

}  // namespace quorl
