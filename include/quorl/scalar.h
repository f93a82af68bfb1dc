#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>
#include <variant>

#include "quorl/dtype.h"

namespace quorl {

/// One number of any element type. The index of its alternative is its `dtype_t`.
using Scalar = std::variant<float, double, int, unsigned, signed char, unsigned char, bool>;

/// The one conversion between numbers, defined for every input. Integers wrap. A floating value is truncated
/// as x86-64 does it: to 32 bits (64 for `unsigned`), with the lowest such integer for NaN and for whatever
/// does not fit, and then wraps. Anything but zero is true.
template <class To, class From>
constexpr To convert_number(From value) {
  if constexpr (std::is_same_v<To, bool>) {
    return value != From{0};
  } else if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
    using Truncated = std::conditional_t<std::is_same_v<To, unsigned> || sizeof(To) == 8, std::int64_t, int>;
    constexpr Truncated lowest = std::numeric_limits<Truncated>::min();
    constexpr From limit = -static_cast<From>(lowest);
    return static_cast<To>(value > -limit && value < limit ? static_cast<Truncated>(value) : lowest);
  } else {
    return static_cast<To>(value);
  }
}

/// The number in `scalar` as a `T`, by `convert_number`.
template <class T>
constexpr T scalar_cast(const Scalar& scalar) {
  return std::visit([](auto value) { return convert_number<T>(value); }, scalar);
}

/// A `Scalar` of the element type `dtype` that holds `value`, by `convert_number`.
template <class T>
Scalar make_scalar(T value, dtype_t dtype) {
  Scalar result;
  for_dtype(dtype, [&]<class Element>() { result = convert_number<Element>(value); });
  return result;
}

}  // namespace quorl
