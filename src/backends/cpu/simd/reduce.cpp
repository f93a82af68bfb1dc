#include "backends/cpu/simd/reduce.h"

#include <cmath>
#include <cstdint>
#include <limits>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "backends/cpu/simd/reduce.cpp"
#include <hwy/foreach_target.h>

#include "backends/cpu/simd/frame-inl.h"

HWY_BEFORE_NAMESPACE();
namespace quorl::cpu::HWY_NAMESPACE {
namespace {

using detail::accumulate_t;

// The exact sum of a byte run. Signed bytes are biased into the unsigned range, where one instruction adds
// eight of them into a 64-bit lane, and the bias is taken off at the end.
template <class Loader, class T>
HWY_INLINE accumulate_t<T> byte_sum(const T* v, std::size_t n) {
  constexpr std::uint8_t kBias = std::is_signed_v<T> ? 0x80 : 0;
  const hn::ScalableTag<std::uint8_t> d;
  const hn::Repartition<std::uint64_t, decltype(d)> d64;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(v);
  const auto bias = hn::Set(d, kBias);
  const std::size_t lanes = hn::Lanes(d);
  auto total = hn::Zero(d64);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes)
    total = hn::Add(total, hn::SumsOf8(hn::Xor(Loader::load(d, bytes + i), bias)));
  // The lanes past the tail hold the bias, which the Xor turns into 0.
  if (i < n)
    total = hn::Add(total, hn::SumsOf8(hn::Xor(RemainingLoader::load(d, bytes + i, n - i, kBias), bias)));
  const std::uint64_t sum = hn::GetLane(hn::SumOfLanes(d64, total));
  if constexpr (std::is_signed_v<T>) {
    return static_cast<long>(sum - std::uint64_t{kBias} * n);
  } else {
    return sum;
  }
}

template <class T>
void vector_sum(const T* v, accumulate_t<T>& acc, std::size_t n, bool aligned) {
  using Acc = accumulate_t<T>;
  if constexpr (std::is_floating_point_v<T>) {
    acc += reduce_all_<double, SumFold>(v, n, aligned);
  } else if constexpr (sizeof(T) == 1) {
    acc = wrapping_add(acc, aligned ? byte_sum<AlignedLoader>(v, n) : byte_sum<UnAlignedLoader>(v, n));
  } else if (n < hn::Lanes(hn::ScalableTag<T>())) {
    // The frame folds a short run in T, which would wrap.
    Acc total = 0;
    for (std::size_t i = 0; i < n; ++i) total = wrapping_add(total, static_cast<Acc>(v[i]));
    acc = wrapping_add(acc, total);
  } else {
    acc = wrapping_add(acc, reduce_all_<Acc, SumFold>(v, n, aligned));
  }
}

// The running extremum: a NaN element is passed over, a NaN lane gives way to any number, and of equal
// values the newer one (b) is kept. The lanes past a tail hold NaN or the far end of the integer range, which
// change nothing.
template <bool kMax>
struct ExtremumFold {
  template <class V>
  static HWY_INLINE V lanes(V a, V b) {
    if constexpr (std::is_floating_point_v<hn::TFromV<V>>) {
      const auto wins = kMax ? hn::Gt(a, b) : hn::Lt(a, b);
      return hn::IfThenElse(hn::Or(wins, hn::IsNaN(b)), a, b);
    } else if constexpr (kMax) {
      return hn::Max(a, b);
    } else {
      return hn::Min(a, b);
    }
  }
  template <class T>
  static T elements(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(b)) return a;
    }
    return (kMax ? a > b : a < b) ? a : b;
  }
  template <class T>
  static constexpr T kIdentity = std::is_floating_point_v<T> ? std::numeric_limits<T>::quiet_NaN()
                                 : kMax                      ? std::numeric_limits<T>::lowest()
                                                             : std::numeric_limits<T>::max();
};

template <bool kMax, class T>
HWY_INLINE void extremum(const T* v, T& acc, std::size_t n, bool aligned) {
  // The fold is NaN only when no element counts; a NaN acc stays NaN, and of equal values acc is kept.
  const T folded = reduce_all_<T, ExtremumFold<kMax>>(v, n, aligned);
  if (kMax ? folded > acc : folded < acc) acc = folded;
}

template <class T>
void vector_max(const T* v, T& acc, std::size_t n, bool aligned) {
  extremum<true>(v, acc, n, aligned);
}

template <class T>
void vector_min(const T* v, T& acc, std::size_t n, bool aligned) {
  extremum<false>(v, acc, n, aligned);
}

// The running value and position of one vector of columns after a row of them: a position lane follows the
// comparison of its value lane, as wide as it.
template <bool kMax, class DU, class V, class VU>
HWY_INLINE void search_step(DU du, V v, VU t, V& value, VU& position) {
  const auto better = kMax ? hn::Gt(v, value) : hn::Lt(v, value);
  value = hn::IfThenElse(better, v, value);
  position = hn::IfThenElse(hn::RebindMask(du, better), t, position);
}

