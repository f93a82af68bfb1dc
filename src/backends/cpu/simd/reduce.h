#pragma once

#include <type_traits>

// Folds of a contiguous run into a running value, for float, double, int, unsigned, signed char and
// unsigned char, at the best instruction-set level that Highway allows at the moment of the call.
//
// Every entry takes the run, its running value, a count n >= 0 and `aligned`, which promises that `v` lies on
// a vector boundary of the current level (see `vector_aligned`) and changes no result. A call reads exactly
// its n elements.
namespace quorl::cpu::detail {

/// The type in which sums of `T` are formed: double for floating point, 64 bits of the same signedness for
/// integers.
template <class T>
struct AccumulateType {
  using type = std::conditional_t<std::is_floating_point_v<T>, double,
                                  std::conditional_t<std::is_signed_v<T>, long, unsigned long>>;
};
template <>
struct AccumulateType<bool> {};

template <class T>
using accumulate_t = typename AccumulateType<T>::type;

/// acc += v[0] + ... + v[n-1]. Integer sums are exact modulo 2^64. A float or double run shorter than one
/// vector is added up in its own precision and then added to acc; a longer one in double lanes, in an order
/// fixed by the level, so a result repeats bit for bit at one level.
struct sum {
  template <class T>
  static void apply(const T* v, accumulate_t<T>& acc, long n, bool aligned);
};

/// acc = the largest of acc and v[0..n). NaN elements are passed over; a NaN acc stays NaN. Of equal values
/// (+0 and -0) the later one wins, acc last.
struct max {
  template <class T>
  static void apply(const T* v, T& acc, long n, bool aligned);
};

/// acc = the smallest of acc and v[0..n), under the rules of `max`.
struct min {
  template <class T>
  static void apply(const T* v, T& acc, long n, bool aligned);
};

}  // namespace quorl::cpu::detail
