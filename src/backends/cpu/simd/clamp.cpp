/*
 * Limits values to a range and masks gradients by that same range, one vector at a time. Both
 * kernels broadcast the bounds once and leave loop and tail to map_ or map2_; the public functions
 * pick the copy for the current level. Floating point and integers take separate branches, because
 * NaN and signed zeros matter for the former alone.
 */
#include "backends/cpu/simd/clamp.h"

#include <type_traits>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "backends/cpu/simd/clamp.cpp"
#include <hwy/foreach_target.h>

#include "backends/cpu/simd/frame-inl.h"

HWY_BEFORE_NAMESPACE();
namespace quorl::cpu::HWY_NAMESPACE {
namespace {

template <class T>
void simd_clamp_fwd(T* out, const T* in, T lo, T hi, std::size_t n, bool aligned) {
  const hn::ScalableTag<T> d;
  const auto low = hn::Set(d, lo);
  const auto high = hn::Set(d, hi);
  map_(
      in, out, n,
      [low, high](auto, auto x) HWY_ATTR {
        if constexpr (std::is_floating_point_v<T>) {
          // Written out, since Min and Max leave NaN and the signed zeros to the instruction set.
          const auto t = hn::IfThenElse(hn::Gt(low, x), low, x);
          // Comparisons with NaN are false, so a NaN x passes both selections. The upper bound is
          // applied last and wins: lo = 5, hi = 3, x = 4 gives t = 5, then 3.
          return hn::IfThenElse(hn::Ge(t, high), high, t);
        } else {
          // Max must come before Min to keep the same rule for crossed bounds.
          return hn::Min(hn::Max(x, low), high);
        }
      },
      aligned);
}

template <class T>
void simd_clamp_bwd(T* out, const T* x, const T* grad, T lo, T hi, std::size_t n, bool aligned) {
  const hn::ScalableTag<T> d;
  const auto low = hn::Set(d, lo);
  const auto high = hn::Set(d, hi);
  map2_(
      x, grad, out, n,
      [low, high](auto, auto v, auto g) HWY_ATTR {
        if constexpr (std::is_floating_point_v<T>) {
          // The mask selects whole lanes of g instead of multiplying by 0 or 1, so an infinite
          // gradient outside the range becomes 0, not NaN.
          return hn::IfThenElseZero(hn::And(hn::Ge(v, low), hn::Le(v, high)), g);
        } else {
          // Integers have no Ge or Le here; without NaN, outside is the exact complement of inside.
          return hn::IfThenZeroElse(hn::Or(hn::Lt(v, low), hn::Gt(v, high)), g);
        }
      },
      aligned);
}

}  // namespace
}  // namespace quorl::cpu::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quorl::cpu::detail {

template <class T>
void clamp::forward(T* out, const T* in, T lo, T hi, long n, bool aligned) {
  QUORL_DISPATCH(simd_clamp_fwd<T>)(out, in, lo, hi, kernel_count(n), aligned);
}

template <class T>
void clamp::backward(T* out, const T* x, const T* grad, T lo, T hi, long n, bool aligned) {
  QUORL_DISPATCH(simd_clamp_bwd<T>)(out, x, grad, lo, hi, kernel_count(n), aligned);
}

// T is deduced from the parameter lists, and each type named below gets both directions.
#define QUORL_CLAMP_TYPE(T)                                     \
  template void clamp::forward(T*, const T*, T, T, long, bool); \
  template void clamp::backward(T*, const T*, const T*, T, T, long, bool);

QUORL_CLAMP_TYPE(float)
QUORL_CLAMP_TYPE(double)
QUORL_CLAMP_TYPE(int)
QUORL_CLAMP_TYPE(unsigned)
QUORL_CLAMP_TYPE(signed char)
QUORL_CLAMP_TYPE(unsigned char)

#undef QUORL_CLAMP_TYPE

}  // namespace quorl::cpu::detail
#endif
