#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>
#include <variant>

#include "quorl/dtype.h"

namespace quorl {

/// One number of any element type. The index of its alternative is its `dtype_t`.
using Scalar = std::variant<float, double, int, unsigned, signed char, unsigned char, bool>;

/// The one conversion between numbers, defined for every input and the same at compile time and at run time.
/// Integers wrap. A floating value is truncated as x86-64 does it: to 32 bits (64 for `unsigned` and the
/// 64-bit types), with the lowest such integer for NaN and for whatever does not fit, and then wraps. A
/// double beyond the float range rounds to the largest float or to an infinity. Anything but zero is true.
template <class To, class From>
constexpr To convert_number(From value) {
  // long double is no element type, and narrowing it is not handled below.
  static_assert(std::is_arithmetic_v<To> && std::is_arithmetic_v<From> && !std::is_same_v<To, long double> &&
                !std::is_same_v<From, long double>);
  if constexpr (std::is_same_v<To, bool>) {
    return value != From{0};
  } else if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
    using Truncated = std::conditional_t<std::is_same_v<To, unsigned> || sizeof(To) == 8, std::int64_t, int>;
    constexpr Truncated lowest = std::numeric_limits<Truncated>::min();
    // -lowest is a power of two, so it is exact in every floating type.
    constexpr From limit = -static_cast<From>(lowest);
    return static_cast<To>(value > -limit && value < limit ? static_cast<Truncated>(value) : lowest);
  } else if constexpr (std::is_same_v<To, float> && std::is_same_v<From, double>) {
    constexpr double largest = std::numeric_limits<float>::max();
    // Halfway between the largest float and 2^128: from here on, round-to-nearest gives an infinity.
    constexpr double overflow = 0x1.ffffffp+127;
    if (value > largest) return value >= overflow ? std::numeric_limits<float>::infinity() : float(largest);
    if (value < -largest)
      return value <= -overflow ? -std::numeric_limits<float>::infinity() : -float(largest);
    return static_cast<float>(value);
  } else {
    return static_cast<To>(value);
  }
}

/// The number in `scalar` as a `T`, by `convert_number`.
template <class T>
constexpr T scalar_cast(const Scalar& scalar) {
  return std::visit([](auto value) { return convert_number<T>(value); }, scalar);
}

/// `value` as an element of `dtype` stores it, by `convert_number`: a Bool element holds 1 for anything but
/// zero, although its stored type is a byte.
template <dtype_t dtype, class From>
constexpr stored_t<dtype> convert_to_element(From value) {
  return convert_number<element_t<dtype>>(value);
}

/// `convert_to_element` of the number in `scalar`.
template <dtype_t dtype>
constexpr stored_t<dtype> scalar_to_element(const Scalar& scalar) {
  return std::visit([](auto value) { return convert_to_element<dtype>(value); }, scalar);
}

/// A `Scalar` of the element type `dtype` that holds `value`, by `convert_number`. For a value of `dtype`
/// that is no element type it is the float 0.
template <class T>
constexpr Scalar make_scalar(T value, dtype_t dtype) {
  Scalar result;
  for_dtype(dtype, [&]<class Element>() { result = convert_number<Element>(value); });
  return result;
}

}  // namespace quorl
