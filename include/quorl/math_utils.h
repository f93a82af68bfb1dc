#pragma once

#include <concepts>
#include <utility>

#include "quorl/exception.h"

namespace quorl {

/// `value` as a `To`. Throws when it does not fit.
template <std::integral To, std::integral From>
To safe_downcast(const From& value) {
  QUORL_CHECK(std::in_range<To>(value), "Cast failed: out of range!");
  return static_cast<To>(value);
}

/// The quotient rounded up, for `count` >= 0 and `divisor` >= 1. Never overflows.
template <std::integral T>
constexpr T ceil_div(T count, std::type_identity_t<T> divisor) {
  return count / divisor + (count % divisor != 0);
}

/// A dimension counted from the end when negative. The caller checks the range.
constexpr long wrap_dim(long dim, long rank) { return dim < 0 ? dim + rank : dim; }

}  // namespace quorl
