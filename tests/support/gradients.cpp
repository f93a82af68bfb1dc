/*
 * Finds gradients that share elements by adding 1 to each in turn and comparing all the others
 * with their values from before.
 */
#include "support/gradients.h"

#include <vector>

#include "support/tensors.h"

namespace quorl::test {

testing::AssertionResult gradients_are_separate(const Variable& root) {
  std::vector<Tensor> grads;
  for (const detail::VariableImpl* node : detail::graph_order(*root.impl()))
    if (node->grad.defined()) grads.push_back(node->grad);
  std::vector<Values> before;
  before.reserve(grads.size());
  for (const Tensor& grad : grads) before.push_back(values_of(grad));
  for (std::size_t i = 0; i < grads.size(); ++i) {
    // A copy, as subtracting the 1 again could lose digits: in Float32, 1e-9 + 1 - 1 gives 0.
    const Tensor saved = grads[i].clone();
    grads[i].add_(1);
    for (std::size_t j = 0; j < grads.size(); ++j) {
      if (j != i && values_of(grads[j]) != before[j])
        return testing::AssertionFailure() << "writing gradient " << i << " of " << grads.size()
                                           << " in graph order changed gradient " << j;
    }
    // Put back before the next pass, as `before` is taken only once.
    grads[i].copy_from(saved);
  }
  return testing::AssertionSuccess();
}

}  // namespace quorl::test
