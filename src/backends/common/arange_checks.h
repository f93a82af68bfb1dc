#pragma once

#include "quorl/scalar.h"

// The length of a range, shared by every device.
namespace quorl {

/// A checked range: `count` values start + i × step, from the arguments as doubles.
struct RangeSpec {
  double start;
  double step;
  long count;
};

/// The range from `start` towards `end`, which it does not reach, by `step`; each of any element type.
/// Throws for a zero step and for a range that is empty or whose length is NaN or beyond 64 bits.
RangeSpec range_spec(const Scalar& start, const Scalar& end, const Scalar& step);

}  // namespace quorl
