#include "backends/cpu/simd/softmax.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "backends/cpu/simd/softmax.cpp"
#include <hwy/foreach_target.h>

#include <hwy/contrib/math/math-inl.h>

#include "backends/cpu/simd/frame-inl.h"

HWY_BEFORE_NAMESPACE();
namespace quorl::cpu::HWY_NAMESPACE {
namespace {

template <class T>
HWY_INLINE void fill_nan(T* row, std::size_t n) {
  std::fill(row, row + n, std::numeric_limits<T>::quiet_NaN());
}

// The largest element of x[0..n), n >= 1; false when the row holds a NaN.
template <class T>
HWY_INLINE bool find_max(const T* x, std::size_t n, T& max) {
  const hn::ScalableTag<T> d;
  const std::size_t lanes = hn::Lanes(d);
  auto best = hn::Set(d, x[0]);
  auto nan = hn::Zero(d);
  const auto visit = [&](hn::Vec<decltype(d)> v) HWY_ATTR {
    best = hn::Max(best, v);
    nan = hn::Or(nan, hn::VecFromMask(d, hn::IsNaN(v)));
  };
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) visit(hn::LoadU(d, x + i));
  // The lanes beyond the row repeat its first element, which changes neither result.
  if (i < n) visit(RemainingLoader::load(d, x + i, n - i, x[0]));
  if (!hn::AllFalse(d, hn::MaskFromVec(nan))) return false;
  max = hn::GetLane(hn::MaxOfLanes(d, best));
  return true;
}

// sum exp(x[i] - max) in double, storing each exponential in y when `Store`.
template <bool Store, class T>
HWY_INLINE double sum_exp(const T* x, T* y, std::size_t n, T max) {
  const hn::ScalableTag<T> d;
  const WideTag<decltype(d)> dd;
  const std::size_t lanes = hn::Lanes(d);
  const auto shift = hn::Set(d, max);
  auto acc = hn::Zero(dd);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    const auto e = hn::Exp(d, hn::Sub(hn::LoadU(d, x + i), shift));
    if constexpr (Store) hn::StoreU(e, d, y + i);
    acc = add_wide(d, acc, e);
  }
  if (i < n) {
    const std::size_t count = n - i;
    const auto e = hn::IfThenElseZero(
        hn::FirstN(d, count), hn::Exp(d, hn::Sub(RemainingLoader::load(d, x + i, count, max), shift)));
    if constexpr (Store) RemainingLoader::store(e, d, y + i, count);
    acc = add_wide(d, acc, e);
  }
  return frame::fold_lanes<double, SumFold>(dd, acc);
}

template <class T>
HWY_INLINE void softmax_row(const T* x, T* y, std::size_t n) {
  T max;
  if (!find_max(x, n, max)) return fill_nan(y, n);
  const auto divisor = hn::Set(hn::ScalableTag<T>(), static_cast<T>(sum_exp<true>(x, y, n, max)));
  map_(y, y, n, [divisor](auto, auto e) HWY_ATTR { return hn::Div(e, divisor); });
}

template <class T>
HWY_INLINE void log_softmax_row(const T* x, T* y, std::size_t n) {
  T max;
  if (!find_max(x, n, max)) return fill_nan(y, n);
  const hn::ScalableTag<T> d;
  const auto shift = hn::Set(d, max);
  const auto log_sum = hn::Set(d, static_cast<T>(std::log(sum_exp<false>(x, y, n, max))));
  map_(x, y, n, [shift, log_sum](auto, auto v) HWY_ATTR { return hn::Sub(hn::Sub(v, shift), log_sum); });
}

template <class T>
HWY_INLINE void log_softmax_grad_row(const T* y, const T* g, T* out, std::size_t n) {
  const hn::ScalableTag<T> d;
  const std::size_t lanes = hn::Lanes(d);
  const auto scale = hn::Set(d, static_cast<T>(sum_wide_(g, n)));
  auto nan = hn::Zero(d);
  const auto grad = [&](hn::Vec<decltype(d)> yv, hn::Vec<decltype(d)> gv) HWY_ATTR {
    nan = hn::Or(nan, hn::VecFromMask(d, hn::IsNaN(yv)));
    return hn::Sub(gv, hn::Mul(hn::Exp(d, yv), scale));
  };
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) hn::StoreU(grad(hn::LoadU(d, y + i), hn::LoadU(d, g + i)), d, out + i);
  if (i < n) {
    const std::size_t count = n - i;
    const auto value = grad(RemainingLoader::load(d, y + i, count), RemainingLoader::load(d, g + i, count));
    RemainingLoader::store(value, d, out + i, count);
  }
  if (!hn::AllFalse(d, hn::MaskFromVec(nan))) fill_nan(out, n);
}

