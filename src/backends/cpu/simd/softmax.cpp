#include "backends/cpu/simd/softmax.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>

#include "backends/cpu/simd/blocks.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "backends/cpu/simd/softmax.cpp"
#include <hwy/foreach_target.h>

#include <hwy/aligned_allocator.h>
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

// A strip of `kSideBySideRows` rows side by side: lane l of vector v holds row v * lanes + l. Each lane takes
// exactly the steps that `softmax_row` or `log_softmax_row` takes on its row, in the same order; only the
// largest element may come out as the other signed zero, which changes no difference from it.
template <class T>
class Strip {
 public:
  static constexpr std::size_t kRows = detail::kSideBySideRows<T>;

  Strip(const T* x, std::size_t step, std::size_t rows, std::size_t n)
      : x_(x), step_(step), rows_(rows), n_(n) {}

  // Softmax (or log-softmax) of the strip into `buffer`, element j of row r at buffer[j * kRows + r].
  // Returns which rows hold a NaN, one bit a row; theirs are left unfinished.
  template <bool kLog>
  std::size_t run(T* buffer) const {
    V max[kVectors];
    const std::size_t nan = gather(buffer, max);
    for (std::size_t v = 0; v < kVectors; ++v) {
      T* column = buffer + v * kLanes;
      const V divisor = sum_exp<kLog>(column, max[v]);
      for (std::size_t j = 0; j < n_; ++j) {
        T* at = column + j * kRows;
        if constexpr (kLog) {
          hn::Store(hn::Sub(hn::Sub(hn::Load(d_, at), max[v]), divisor), d_, at);
        } else {
          hn::Store(hn::Div(hn::Load(d_, at), divisor), d_, at);
        }
      }
    }
    return nan;
  }

 private:
  using D = hn::ScalableTag<T>;
  using V = hn::Vec<D>;
  using DW = WideTag<D>;
  using VW = hn::Vec<DW>;
  static constexpr std::size_t kLanes = hn::MaxLanes(D());
  static constexpr std::size_t kVectors = kRows / kLanes;
  // The double lanes of a row's sum: element j joins part j % kParts, as `add_wide` adds a row.
  static constexpr std::size_t kParts = hn::MaxLanes(DW());

  // Copies the strip into `buffer`, its lines being read once, and sets each row's largest element.
  // Returns the rows that hold a NaN.
  std::size_t gather(T* buffer, V* max) const {
    V nan[kVectors];
    for (std::size_t v = 0; v < kVectors; ++v) {
      max[v] = load(0, v);
      nan[v] = hn::Zero(d_);
    }
    for (std::size_t j = 0; j < n_; ++j) {
      for (std::size_t v = 0; v < kVectors; ++v) {
        const V x = load(j, v);
        hn::Store(x, d_, buffer + j * kRows + v * kLanes);
        max[v] = hn::Max(max[v], x);
        nan[v] = hn::Or(nan[v], hn::VecFromMask(d_, hn::IsNaN(x)));
      }
    }
    std::size_t rows = 0;
    for (std::size_t v = 0; v < kVectors; ++v) {
      HWY_ALIGN T lanes[kLanes];
      hn::Store(nan[v], d_, lanes);
      // A lane that met a NaN is all ones, itself a NaN.
      for (std::size_t l = 0; l < kLanes; ++l) {
        if (std::isnan(lanes[l])) rows |= std::size_t{1} << (v * kLanes + l);
      }
    }
    return rows;
  }

  // Vector v of rows at element j; the lanes past the strip's last row are 0.
  V load(std::size_t j, std::size_t v) const {
    const T* at = x_ + j * step_ + v * kLanes;
    if (rows_ == kRows) return hn::LoadU(d_, at);
    const std::size_t first = v * kLanes;
    if (first >= rows_) return hn::Zero(d_);
    return rows_ - first >= kLanes ? hn::LoadU(d_, at) : RemainingLoader::load(d_, at, rows_ - first);
  }

