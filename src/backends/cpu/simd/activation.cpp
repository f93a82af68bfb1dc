/*
 * Computes activation functions and their gradients over arrays with Highway, at several
 * instruction-set levels. `foreach_target.h` includes this same file again for each further
 * target, and each pass puts its own copy of the kernels into another HWY_NAMESPACE. A kernel
 * hands a small lane function to `map_` (one input) or `map2_` (two inputs) of the frame, which
 * walks the array. The part under HWY_ONCE is compiled a single time: its macros define `forward`
 * and `backward` of each tag, which pass the count through `kernel_count` and dispatch to a
 * kernel.
 */
#include "backends/cpu/simd/activation.h"

#include <type_traits>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "backends/cpu/simd/activation.cpp"
#include <hwy/foreach_target.h>

#include <hwy/contrib/math/math-inl.h>

#include "backends/cpu/simd/frame-inl.h"

HWY_BEFORE_NAMESPACE();
namespace quorl::cpu::HWY_NAMESPACE {
namespace {

// The constants of the sigmoid approximation, as float; double lanes widen them exactly.
constexpr float kLow = -11.5f;
constexpr float kHigh = 11.5f;
constexpr float kScale = 0x1.555556p-4f;  // the float nearest 1/12
constexpr float kA5 = 0x1.3700dep-7f;
constexpr float kA4 = 0x1.0c3af0p-4f;
constexpr float kA3 = 0x1.c6c584p-3f;
constexpr float kA2 = 0x1.0fc234p-1f;
constexpr float kA1 = 0x1.b5ee76p-1f;
constexpr float kA0 = 0x1.00001ep-1f;
constexpr float kB4 = 0x1.0c3a54p-3f;
constexpr float kB3 = 0x1.ad156ap-22f;
constexpr float kB2 = 0x1.dc7578p-1f;
constexpr float kB1 = 0x1.6ac66cp-20f;
constexpr float kB0 = 1.0f;

// Two Chebyshev series in u = clamp(x) / 12 by Clenshaw's recurrence, their quotient rounded once. Every
// step is pinned: results must not change with the level beyond the fusing of MulAdd. A NaN becomes the
// upper bound here.
template <class D, class V>
HWY_INLINE V sigmoid_approx(D d, V x) {
  using T = hn::TFromD<D>;
  const auto c = [d](float value) HWY_ATTR { return hn::Set(d, static_cast<T>(value)); };
  // Clamping comes first because the series are meant for |u| below 1: x = 20 becomes 11.5, so u
  // is about 0.958 and t about 1.917.
  const V clamped = hn::Min(hn::Max(x, c(kLow)), c(kHigh));
  const V u = hn::Mul(clamped, c(kScale));
  const V t = hn::Add(u, u);
  const V p1 = hn::MulAdd(t, c(kA5), c(kA4));
  // A full Clenshaw step would also subtract the leading coefficient here and in `q2`. The code
  // does not, so `kA3` and `kB2` have to hold values already reduced by `kA5` and `kB4`; replacing
  // one of these constants alone breaks the fit.
  const V p2 = hn::MulAdd(t, p1, c(kA3));
  const V p3 = hn::Sub(hn::MulAdd(t, p2, c(kA2)), p1);
  const V p4 = hn::Sub(hn::MulAdd(t, p3, c(kA1)), p2);
  const V numerator = hn::Sub(hn::MulAdd(p4, u, c(kA0)), p3);
  const V q1 = hn::MulAdd(t, c(kB4), c(kB3));
  const V q2 = hn::MulAdd(t, q1, c(kB2));
  const V q3 = hn::Sub(hn::MulAdd(t, q2, c(kB1)), q1);
  const V denominator = hn::Sub(hn::MulAdd(q3, u, c(kB0)), q2);
  return hn::Div(numerator, denominator);
}

// Integer sigmoids and SiLUs: every constant but 1 truncates to 0, so the approximation is 0 throughout.
template <class T>
HWY_INLINE void zeros(T* out, const T* in, std::size_t n, bool aligned) {
  map_(
      in, out, n, [](auto d, auto) HWY_ATTR { return hn::Zero(d); }, aligned);
}

// The unnamed parameter is the slope, taken so that one macro can call each kernel with the same
// arguments. For unsigned types the output equals the input, since a lane that is not above 0 is 0
// already.
template <class T>
void relu_fwd(T* out, const T* in, T, std::size_t n, bool aligned) {
  map_(
      in, out, n, [](auto d, auto x) HWY_ATTR { return hn::IfThenElseZero(hn::Gt(x, hn::Zero(d)), x); },
      aligned);
}

template <class T>
void relu_bwd(T* out, const T* x, const T* grad, T, std::size_t n, bool aligned) {
  map2_(
      x, grad, out, n,
      [](auto d, auto x, auto g) HWY_ATTR { return hn::IfThenElseZero(hn::Gt(x, hn::Zero(d)), g); }, aligned);
}

template <class T>
void leaky_relu_fwd(T* out, const T* in, T slope, std::size_t n, bool aligned) {
  // Broadcast once outside the loop with the full-width tag, so the frame must call the lambda
  // with vectors of that width. As the slope has the element type, integers multiply and wrap:
  // signed char slope 3 and x = -100 give -300, stored as -44.
  const auto s = hn::Set(hn::ScalableTag<T>(), slope);
  map_(
      in, out, n,
      [s](auto d, auto x)
          HWY_ATTR { return hn::IfThenElse(hn::Gt(x, hn::Zero(d)), x, wrapping_mul_lanes(d, s, x)); },
      aligned);
}

template <class T>
void leaky_relu_bwd(T* out, const T* x, const T* grad, T slope, std::size_t n, bool aligned) {
  const auto s = hn::Set(hn::ScalableTag<T>(), slope);
  map2_(
      x, grad, out, n,
      [s](auto d, auto x, auto g)
          HWY_ATTR { return hn::IfThenElse(hn::Gt(x, hn::Zero(d)), g, wrapping_mul_lanes(d, s, g)); },
      aligned);
}

template <class T>
void sigmoid_fwd(T* out, const T* in, T, std::size_t n, bool aligned) {
  if constexpr (std::is_floating_point_v<T>) {
    // The approximation's clamp loses a NaN, so those lanes take x itself.
    map_(
        in, out, n,
        [](auto d, auto x) HWY_ATTR { return hn::IfThenElse(hn::IsNaN(x), x, sigmoid_approx(d, x)); },
        aligned);
  } else {
    zeros(out, in, n, aligned);
  }
}

template <class T>
void sigmoid_bwd(T* out, const T* y, const T* grad, T, std::size_t n, bool aligned) {
  // No integer branch is needed: y = 0, the integer forward result, gives (1 - 0) × 0 × grad = 0.
  // Other integer values follow the formula with wrapping, so y = 3, grad = 2 gives -12 in int.
  map2_(
      y, grad, out, n,
      [](auto d, auto y, auto g) HWY_ATTR {
        return wrapping_mul_lanes(d, wrapping_mul_lanes(d, hn::Sub(hn::Set(d, T{1}), y), y), g);
      },
      aligned);
}

template <class T>
void silu_fwd(T* out, const T* in, T, std::size_t n, bool aligned) {
  if constexpr (std::is_floating_point_v<T>) {
    // There is no NaN select as in `sigmoid_fwd`: the product with the unclamped x brings the NaN
    // back.
    map_(
        in, out, n, [](auto d, auto x) HWY_ATTR { return hn::Mul(sigmoid_approx(d, x), x); }, aligned);
  } else {
    zeros(out, in, n, aligned);
  }
}

template <class T>
void silu_bwd(T* out, const T* x, const T* grad, T, std::size_t n, bool aligned) {
  if constexpr (std::is_floating_point_v<T>) {
    map2_(
        x, grad, out, n,
        [](auto d, auto x, auto g) HWY_ATTR {
          const auto one = hn::Set(d, T{1});
          const auto s = sigmoid_approx(d, x);
          return hn::Mul(hn::Mul(s, hn::MulAdd(x, hn::Sub(one, s), one)), g);
        },
        aligned);
  } else {
    zeros(out, x, n, aligned);
  }
}

template <class T>
void atan_fwd(T* out, const T* in, T, std::size_t n, bool aligned) {
  map_(
      in, out, n, [](auto d, auto x) HWY_ATTR { return hn::Atan(d, x); }, aligned);
}

template <class T>
void atan_bwd(T* out, const T* x, const T* grad, T, std::size_t n, bool aligned) {
  // The divisor is at least 1 for any x but NaN, so it cannot be zero. When x × x overflows to
  // infinity, a finite gradient gives 0. For x = 2, grad = 10 the result is 10 / 5 = 2.
  map2_(
      x, grad, out, n,
      [](auto d, auto x, auto g) HWY_ATTR { return hn::Div(g, hn::MulAdd(x, x, hn::Set(d, T{1}))); },
      aligned);
}

}  // namespace
}  // namespace quorl::cpu::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quorl::cpu::detail {

