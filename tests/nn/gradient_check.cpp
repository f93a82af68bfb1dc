/*
 * Checks the gradients of a backward pass against a second source: central differences of the loss
 * itself, or the backward pass of a reference loss. Both checks clear the leaves' gradients, run
 * the loss once with `backward()`, then compare leaf by leaf. The loss must read the leaves anew
 * on each call, because the difference check changes their data between calls.
 */
#include "nn/gradient_check.h"

#include <algorithm>
#include <cmath>

#include "quorl/autograd/stats.h"
#include "support/gradients.h"

namespace quorl::test {
namespace {

double loss_value(const std::function<Variable()>& loss) { return values_of(loss().data())[0]; }

void set_values(Tensor& data, const Values& values) {
  data.copy_from(make_tensor(data.shape(), values, data.dtype(), data.device()));
}

}  // namespace

void expect_gradients(const std::function<Variable()>& loss, const std::vector<Variable>& leaves,
                      const Differences& differences) {
  for (Variable leaf : leaves) leaf.zero_grad();
  const Variable root = loss();
  root.backward();
  EXPECT_TRUE(gradients_are_separate(root));
  for (std::size_t l = 0; l < leaves.size(); ++l) {
    Variable leaf = leaves[l];
    // Read before any element moves; the evaluations below run no backward pass, so it stays
    // valid.
    const Tensor analytic = leaf.grad();
    ASSERT_EQ(analytic.shape(), leaf.data().shape()) << "leaf " << l;
    const Values gradient = values_of(analytic);
    Values values = values_of(leaf.data());
    for (std::size_t i = 0; i < values.size(); ++i) {
      const double original = values[i];
      // For a loss x² at x = 3 and a step of 1e-6, `above - below` is 1.2e-5, and divided by 2e-6
      // that gives 6.
      values[i] = original + differences.step;
      set_values(leaf.data(), values);
      const double above = loss_value(loss);
      values[i] = original - differences.step;
      set_values(leaf.data(), values);
      const double below = loss_value(loss);
      values[i] = original;
      set_values(leaf.data(), values);
      const double numeric = (above - below) / (2 * differences.step);
      // The bound is absolute up to a slope of 1 and relative beyond: a slope of 50 may be off by
      // 50 tolerances.
      EXPECT_NEAR(gradient[i], numeric, differences.tolerance * std::max(1.0, std::abs(numeric)))
          << "leaf " << l << ", element " << i;
    }
  }
}

void expect_gradients_like(const std::function<Variable()>& loss, const std::vector<Variable>& leaves,
                           const std::function<Variable()>& reference,
                           const std::vector<Variable>& reference_leaves, double tolerance) {
  ASSERT_EQ(leaves.size(), reference_leaves.size());
  for (const std::vector<Variable>* side : {&leaves, &reference_leaves})
    for (Variable leaf : *side) leaf.zero_grad();
  for (const std::function<Variable()>* side : {&loss, &reference}) {
    const Variable root = (*side)();
    root.backward();
    EXPECT_TRUE(gradients_are_separate(root));
  }
  for (std::size_t l = 0; l < leaves.size(); ++l) {
    const Tensor& expected = reference_leaves[l].grad();
    ASSERT_EQ(leaves[l].grad().shape(), expected.shape()) << "leaf " << l;
    EXPECT_TRUE(has_values(leaves[l].grad(), values_of(expected), tolerance)) << "leaf " << l;
  }
}

Variable WeightedSum::operator()(const Variable& out) {
  const Tensor& data = out.data();
  // Drawn once, so that two evaluations differ only by the leaf that moved; later outputs must
  // have as many elements.
  if (weights_.empty()) weights_ = random_values(data.shape().numel());
  return sum(out * Variable(make_tensor(data.shape(), weights_, data.dtype(), data.device()), false));
}

}  // namespace quorl::test
