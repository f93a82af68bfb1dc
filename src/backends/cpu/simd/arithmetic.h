#pragma once

#include <type_traits>

#include "backends/cpu/simd/element.h"
#include "backends/cpu/simd/level.h"

// Elementwise arithmetic over contiguous runs, for float, double, int, unsigned, signed char and unsigned
// char, at the best instruction-set level that Highway allows at the moment of the call.
//
// Every entry takes its arrays, a count n >= 0 and `aligned`, which promises that every pointer lies on a
// vector boundary of the current level (see `vector_aligned`) and changes no result. A call reads and writes
// exactly its n elements, so neighbouring runs may belong to other threads. Integers wrap, integer division
// never traps, and floating point is IEEE arithmetic in the element's own precision. An output may be the
// same array as an input. `of` is the same operation on one element, for code that walks elements one by one.
namespace quorl::cpu::detail {

/// out[i] = a[i] op b[i], a[i] op s and s op b[i] for the operation of `Tag`.
template <class Tag>
struct elementwise_forms {
  template <class T>
  static void apply_to(T* out, const T* a, const T* b, long n, bool aligned);
  template <class T>
  static void apply_to(T* out, const T* a, T s, long n, bool aligned);
  template <class T>
  static void apply_to(T* out, T s, const T* b, long n, bool aligned);
};

/// The forms of an arithmetic operation in place as well: a[i] op= b[i], a[i] op= s, and s op= the fold of
/// v[0..n), its sum for add and sub and its product for mul and div.
template <class Tag>
struct arithmetic_forms : elementwise_forms<Tag> {
  template <class T>
  static void apply(T* a, const T* b, long n, bool aligned);
  template <class T>
  static void apply(T* a, T s, long n, bool aligned);
  template <class T>
  static void apply(T& s, const T* v, long n, bool aligned);
};

/// out[i] = a[i] + b[i], a[i] + s or s + b[i]; s += v[0] + ... + v[n-1], a float row of at least one vector
/// summed in double.
struct add : arithmetic_forms<add> {
  template <class T>
  static constexpr T of(T a, T b) {
    return wrapping_add(a, b);
  }
};

/// out[i] = a[i] - b[i], a[i] - s or s - b[i]; s -= v[0] + ... + v[n-1], the sum formed as for `add`.
struct sub : arithmetic_forms<sub> {
  template <class T>
  static constexpr T of(T a, T b) {
    return wrapping_sub(a, b);
  }
};

/// out[i] = a[i] × b[i], a[i] × s or s × b[i]; s *= v[0] × ... × v[n-1], a float row of at least one vector
/// multiplied in double. An empty row leaves s as it is.
struct mul : arithmetic_forms<mul> {
  template <class T>
  static constexpr T of(T a, T b) {
    return wrapping_mul(a, b);
  }
};

/// out[i] = a[i] / b[i], a[i] / s or s / b[i]; s /= v[0] × ... × v[n-1]. Integer quotients truncate toward
/// zero; a zero divisor gives `quotient_by_zero`, and the other quotients are those of `nonzero_quotient`,
/// except that an 8-bit fold keeps the low bits (Int8 -128 / -1 is -128 there).
struct div : arithmetic_forms<div> {
  template <class T>
  static T of(T a, T b) {
    // Only a zero divisor depends on the level.
    if constexpr (std::is_integral_v<T>) {
      if (b == 0) return quotient_by_zero<T>(current_level());
    }
    return nonzero_quotient(a, b);
  }
};

/// out[i] = a[i] < b[i] ? a[i] : b[i] (or with s for a or b), so that ties (+0 and -0 too) and NaNs give
/// b[i].
struct elementwise_min : elementwise_forms<elementwise_min> {
  template <class T>
  static constexpr T of(T a, T b) {
    return elementwise_min_of(a, b);
  }
};

/// out[i] = a[i] > b[i] ? a[i] : b[i] (or with s for a or b), so that ties (+0 and -0 too) and NaNs give
/// b[i].
struct elementwise_max : elementwise_forms<elementwise_max> {
  template <class T>
  static constexpr T of(T a, T b) {
    return elementwise_max_of(a, b);
  }
};

}  // namespace quorl::cpu::detail
