/*
 * Computes negation, exponential, square root, inverse square root and power over runs of
 * elements, with one compiled variant for each Highway target. foreach_target.h includes this file
 * again per target, so the code between HWY_BEFORE_NAMESPACE and HWY_AFTER_NAMESPACE is compiled
 * repeatedly, and the entries under HWY_ONCE a single time. An `apply` turns its count into a size
 * and goes through QUORL_DISPATCH to a `vector_` function, which hands `map_` a function from one
 * vector to one vector. Both the exponential and the general power end in `exp_lanes`, so they
 * share its limits.
 */
#include "backends/cpu/simd/unary.h"

#include <cmath>
#include <cstring>
#include <limits>

#undef HWY_TARGET_INCLUDE
// This must stay the path of this very file: foreach_target.h includes whatever it names. The
// headers ending in -inl.h come after that include because they too are compiled anew for each
// target.
#define HWY_TARGET_INCLUDE "backends/cpu/simd/unary.cpp"
#include <hwy/foreach_target.h>

#include <hwy/contrib/math/math-inl.h>

#include "backends/cpu/simd/frame-inl.h"

HWY_BEFORE_NAMESPACE();
namespace quorl::cpu::HWY_NAMESPACE {
namespace {

// Above these e^x exceeds the largest finite value; below them Highway's Exp gives 0. Outside this range
// Exp works on meaningless bits (arbitrary values from about 177 for float), slowly when they are subnormal.
template <class T>
constexpr T kExpOverflow = sizeof(T) == 4 ? T(89) : T(710);
// For float, e^-104 is about 6.8e-46, less than half the smallest subnormal of about 1.4e-45, so 0
// is the rounded result. At the other end e^89 is about 4.5e38, past the largest float of about
// 3.4e38.
template <class T>
constexpr T kExpUnderflow = sizeof(T) == 4 ? T(-104) : T(-1000);

template <class T>
constexpr T kInf = std::numeric_limits<T>::infinity();

template <class T>
constexpr T kNaN = std::numeric_limits<T>::quiet_NaN();

// e^x with NaN kept, +inf above the overflow threshold and 0 below the underflow one. Exp itself only sees
// arguments inside them.
template <class D, class V>
HWY_INLINE V exp_lanes(D d, V x) {
  using T = hn::TFromD<D>;
  // Both comparisons below are false for NaN, so `inside` leaves out NaN lanes together with those
  // beyond the thresholds.
  const V high = hn::Set(d, kExpOverflow<T>);
  const auto inside = hn::And(hn::Ge(x, hn::Set(d, kExpUnderflow<T>)), hn::Le(x, high));
  // The usual vector, no lane of which is NaN or out of range, needs none of the choices below.
  if (hn::AllTrue(d, inside)) return hn::Exp(d, x);
  // The inner choice feeds Exp a 0 in the lanes outside, and the outer one clears the 1 that Exp
  // makes of it: a float lane of -200 goes to 0, then 1, then 0.
  const V y = hn::IfThenElseZero(inside, hn::Exp(d, hn::IfThenElseZero(inside, x)));
  // NaN is tested outermost because it also fails `Gt` and would otherwise come out as the 0 in
  // `y`.
  return hn::IfThenElse(hn::IsNaN(x), x, hn::IfThenElse(hn::Gt(x, high), hn::Set(d, kInf<T>), y));
}

template <UnaryOp op>
struct UnaryLanes {
  template <class D, class V>
  HWY_INLINE V operator()(D d, V x) const {
    using T = hn::TFromD<D>;
    if constexpr (op == UnaryOp::Neg) {
      if constexpr (std::is_floating_point_v<T>) {
        // Subtracting from zero would give +0 for an input of +0; flipping the bit gives -0.
        return hn::Xor(x, hn::SignBit(d));
      } else {
        // Lanes wrap: for signed char, 0 - (-128) is -128 again.
        return hn::Sub(hn::Zero(d), x);
      }
    } else if constexpr (op == UnaryOp::Exp) {
      return exp_lanes(d, x);
    } else if constexpr (op == UnaryOp::Sqrt) {
      return hn::Sqrt(x);
    } else {
      // An operation added to UnaryOp without a branch above stops the build here instead of being
      // computed as an inverse square root.
      static_assert(op == UnaryOp::InvSqrt);
      // A negative lane becomes NaN in the root and stays NaN through the division.
      return hn::Div(hn::Set(d, T(1)), hn::Sqrt(x));
    }
  }
};

template <UnaryOp op, class T>
HWY_INLINE void unary_vectors(const T* in, T* out, std::size_t n, bool aligned) {
  map_(in, out, n, UnaryLanes<op>(), aligned);
}

// With `op` fixed in a wrapper, T is the sole template argument, so the name given to the
// QUORL_DISPATCH macro holds no comma.
template <class T>
void vector_neg(const T* in, T* out, std::size_t n, bool aligned) {
  unary_vectors<UnaryOp::Neg>(in, out, n, aligned);
}
template <class T>
void vector_exp(const T* in, T* out, std::size_t n, bool aligned) {
  unary_vectors<UnaryOp::Exp>(in, out, n, aligned);
}
template <class T>
void vector_sqrt(const T* in, T* out, std::size_t n, bool aligned) {
  unary_vectors<UnaryOp::Sqrt>(in, out, n, aligned);
}
template <class T>
void vector_invsqrt(const T* in, T* out, std::size_t n, bool aligned) {
  unary_vectors<UnaryOp::InvSqrt>(in, out, n, aligned);
}

// What an exponent asks of every base, decided once per call.
enum class PowCase { One, Identity, Square, NotANumber, Infinite, General };

// `integer` and `odd` are filled in for General alone; the other cases leave them false and do not
// read them.
struct Exponent {
  PowCase kind;
  bool integer = false;
  bool odd = false;
};

// Infinity has to leave before the integer test: trunc(inf) == inf, and fmod(inf, 2) is NaN, which
// differs from 0, so it would pass as an odd integer. A p of -0 equals 0 and gives One.
template <class T>
Exponent classify(T p) {
  if (std::isnan(p)) return {PowCase::NotANumber};
  if (p == T(0)) return {PowCase::One};
  if (p == T(1)) return {PowCase::Identity};
  if (p == T(2)) return {PowCase::Square};
  if (std::isinf(p)) return {PowCase::Infinite};
  // The remainder is compared with 0, not 1, since fmod keeps the sign: 3 gives 1 and -3 gives -1,
  // both odd, while 4 gives 0.
  const bool integer = std::trunc(p) == p;
  return {PowCase::General, integer, integer && std::fmod(p, T(2)) != T(0)};
}

// The special exponents return from inside the switch; only General goes on to the logarithm below
// it.
template <class T>
void vector_pow(const T* in, T* out, T p, std::size_t n, bool aligned) {
  const hn::ScalableTag<T> d;
  using V = hn::Vec<decltype(d)>;
  const V one = hn::Set(d, T(1));
  const V inf = hn::Set(d, kInf<T>);
  const Exponent exponent = classify(p);
  switch (exponent.kind) {
    case PowCase::One:
      return map_(
          in, out, n, [one](auto, auto) HWY_ATTR { return one; }, aligned);
    // `pow::apply` passes the same pointer twice, so p = 1 costs nothing there.
    case PowCase::Identity:
      if (in != out) std::memmove(out, in, n * sizeof(T));
      return;
    case PowCase::Square:
      return map_(
          in, out, n, [](auto, auto x) HWY_ATTR { return hn::Mul(x, x); }, aligned);
    case PowCase::NotANumber: {
      // A NaN base is not equal to 1 and so gives NaN as well.
      const V nan = hn::Set(d, kNaN<T>);
      return map_(
          in, out, n, [one, nan](auto, auto x) HWY_ATTR { return hn::IfThenElse(hn::Eq(x, one), one, nan); },
          aligned);
    }
    case PowCase::Infinite: {
      // |x| < 1 goes to 0 for p = +inf and to +inf for p = -inf; |x| > 1 the other way; |x| = 1 gives 1.
      const V below = p > 0 ? hn::Zero(d) : inf;
      const V above = p > 0 ? inf : hn::Zero(d);
      return map_(
          in, out, n,
          [one, below, above](auto, auto x) HWY_ATTR {
            const auto magnitude = hn::Abs(x);
            const auto y = hn::IfThenElse(hn::Lt(magnitude, one), below,
                                          hn::IfThenElse(hn::Gt(magnitude, one), above, one));
            // A NaN base fails both `Lt` and `Gt` and would be left with 1.
            return hn::IfThenElse(hn::IsNaN(x), x, y);
          },
          aligned);
    }
    case PowCase::General: break;
  }

  const V power = hn::Set(d, p);
  const V zero = hn::Zero(d);
  const V nan = hn::Set(d, kNaN<T>);
  // |x|^p where log|x| is meaningless: at 0 and at infinity.
  const V at_zero = p > 0 ? zero : inf;
  const V at_inf = p > 0 ? inf : zero;
  // An all-zero mask for even and fractional powers makes the later `Or` change nothing.
  const V sign = exponent.odd ? hn::SignBit(d) : zero;
  const bool integer = exponent.integer;
  map_(
      in, out, n,
      [&](auto dv, auto x) HWY_ATTR {
        // The logarithm needs a non-negative argument, so the sign is put back afterwards: for
        // (-2)^3, exp(3 * log 2) is about 8 and the sign bit of -2 makes it -8.
        const auto magnitude = hn::Abs(x);
        auto y = exp_lanes(dv, hn::Mul(hn::Log(dv, magnitude), power));
        y = hn::IfThenElse(hn::Eq(magnitude, zero), at_zero, y);
        y = hn::IfThenElse(hn::Eq(magnitude, inf), at_inf, y);
        // An odd power keeps the sign of its base.
        y = hn::Or(y, hn::And(x, sign));
        // So (-8)^0.5 is NaN. -0 is not less than zero and keeps `at_zero`; -inf is not finite and
        // keeps `at_inf`.
        if (!integer) y = hn::IfThenElse(hn::And(hn::Lt(x, zero), hn::IsFinite(x)), nan, y);
        return hn::IfThenElse(hn::IsNaN(x), x, y);
      },
      aligned);
}

}  // namespace
}  // namespace quorl::cpu::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quorl::cpu::detail {