// (g - dot) * y, a float lane formed in double and rounded once.
template <class D>
HWY_INLINE hn::Vec<D> softmax_grad_lanes(D d, hn::Vec<D> y, hn::Vec<D> g, double dot) {
  const WideTag<D> dd;
  if constexpr (std::is_same_v<hn::TFromD<D>, double>) {
    return hn::Mul(hn::Sub(g, hn::Set(dd, dot)), y);
  } else {
    const hn::Half<D> dh;
    const auto half = [&](hn::Vec<decltype(dh)> yh, hn::Vec<decltype(dh)> gh) HWY_ATTR {
      return hn::DemoteTo(dh,
                          hn::Mul(hn::Sub(hn::PromoteTo(dd, gh), hn::Set(dd, dot)), hn::PromoteTo(dd, yh)));
    };
    return hn::Combine(d, half(hn::UpperHalf(dh, y), hn::UpperHalf(dh, g)),
                       half(hn::LowerHalf(dh, y), hn::LowerHalf(dh, g)));
  }
}

template <class T>
HWY_INLINE void softmax_grad_row(const T* y, const T* g, T* out, std::size_t n) {
  const hn::ScalableTag<T> d;
  const WideTag<decltype(d)> dd;
  const std::size_t lanes = hn::Lanes(d);
  // Each product is rounded to T before it joins the sum in double.
  auto acc = hn::Zero(dd);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes)
    acc = add_wide(d, acc, hn::Mul(hn::LoadU(d, y + i), hn::LoadU(d, g + i)));
  if (i < n) {
    acc = add_wide(d, acc,
                   hn::Mul(RemainingLoader::load(d, y + i, n - i), RemainingLoader::load(d, g + i, n - i)));
  }
  const double dot = frame::fold_lanes<double, SumFold>(dd, acc);
  map2_(y, g, out, n,
        [dot](auto dv, auto yv, auto gv) HWY_ATTR { return softmax_grad_lanes(dv, yv, gv, dot); });
}

template <class T>
void softmax_grad_rows_at(const T* y, const T* g, T* out, std::size_t rows, std::size_t n) {
  for (std::size_t r = 0; r < rows; ++r) softmax_grad_row(y + r * n, g + r * n, out + r * n, n);
}

template <class T>
void softmax_rows_at(const T* x, T* y, std::size_t rows, std::size_t n) {
  for (std::size_t r = 0; r < rows; ++r) softmax_row(x + r * n, y + r * n, n);
}

template <class T>
void log_softmax_rows_at(const T* x, T* y, std::size_t rows, std::size_t n) {
  for (std::size_t r = 0; r < rows; ++r) log_softmax_row(x + r * n, y + r * n, n);
}

template <class T>
void log_softmax_grad_rows_at(const T* y, const T* g, T* out, std::size_t rows, std::size_t n) {
  for (std::size_t r = 0; r < rows; ++r) log_softmax_grad_row(y + r * n, g + r * n, out + r * n, n);
}

}  // namespace
}  // namespace quorl::cpu::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quorl::cpu::detail {

template <class T>
void softmax_rows(const T* x, T* y, long rows, long n) {
  QUORL_DISPATCH(softmax_rows_at<T>)(x, y, kernel_count(rows), kernel_count(n));
}

template <class T>
void softmax_grad_rows(const T* y, const T* g, T* out, long rows, long n) {
  QUORL_DISPATCH(softmax_grad_rows_at<T>)(y, g, out, kernel_count(rows), kernel_count(n));
}

template <class T>
void log_softmax_rows(const T* x, T* y, long rows, long n) {
  QUORL_DISPATCH(log_softmax_rows_at<T>)(x, y, kernel_count(rows), kernel_count(n));
}

template <class T>
void log_softmax_grad_rows(const T* y, const T* g, T* out, long rows, long n) {
  QUORL_DISPATCH(log_softmax_grad_rows_at<T>)(y, g, out, kernel_count(rows), kernel_count(n));
}

template void softmax_rows(const float*, float*, long, long);
template void softmax_rows(const double*, double*, long, long);
template void softmax_grad_rows(const float*, const float*, float*, long, long);
template void softmax_grad_rows(const double*, const double*, double*, long, long);
template void log_softmax_rows(const float*, float*, long, long);
template void log_softmax_rows(const double*, double*, long, long);
template void log_softmax_grad_rows(const float*, const float*, float*, long, long);
template void log_softmax_grad_rows(const double*, const double*, double*, long, long);

}  // namespace quorl::cpu::detail
#endif
