#pragma once

#include <limits>
#include <type_traits>

#include "backends/cpu/simd/level.h"

// The arithmetic of one element exactly as the vector kernels do it, for the code that walks elements one at
// a time and for the folds. Integers wrap, and no division traps.
namespace quorl::cpu {

namespace detail {

/// The unsigned type in which `T` wraps without promotion to `int`.
template <class T>
using Wrapping = std::common_type_t<std::make_unsigned_t<T>, unsigned>;

}  // namespace detail

/// a + b; integers wrap at their width.
template <class T>
constexpr T wrapping_add(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    using U = detail::Wrapping<T>;
    return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
  } else {
    return a + b;
  }
}

/// a - b; integers wrap at their width.
template <class T>
constexpr T wrapping_sub(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    using U = detail::Wrapping<T>;
    return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
  } else {
    return a - b;
  }
}

/// a × b; integers keep the low bits of the product.
template <class T>
constexpr T wrapping_mul(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    using U = detail::Wrapping<T>;
    return static_cast<T>(static_cast<U>(a) * static_cast<U>(b));
  } else {
    return a * b;
  }
}

/// What an elementwise integer division by zero gives at `level`: the kernels divide in floating point, and
/// the conversion of the infinite or undefined quotient decides.
template <class T>
constexpr T quotient_by_zero(Level level) {
  if constexpr (std::is_same_v<T, unsigned>) {
    constexpr unsigned kBelowAvx3 = 2147483648u;
    return level == Level::AVX3 ? std::numeric_limits<unsigned>::max() : kBelowAvx3;
  } else {
    return std::numeric_limits<T>::min();
  }
}

/// a / b for a divisor other than zero, as the elementwise division kernels give it: floating point is IEEE
/// division, integers truncate toward zero, 8-bit quotients saturate (Int8 -128 / -1 is 127) and Int32
/// -2147483648 / -1 is -2147483648.
template <class T>
constexpr T nonzero_quotient(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    return a / b;
  } else if constexpr (sizeof(T) == 1) {
    const int quotient = int{a} / int{b};
    return quotient > std::numeric_limits<T>::max() ? std::numeric_limits<T>::max()
                                                    : static_cast<T>(quotient);
  } else {
    if (std::is_signed_v<T> && a == std::numeric_limits<T>::min() && b == T(-1)) return a;
    return a / b;
  }
}

/// a / b as the elementwise division kernels of `level` give it.
template <class T>
constexpr T elementwise_quotient(T a, T b, [[maybe_unused]] Level level) {
  if constexpr (std::is_integral_v<T>) {
    if (b == 0) return quotient_by_zero<T>(level);
  }
  return nonzero_quotient(a, b);
}

/// s / p for the product folds: as the elementwise division where that would trap, otherwise a plain integer
/// division of which 8-bit types keep the low bits (Int8 -128 / -1 is -128).
template <class T>
constexpr T fold_quotient(T s, T p, [[maybe_unused]] Level level) {
  if constexpr (std::is_floating_point_v<T>) {
    return s / p;
  } else if constexpr (sizeof(T) == 1) {
    return p == 0 ? quotient_by_zero<T>(level) : static_cast<T>(int{s} / int{p});
  } else {
    return elementwise_quotient(s, p, level);
  }
}

/// a < b ? a : b, so that ties and NaNs give b.
template <class T>
constexpr T elementwise_min_of(T a, T b) {
  return a < b ? a : b;
}

/// a > b ? a : b, so that ties and NaNs give b.
template <class T>
constexpr T elementwise_max_of(T a, T b) {
  return a > b ? a : b;
}

}  // namespace quorl::cpu
