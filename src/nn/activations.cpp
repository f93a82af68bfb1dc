/*
 * Activations for autograd: each computes its output tensor at once and hands make_result a
 * function that turns the output's gradient into one for the input. That function holds its own
 * copy of the input variable and tests requires_grad when it runs.
 */
#include "quorl/nn/activations.h"

#include "quorl/operations.h"

namespace quorl {

Variable identity(const Variable& x) {
  return make_result("identity", x.data(), {x}, [x](const Tensor& g) {
    if (x.requires_grad()) x.add_grad(g);
  });
}

Variable relu(const Variable& x) {
  return make_result("ReLU", relu_fwd(x.data()), {x}, [x](const Tensor& g) {
    if (x.requires_grad()) x.add_grad(relu_bwd(x.data(), g));
  });
}

Variable leaky_relu(const Variable& x, float slope) {
  return make_result("LeakyReLU", leaky_relu_fwd(x.data(), slope), {x}, [x, slope](const Tensor& g) {
    if (x.requires_grad()) x.add_grad(leaky_relu_bwd(x.data(), g, slope));
  });
}

Variable sigmoid(const Variable& x) {
  const Tensor y = sigmoid_fwd(x.data());
  // The backward kernel works from the output, so y is captured along with x.
  return make_result("Sigmoid", y, {x}, [x, y](const Tensor& g) {
    if (x.requires_grad()) x.add_grad(sigmoid_bwd(y, g));
  });
}

Variable silu(const Variable& x) {
  return make_result("SiLU", silu_fwd(x.data()), {x}, [x](const Tensor& g) {
    if (x.requires_grad()) x.add_grad(silu_bwd(x.data(), g));
  });
}

}  // namespace quorl
