#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "quorl/autograd/variable.h"
#include "support/tensors.h"

namespace quorl::test {

/// How far to step and how close the two gradients must be, relative to max(1, |numeric|).
struct Differences {
  double step = 1e-6;
  double tolerance = 1e-6;
};

/// Compares the gradient that `backward()` gives each leaf with central differences of the scalar `loss`,
/// and expects every gradient of the graph to have elements of its own. The leaves must be dense; `loss`
/// recomputes everything from their current data.
void expect_gradients(const std::function<Variable()>& loss, const std::vector<Variable>& leaves,
                      const Differences& differences = {});

/// Compares the gradient that `backward()` gives each leaf with the one that `reference` gives the leaf of
/// the same place in `reference_leaves`, within `tolerance` relative to max(1, |reference|); for a loss in
/// single precision whose twin in double precision `expect_gradients` checks. Expects every gradient of
/// the graph to have elements of its own.
void expect_gradients_like(const std::function<Variable()>& loss, const std::vector<Variable>& leaves,
                           const std::function<Variable()>& reference,
                           const std::vector<Variable>& reference_leaves, double tolerance);

/// A loss that weighs each element of `out` by its own fixed random factor, drawn on the first call. The
/// factors are the same whatever the element type and device of `out`.
class WeightedSum {
 public:
  Variable operator()(const Variable& out);

 private:
  Values weights_;
};

}  // namespace quorl::test
