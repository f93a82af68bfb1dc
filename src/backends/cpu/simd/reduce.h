#pragma once

#include <cstdint>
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

/// The lane type in which `column_max` and `column_min` carry positions: an unsigned integer as wide as `T`.
template <class T>
using position_t = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                                      std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;

/// Continues the first strict extremum of each of `count` columns over `n` rows: element k of row r is
/// rows[r * step + k], and where it is larger than best[k] (in the order of `T`, ordered for floating point,
/// so a NaN never wins and a NaN best stays), best[k] takes it and at[k] = first + r. `best` and `at` hold
/// every lane of the vectors that cover `count` columns, which are worked and mean nothing past `count`. A
/// null `at` carries no positions.
struct column_max {
  template <class T>
  static void apply(const T* rows, long step, long n, long count, T* best, position_t<T>* at,
                    position_t<T> first);
};

/// As `column_max`, where an element is smaller than best[k].
struct column_min {
  template <class T>
  static void apply(const T* rows, long step, long n, long count, T* best, position_t<T>* at,
                    position_t<T> first);
};

}  // namespace quorl::cpu::detail