// Vectors of columns, kVectors at a time, through every row of the block while their running values stay in
// registers: chains of comparisons that wait on each other in no way. The last vector may be a tail. Without
// positions a row costs a comparison and a blend a vector.
template <bool kMax, bool kPositions, std::size_t kVectors, class T>
HWY_INLINE void search_vectors(const T* rows, std::size_t step, std::size_t n, std::size_t count, T* best,
                               detail::position_t<T>* at, detail::position_t<T> first) {
  using Position = detail::position_t<T>;
  const hn::ScalableTag<T> d;
  const hn::RebindToUnsigned<decltype(d)> du;
  const std::size_t lanes = hn::Lanes(d);
  hn::Vec<decltype(d)> value[kVectors];
  hn::Vec<decltype(du)> position[kVectors];
  for (std::size_t j = 0; j < kVectors; ++j) {
    value[j] = hn::LoadU(d, best + j * lanes);
    if constexpr (kPositions) position[j] = hn::LoadU(du, at + j * lanes);
  }
  const auto step_to = [&](auto v, auto t, std::size_t j) {
    if constexpr (kPositions) {
      search_step<kMax>(du, v, t, value[j], position[j]);
    } else {
      value[j] = hn::IfThenElse(kMax ? hn::Gt(v, value[j]) : hn::Lt(v, value[j]), v, value[j]);
    }
  };
  const bool whole = kVectors * lanes <= count;
  for (std::size_t r = 0; r < n; ++r) {
    const T* row = rows + r * step;
    const auto t = hn::Set(du, static_cast<Position>(first + r));
    for (std::size_t j = 0; j + 1 < kVectors; ++j) step_to(hn::LoadU(d, row + j * lanes), t, j);
    const std::size_t last = (kVectors - 1) * lanes;
    step_to(whole ? hn::LoadU(d, row + last) : RemainingLoader::load(d, row + last, count - last), t,
            kVectors - 1);
  }
  for (std::size_t j = 0; j < kVectors; ++j) {
    hn::StoreU(value[j], d, best + j * lanes);
    if constexpr (kPositions) hn::StoreU(position[j], du, at + j * lanes);
  }
}

template <bool kMax, bool kPositions, class T>
void column_extremum(const T* rows, std::size_t step, std::size_t n, std::size_t count, T* best,
                     detail::position_t<T>* at, detail::position_t<T> first) {
  constexpr std::size_t kVectors = 4;
  const std::size_t lanes = hn::Lanes(hn::ScalableTag<T>());
  // A null `at` takes no offset.
  const auto at_column = [at](std::size_t k) { return kPositions ? at + k : nullptr; };
  std::size_t k = 0;
  for (; k + kVectors * lanes <= count; k += kVectors * lanes)
    search_vectors<kMax, kPositions, kVectors>(rows + k, step, n, count - k, best + k, at_column(k), first);
  for (; k < count; k += lanes)
    search_vectors<kMax, kPositions, 1>(rows + k, step, n, count - k, best + k, at_column(k), first);
}

template <bool kMax, class T>
void column_extremum(const T* rows, std::size_t step, std::size_t n, std::size_t count, T* best,
                     detail::position_t<T>* at, detail::position_t<T> first) {
  if (at == nullptr) return column_extremum<kMax, false>(rows, step, n, count, best, at, first);
  column_extremum<kMax, true>(rows, step, n, count, best, at, first);
}

template <class T>
void column_max(const T* rows, std::size_t step, std::size_t n, std::size_t count, T* best,
                detail::position_t<T>* at, detail::position_t<T> first) {
  column_extremum<true>(rows, step, n, count, best, at, first);
}

template <class T>
void column_min(const T* rows, std::size_t step, std::size_t n, std::size_t count, T* best,
                detail::position_t<T>* at, detail::position_t<T> first) {
  column_extremum<false>(rows, step, n, count, best, at, first);
}

}  // namespace
}  // namespace quorl::cpu::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quorl::cpu::detail {

template <class T>
void sum::apply(const T* v, accumulate_t<T>& acc, long n, bool aligned) {
  QUORL_DISPATCH(vector_sum<T>)(v, acc, kernel_count(n), aligned);
}

template <class T>
void max::apply(const T* v, T& acc, long n, bool aligned) {
  QUORL_DISPATCH(vector_max<T>)(v, acc, kernel_count(n), aligned);
}

template <class T>
void min::apply(const T* v, T& acc, long n, bool aligned) {
  QUORL_DISPATCH(vector_min<T>)(v, acc, kernel_count(n), aligned);
}

template <class T>
void column_max::apply(const T* rows, long step, long n, long count, T* best, position_t<T>* at,
                       position_t<T> first) {
  const auto kernel = QUORL_DISPATCH(column_max<T>);
  kernel(rows, kernel_count(step), kernel_count(n), kernel_count(count), best, at, first);
}

template <class T>
void column_min::apply(const T* rows, long step, long n, long count, T* best, position_t<T>* at,
                       position_t<T> first) {
  const auto kernel = QUORL_DISPATCH(column_min<T>);
  kernel(rows, kernel_count(step), kernel_count(n), kernel_count(count), best, at, first);
}

#define QUORL_REDUCE_TYPE(T)                                                                      \
  template void sum::apply(const T*, accumulate_t<T>&, long, bool);                               \
  template void max::apply(const T*, T&, long, bool);                                             \
  template void min::apply(const T*, T&, long, bool);                                             \
  template void column_max::apply(const T*, long, long, long, T*, position_t<T>*, position_t<T>); \
  template void column_min::apply(const T*, long, long, long, T*, position_t<T>*, position_t<T>);

QUORL_REDUCE_TYPE(float)
QUORL_REDUCE_TYPE(double)
QUORL_REDUCE_TYPE(int)
QUORL_REDUCE_TYPE(unsigned)
QUORL_REDUCE_TYPE(signed char)
QUORL_REDUCE_TYPE(unsigned char)

#undef QUORL_REDUCE_TYPE

}  // namespace quorl::cpu::detail
#endif