  // The sum of exp(x - max) of each row of `column` (a vector of rows, kRows apart), with each exponential
  // stored in place unless `kLog`. Returns the sums as T, or their logarithms when `kLog`.
  template <bool kLog>
  V sum_exp(T* column, V max) const {
    VW parts[kParts][2];
    for (auto& part : parts) part[0] = part[1] = hn::Zero(dw_);
    const auto add = [&](std::size_t part, std::size_t j) HWY_ATTR {
      T* at = column + j * kRows;
      const V e = hn::Exp(d_, hn::Sub(hn::Load(d_, at), max));
      if constexpr (!kLog) hn::Store(e, d_, at);
      if constexpr (sizeof(T) == 4) {
        const hn::Half<D> dh;
        parts[part][0] = hn::Add(parts[part][0], hn::PromoteTo(dw_, hn::LowerHalf(dh, e)));
        parts[part][1] = hn::Add(parts[part][1], hn::PromoteTo(dw_, hn::UpperHalf(dh, e)));
      } else {
        parts[part][0] = hn::Add(parts[part][0], e);
      }
    };
    std::size_t j = 0;
    for (; j + kParts <= n_; j += kParts) {
      for (std::size_t p = 0; p < kParts; ++p) add(p, j + p);
    }
    for (std::size_t p = 0; j < n_; ++p, ++j) add(p, j);
    // Each row's parts in lane order, as `fold_lanes` adds them.
    HWY_ALIGN double sums[kParts][2 * kParts];
    for (std::size_t p = 0; p < kParts; ++p) {
      hn::Store(parts[p][0], dw_, sums[p]);
      hn::Store(parts[p][1], dw_, sums[p] + kParts);
    }
    HWY_ALIGN T lanes[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
      double sum = sums[0][l];
      for (std::size_t p = 1; p < kParts; ++p) sum += sums[p][l];
      lanes[l] = static_cast<T>(kLog ? std::log(sum) : sum);
    }
    return hn::Load(d_, lanes);
  }

  const D d_;
  const DW dw_;
  const T* x_;
  std::size_t step_;
  std::size_t rows_;
  std::size_t n_;
};

template <bool kLog, class T>
void side_by_side_at(const T* x, std::size_t step, T* y, std::size_t rows, std::size_t n) {
  constexpr std::size_t kRows = Strip<T>::kRows;
  const auto buffer = hwy::AllocateAligned<T>(n * kRows);
  for (std::size_t first = 0; first < rows; first += kRows) {
    const std::size_t width = std::min(kRows, rows - first);
    const std::size_t nan = Strip<T>(x + first, step, width, n).template run<kLog>(buffer.get());
    T* out = y + first * n;
    detail::transpose<sizeof(T)>(buffer.get(), static_cast<long>(kRows), out, static_cast<long>(n),
                                 static_cast<long>(n), static_cast<long>(width));
    for (std::size_t r = 0; r < width; ++r) {
      if (nan >> r & 1) fill_nan(out + r * n, n);
    }
  }
}

template <class T>
void softmax_side_by_side_at(const T* x, std::size_t step, T* y, std::size_t rows, std::size_t n) {
  side_by_side_at<false>(x, step, y, rows, n);
}

template <class T>
void log_softmax_side_by_side_at(const T* x, std::size_t step, T* y, std::size_t rows, std::size_t n) {
  side_by_side_at<true>(x, step, y, rows, n);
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
void softmax_side_by_side(const T* x, long step, T* y, long rows, long n) {
  QUORL_DISPATCH(softmax_side_by_side_at<T>)(x, kernel_count(step), y, kernel_count(rows), kernel_count(n));
}

template <class T>
void log_softmax_side_by_side(const T* x, long step, T* y, long rows, long n) {
  QUORL_DISPATCH(log_softmax_side_by_side_at<T>)
  (x, kernel_count(step), y, kernel_count(rows), kernel_count(n));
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
template void softmax_side_by_side(const float*, long, float*, long, long);
template void softmax_side_by_side(const double*, long, double*, long, long);
template void log_softmax_side_by_side(const float*, long, float*, long, long);
template void log_softmax_side_by_side(const double*, long, double*, long, long);
template void softmax_grad_rows(const float*, const float*, float*, long, long);
template void softmax_grad_rows(const double*, const double*, double*, long, long);
template void log_softmax_rows(const float*, float*, long, long);
template void log_softmax_rows(const double*, double*, long, long);
template void log_softmax_grad_rows(const float*, const float*, float*, long, long);
template void log_softmax_grad_rows(const double*, const double*, double*, long, long);

}  // namespace quorl::cpu::detail
#endif
