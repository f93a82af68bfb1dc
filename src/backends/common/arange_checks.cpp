#include "backends/common/arange_checks.h"

#include <cmath>

#include "quorl/exception.h"

namespace quorl {

RangeSpec range_spec(const Scalar& start, const Scalar& end, const Scalar& step) {
  const RangeSpec spec{scalar_cast<double>(start), scalar_cast<double>(step), 0};
  QUORL_CHECK(spec.step != 0.0, "arange failed: step must be non-zero");
  const double length = std::ceil((scalar_cast<double>(end) - spec.start) / spec.step);
  // 2^63 is exact in double and the first value beyond a long; the test is false for NaN.
  constexpr double kBeyondLong = 9223372036854775808.0;
  QUORL_CHECK(length >= 1 && length < kBeyondLong, "arange failed: number of elements is zero");
  return {spec.start, spec.step, static_cast<long>(length)};
}

}  // namespace quorl
