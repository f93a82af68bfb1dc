#pragma once

#include <optional>
#include <vector>

#include "quorl/shape.h"

namespace quorl {

/// The row-major strides of `shape`.
std::vector<long> make_continuous_strides(const Shape& shape);

/// Whether `strides` are row-major for `shape`, dimensions of size 1 aside. Throws unless there is one stride
/// per dimension.
bool is_contiguous(const Shape& shape, const std::vector<long>& strides);

/// The shape to which both broadcast, if there is one.
std::optional<Shape> make_broadcast_shape(const Shape& a, const Shape& b);

/// The strides that read a source with `strides` as if it had the shape `target`. Sizes are not compared;
/// a source of higher rank than `target`, or a stride count other than its rank, throws.
std::vector<long> make_broadcast_strides_from_real(const Shape& target, const Shape& source,
                                                   const std::vector<long>& strides);

/// The strides that read a row-major source as if it had the shape `target`. Throws when it cannot.
std::vector<long> make_broadcast_strides(const Shape& target, const Shape& source);

}  // namespace quorl