// The tag is pasted into the kernel name, so a new tag needs kernels named with `_fwd` and `_bwd`
// that accept these arguments in this order.
#define QUORL_ACTIVATION_BODIES(tag)                                                     \
  template <class T>                                                                     \
  void tag::forward(T* out, const T* in, T slope, long n, bool aligned) {                \
    QUORL_DISPATCH(tag##_fwd<T>)(out, in, slope, kernel_count(n), aligned);              \
  }                                                                                      \
  template <class T>                                                                     \
  void tag::backward(T* out, const T* x, const T* grad, T slope, long n, bool aligned) { \
    QUORL_DISPATCH(tag##_bwd<T>)(out, x, grad, slope, kernel_count(n), aligned);         \
  }

#define QUORL_ACTIVATION_TYPE(tag, T)                      \
  template void tag::forward(T*, const T*, T, long, bool); \
  template void tag::backward(T*, const T*, const T*, T, long, bool);

#define QUORL_ACTIVATION_FLOATS(tag) \
  QUORL_ACTIVATION_BODIES(tag)       \
  QUORL_ACTIVATION_TYPE(tag, float)  \
  QUORL_ACTIVATION_TYPE(tag, double)

#define QUORL_ACTIVATION_NUMBERS(tag)     \
  QUORL_ACTIVATION_FLOATS(tag)            \
  QUORL_ACTIVATION_TYPE(tag, int)         \
  QUORL_ACTIVATION_TYPE(tag, unsigned)    \
  QUORL_ACTIVATION_TYPE(tag, signed char) \
  QUORL_ACTIVATION_TYPE(tag, unsigned char)

// `atan` goes through FLOATS alone because `hn::Atan` takes floating-point lanes.
QUORL_ACTIVATION_NUMBERS(relu)
QUORL_ACTIVATION_NUMBERS(leaky_relu)
QUORL_ACTIVATION_NUMBERS(sigmoid)
QUORL_ACTIVATION_NUMBERS(silu)
QUORL_ACTIVATION_FLOATS(atan)

#undef QUORL_ACTIVATION_BODIES
#undef QUORL_ACTIVATION_TYPE
#undef QUORL_ACTIVATION_FLOATS
#undef QUORL_ACTIVATION_NUMBERS

}  // namespace quorl::cpu::detail
#endif
