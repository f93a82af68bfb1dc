#pragma once

#include "quorl/scalar.h"
#include "quorl/tensor.h"

// The arguments of a clamp as every device takes them.
namespace quorl {

/// The two bounds of a clamp as elements of type `T`.
template <class T>
struct ClampBounds {
  T lo;
  T hi;
};

/// `min` and `max` as elements of `T`, each converted by itself. For a floating `T` this is
/// `convert_number`, so a NaN bound stays NaN. For an integer `T` a bound is truncated toward zero and then
/// saturated to the range of `T`, and a NaN bound leaves its side open (the lowest or the largest `T`), so
/// that no bound wraps to the far end of the range. Defined for the six numeric element types.
template <class T>
ClampBounds<T> clamp_bounds(const Scalar& min, const Scalar& max);

/// Throws unless `grad` holds as many elements as `input`. Shapes are not compared: the two are paired by
/// row-major position.
void check_clamp_gradient_count(const Tensor& input, const Tensor& grad);

}  // namespace quorl