template <UnaryOp op>
template <class T>
void unary_kernel<op>::apply(const T* in, T* out, long n, bool aligned) {
  const std::size_t count = kernel_count(n);
  if constexpr (op == UnaryOp::Neg) {
    QUORL_DISPATCH(vector_neg<T>)(in, out, count, aligned);
  } else if constexpr (op == UnaryOp::Exp) {
    QUORL_DISPATCH(vector_exp<T>)(in, out, count, aligned);
  } else if constexpr (op == UnaryOp::Sqrt) {
    QUORL_DISPATCH(vector_sqrt<T>)(in, out, count, aligned);
  } else {
    static_assert(op == UnaryOp::InvSqrt);
    QUORL_DISPATCH(vector_invsqrt<T>)(in, out, count, aligned);
  }
}

template <class T>
void pow::apply(T* a, T p, long n, bool aligned) {
  QUORL_DISPATCH(vector_pow<T>)(a, a, p, kernel_count(n), aligned);
}

// The template bodies are visible in this file alone, so other files can link only to the types
// instantiated here; a further element type needs its own line.
template void neg::apply(const float*, float*, long, bool);
template void neg::apply(const double*, double*, long, bool);
template void neg::apply(const int*, int*, long, bool);
template void neg::apply(const signed char*, signed char*, long, bool);
template void exp::apply(const float*, float*, long, bool);
template void exp::apply(const double*, double*, long, bool);
template void sqrt::apply(const float*, float*, long, bool);
template void sqrt::apply(const double*, double*, long, bool);
template void invsqrt::apply(const float*, float*, long, bool);
template void invsqrt::apply(const double*, double*, long, bool);
template void pow::apply(float*, float, long, bool);
template void pow::apply(double*, double, long, bool);

}  // namespace quorl::cpu::detail
#endif
