/*
 * Refuses a gradient whose element count differs from the saved tensor's; shapes [4] and [2, 2]
 * pass together.
 */
#include "backends/common/activation_checks.h"

namespace quorl {

void check_gradient_count(const char* operation, const Tensor& saved, const Tensor& grad) {
  const long expected = saved.shape().numel();
  const long actual = grad.shape().numel();
  QUORL_CHECK(actual == expected, operation, " failed: grad holds ", actual, " elements, expected ",
              expected);
}

}  // namespace quorl
