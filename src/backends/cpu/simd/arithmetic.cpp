/*
 * Carries out elementwise add, subtract, multiply, divide, minimum and maximum over arrays, plus
 * folds of a row into one scalar, compiled for each Highway target. A lane rule such as `DivLanes`
 * handles one pair of vectors; `vectors_to`, `vector_scalar_to` and `vector_scalar_reversed_to`
 * run it over arrays through the frame's loops, and thin named kernels fix the rule. Under
 * HWY_ONCE, `Kernels<Tag>` looks up the kernel for the current level, and the public `apply` and
 * `apply_to` call it. The folds take another path: they reduce the row to one value first, then
 * combine it with the scalar once.
 */
#include "backends/cpu/simd/arithmetic.h"

#include <cstdint>
#include <limits>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "backends/cpu/simd/arithmetic.cpp"
#include <hwy/foreach_target.h>

#include "backends/cpu/simd/frame-inl.h"

// Functions from here to HWY_AFTER_NAMESPACE are compiled for the target's instruction set.
// Lambdas do not reliably inherit that, so those that call `hn` operations carry HWY_ATTR; without
// it, inlining the operations can fail to compile.
HWY_BEFORE_NAMESPACE();
namespace quorl::cpu::HWY_NAMESPACE {
namespace {

constexpr double kTwoTo31 = 2147483648.0;
constexpr double kTwoTo32 = 4294967296.0;

// The lane rules. Each is an object of (d, a, b) for the frame's loops.

struct AddLanes {
  template <class D, class V>
  HWY_INLINE V operator()(D, V a, V b) const {
    // Integer lanes wrap rather than saturate: unsigned char 250 + 10 gives 4, and 3 - 5 in
    // `SubLanes` gives 254.
    return hn::Add(a, b);
  }
};

struct SubLanes {
  template <class D, class V>
  HWY_INLINE V operator()(D, V a, V b) const {
    return hn::Sub(a, b);
  }
};

struct MulLanes {
  template <class D, class V>
  HWY_INLINE V operator()(D d, V a, V b) const {
    return wrapping_mul_lanes(d, a, b);
  }
};

// Both 32-bit operands are exact in double, and so is the truncated quotient of a non-zero divisor.
template <class DH>
HWY_INLINE hn::Vec<hn::Rebind<double, DH>> to_double(DH, hn::Vec<DH> x) {
  const hn::Rebind<double, DH> dd;
  if constexpr (std::is_signed_v<hn::TFromD<DH>>) {
    return hn::PromoteTo(dd, x);
  } else {
    // There is no conversion from uint32 to double: convert as signed and add 2^32 where bit 31 was set.
    const auto wide = hn::PromoteTo(dd, hn::BitCast(hn::RebindToSigned<DH>(), x));
    // For example, 0xFFFFFFFE reads as -2, and -2 + 4294967296 = 4294967294. Values below 2^31 are
    // already right and keep `wide`.
    return hn::IfThenElse(hn::Lt(wide, hn::Zero(dd)), hn::Add(wide, hn::Set(dd, kTwoTo32)), wide);
  }
}

// The quotient truncated toward zero; an infinite or undefined one (a zero divisor, Int32 -2^31 / -1) gives
// the level's `quotient_by_zero`. Conversions saturate, so those lanes are replaced first.
template <class DH>
HWY_INLINE hn::Vec<DH> to_integer(DH dh, hn::Vec<hn::Rebind<double, DH>> q) {
  using T = hn::TFromD<DH>;
  const hn::Rebind<double, DH> dd;
  const auto by_zero = hn::Set(dd, static_cast<double>(quotient_by_zero<T>(kLevel)));
  if constexpr (std::is_signed_v<T>) {
    // A NaN from 0 / 0 fails both comparisons, an infinity fails one, and 2^31 from -2^31 / -1
    // fails the upper one, which is therefore strict.
    const auto in_range = hn::And(hn::Ge(q, hn::Set(dd, -kTwoTo31)), hn::Lt(q, hn::Set(dd, kTwoTo31)));
    // DemoteTo drops the fraction toward zero, so -7 / 2 = -3.5 gives -3.
    return hn::DemoteTo(dh, hn::IfThenElse(in_range, q, by_zero));
  } else {
    // There is no conversion to uint32 either: shift the truncated value into the signed range and back.
    const auto whole = hn::Trunc(hn::IfThenElse(hn::Lt(q, hn::Set(dd, kTwoTo32)), q, by_zero));
    // The fraction has to be gone before the subtraction: 0.5 - 2^31 would truncate toward zero to
    // -2147483647 and come back as 1 instead of 0. A large quotient shows the round trip:
    // 3000000000 becomes 852516352, and flipping bit 31 restores 3000000000. No lower bound is
    // checked, since quotients of unsigned values are not negative.
    const auto shifted = hn::DemoteTo(hn::RebindToSigned<DH>(), hn::Sub(whole, hn::Set(dd, kTwoTo31)));
    return hn::Xor(hn::BitCast(dh, shifted), hn::Set(dh, T{0x80000000u}));
  }
}

// Quotients of 16-bit lanes that hold 8-bit values, in float, which holds them and every truncated quotient
// exactly; a zero divisor gives -32768, which the narrowing to 8 bits saturates.
template <class D16>
HWY_INLINE hn::Vec<D16> divide_small(D16 d16, hn::Vec<D16> a, hn::Vec<D16> b) {
  // Half of the 16-bit lanes fill a whole vector once widened to 32 bits: with 128-bit vectors
  // `d16` has 8 lanes, while `dh`, `d32` and `df` have 4 each. That is why the work is done in two
  // halves.
  const hn::Half<D16> dh;
  const hn::Rebind<std::int32_t, decltype(dh)> d32;
  const hn::Rebind<float, decltype(dh)> df;
  const auto half = [&](hn::Vec<decltype(dh)> x, hn::Vec<decltype(dh)> y) HWY_ATTR {
    const auto fx = hn::ConvertTo(df, hn::PromoteTo(d32, x));
    const auto fy = hn::ConvertTo(df, hn::PromoteTo(d32, y));
    // The division runs in each lane, also where the divisor is 0; the select then discards the
    // infinity or NaN before the integer conversion sees it.
    const auto q = hn::IfThenElse(hn::Eq(fy, hn::Zero(df)), hn::Set(df, -32768.0f), hn::Div(fx, fy));
    // Conversion to int32 truncates toward zero, and the quotients fit in 16 bits: -128 / -1 = 128
    // is still intact here.
    return hn::DemoteTo(dh, hn::ConvertTo(d32, q));
  };
  return hn::Combine(d16, half(hn::UpperHalf(dh, a), hn::UpperHalf(dh, b)),
                     half(hn::LowerHalf(dh, a), hn::LowerHalf(dh, b)));
}

// Picks the route by element type: floating point divides directly, 32-bit integers go through
// double, and 8-bit integers go through 16-bit lanes and float. Integer lanes thus need no integer
// division instruction, which on some processors traps on a zero divisor.
struct DivLanes {
  template <class D, class V>
  HWY_INLINE V operator()(D d, V a, V b) const {
    using T = hn::TFromD<D>;
    const hn::Half<D> dh;
    if constexpr (std::is_floating_point_v<T>) {
      return hn::Div(a, b);
    } else if constexpr (sizeof(T) == 4) {
      const auto half = [&](hn::Vec<decltype(dh)> x, hn::Vec<decltype(dh)> y)
                            HWY_ATTR { return to_integer(dh, hn::Div(to_double(dh, x), to_double(dh, y))); };
      return hn::Combine(d, half(hn::UpperHalf(dh, a), hn::UpperHalf(dh, b)),
                         half(hn::LowerHalf(dh, a), hn::LowerHalf(dh, b)));
    } else {
      const hn::Repartition<std::int16_t, D> d16;
      const auto widen = [&](hn::Vec<decltype(dh)> x) HWY_ATTR {
        if constexpr (std::is_signed_v<T>) {
          return hn::PromoteTo(d16, x);
        } else {
          // Zero-extended values of 0 to 255 read the same in unsigned and signed 16-bit lanes, so
          // the reinterpretation keeps the value and `divide_small` can serve both kinds of
          // element.
          return hn::BitCast(d16, hn::PromoteTo(hn::RebindToUnsigned<decltype(d16)>(), x));
        }
      };
      const auto lower = divide_small(d16, widen(hn::LowerHalf(dh, a)), widen(hn::LowerHalf(dh, b)));
      const auto upper = divide_small(d16, widen(hn::UpperHalf(dh, a)), widen(hn::UpperHalf(dh, b)));
      // Saturates: Int8 -128 / -1 gives 127, and a zero divisor -128 or 0.
      return hn::Combine(d, hn::DemoteTo(dh, upper), hn::DemoteTo(dh, lower));
    }
  }
};

// Floating point compares and selects, so that a tie or a NaN gives b bit for bit.
struct MinLanes {
  template <class D, class V>
  HWY_INLINE V operator()(D, V a, V b) const {
    if constexpr (std::is_floating_point_v<hn::TFromD<D>>) {
      // A false comparison selects b: a = -0, b = +0 gives +0; a = NaN, b = 1 gives 1; a = 1, b =
      // NaN gives NaN. Swapping the operands would change these cases.
      return hn::IfThenElse(hn::Lt(a, b), a, b);
    } else {
      return hn::Min(a, b);
    }
  }
};

struct MaxLanes {
  template <class D, class V>
  HWY_INLINE V operator()(D, V a, V b) const {
    if constexpr (std::is_floating_point_v<hn::TFromD<D>>) {
      return hn::IfThenElse(hn::Gt(a, b), a, b);
    } else {
      return hn::Max(a, b);
    }
  }
};

// The shared bodies of the kernels below, each over one lane rule: out = a op b, a op s and s op b.

template <class Rule, class T>
HWY_INLINE void vectors_to(T* out, const T* a, const T* b, std::size_t n, bool aligned) {
  map2_(a, b, out, n, Rule(), aligned);
}

template <class Rule, class T>
HWY_INLINE void vector_scalar_to(T* out, const T* a, T s, std::size_t n, bool aligned) {
  const auto c = hn::Set(hn::ScalableTag<T>(), s);
  map_(
      a, out, n, [c](auto d, auto x) HWY_ATTR { return Rule()(d, x, c); }, aligned);
}

template <class Rule, class T>
HWY_INLINE void vector_scalar_reversed_to(T* out, T s, const T* b, std::size_t n, bool aligned) {
  const auto c = hn::Set(hn::ScalableTag<T>(), s);
  // The scalar stays on the left, which matters for subtraction, division and the floating-point
  // minimum and maximum: s = 10, b = 4 gives 6 under `SubLanes`, not -6.
  map_(
      b, out, n, [c](auto d, auto x) HWY_ATTR { return Rule()(d, c, x); }, aligned);
}

// The lanes in which a row is summed or multiplied. Integer products keep the element width (there is no
// 64-bit multiply), which changes no bit that the result keeps.
template <class T>
using SumLane = std::conditional_t<
    std::is_floating_point_v<T>, double,
    std::conditional_t<sizeof(T) == 4, std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>,
                       std::conditional_t<std::is_signed_v<T>, std::int16_t, std::uint16_t>>>;

// 8-bit products run in 16-bit lanes modulo 2^16. As 256 divides 65536, cutting the result to 8
// bits gives what wrapping at each step would: 20 × 20 × 2 = 800 gives 32 in unsigned char either
// way.
template <class T>
using ProductLane = std::conditional_t<sizeof(T) == 4 && std::is_integral_v<T>, T, SumLane<T>>;

// The wider lanes may themselves wrap on a long integer row without changing the result: 400
// signed chars of 100 sum to 40000, which is -25536 in 16 bits, and both have the same low byte,
// 64.
template <class T>
HWY_INLINE T row_sum(const T* v, std::size_t n, bool aligned) {
  return static_cast<T>(reduce_all_<SumLane<T>, SumFold>(v, n, aligned));
}

template <class T>
HWY_INLINE T row_product(const T* v, std::size_t n, bool aligned) {
  return static_cast<T>(reduce_all_<ProductLane<T>, ProductFold>(v, n, aligned));
}

// The folds, scalar op vector: *s op= the sum (add, sub) or the product (mul, div) of v[0..n).

template <class T>
void add_scalar_vector(T* s, const T* v, std::size_t n, bool aligned) {
  *s = wrapping_add(*s, row_sum(v, n, aligned));
}
// Subtracts the total in one step rather than element by element: s = 10 with v = {1, 2, 3} gives
// 10 - 6 = 4. In floating point the rounding can therefore differ from a running subtraction.
template <class T>
void sub_scalar_vector(T* s, const T* v, std::size_t n, bool aligned) {
  *s = wrapping_sub(*s, row_sum(v, n, aligned));
}
template <class T>
void mul_scalar_vector(T* s, const T* v, std::size_t n, bool aligned) {
  if (n > 0) *s = wrapping_mul(*s, row_product(v, n, aligned));
}
template <class T>
void div_scalar_vector(T* s, const T* v, std::size_t n, bool aligned) {
  // The row's product is the divisor, and an integer product can wrap to 0 with no zero in the
  // row, as 65536 × 65536 does in int; the division then counts as one by zero. `kLevel` is passed
  // because that result depends on the level.
  if (n > 0) *s = fold_quotient(*s, row_product(v, n, aligned), kLevel);
}

// Into a third array: out[i] = a[i] op b[i].

template <class T>
void add_vectors_to(T* out, const T* a, const T* b, std::size_t n, bool aligned) {
  vectors_to<AddLanes>(out, a, b, n, aligned);
}
// Each operation and form needs a kernel name of its own, since the `Kernels` macros below hand
// that name to QUORL_DISPATCH.
template <class T>
void sub_vectors_to(T* out, const T* a, const T* b, std::size_t n, bool aligned) {
  vectors_to<SubLanes>(out, a, b, n, aligned);
}
template <class T>
void mul_vectors_to(T* out, const T* a, const T* b, std::size_t n, bool aligned) {
  vectors_to<MulLanes>(out, a, b, n, aligned);
}
template <class T>
void div_vectors_to(T* out, const T* a, const T* b, std::size_t n, bool aligned) {
  vectors_to<DivLanes>(out, a, b, n, aligned);
}
template <class T>
void elementwise_min_vectors_to(T* out, const T* a, const T* b, std::size_t n, bool aligned) {
  vectors_to<MinLanes>(out, a, b, n, aligned);
}
template <class T>
void elementwise_max_vectors_to(T* out, const T* a, const T* b, std::size_t n, bool aligned) {
  vectors_to<MaxLanes>(out, a, b, n, aligned);
}

// Into a third array: out[i] = a[i] op s.

template <class T>
void add_vector_scalar_to(T* out, const T* a, T s, std::size_t n, bool aligned) {
  vector_scalar_to<AddLanes>(out, a, s, n, aligned);
}
template <class T>
void sub_vector_scalar_to(T* out, const T* a, T s, std::size_t n, bool aligned) {
  vector_scalar_to<SubLanes>(out, a, s, n, aligned);
}
template <class T>
void mul_vector_scalar_to(T* out, const T* a, T s, std::size_t n, bool aligned) {
  vector_scalar_to<MulLanes>(out, a, s, n, aligned);
}
template <class T>
void div_vector_scalar_to(T* out, const T* a, T s, std::size_t n, bool aligned) {
  // This divides in each lane; multiplying by a precomputed 1 / s would round twice and could
  // change the last bit.
  vector_scalar_to<DivLanes>(out, a, s, n, aligned);
}
template <class T>
void elementwise_min_vector_scalar_to(T* out, const T* a, T s, std::size_t n, bool aligned) {
  // Here s is the second operand, so a NaN in a[i] gives s, and a NaN s fills the output. The
  // reversed form puts s first, so there a NaN s gives b[i].
  vector_scalar_to<MinLanes>(out, a, s, n, aligned);
}
template <class T>
void elementwise_max_vector_scalar_to(T* out, const T* a, T s, std::size_t n, bool aligned) {
  vector_scalar_to<MaxLanes>(out, a, s, n, aligned);
}

// Into a third array with the scalar first: out[i] = s op b[i].

template <class T>
void add_vector_scalar_reversed_to(T* out, T s, const T* b, std::size_t n, bool aligned) {
  vector_scalar_reversed_to<AddLanes>(out, s, b, n, aligned);
}
template <class T>
void sub_vector_scalar_reversed_to(T* out, T s, const T* b, std::size_t n, bool aligned) {
  vector_scalar_reversed_to<SubLanes>(out, s, b, n, aligned);
}
template <class T>
void mul_vector_scalar_reversed_to(T* out, T s, const T* b, std::size_t n, bool aligned) {
  vector_scalar_reversed_to<MulLanes>(out, s, b, n, aligned);
}
template <class T>
void div_vector_scalar_reversed_to(T* out, T s, const T* b, std::size_t n, bool aligned) {
  vector_scalar_reversed_to<DivLanes>(out, s, b, n, aligned);
}
template <class T>
void elementwise_min_vector_scalar_reversed_to(T* out, T s, const T* b, std::size_t n, bool aligned) {
  vector_scalar_reversed_to<MinLanes>(out, s, b, n, aligned);
}
template <class T>
void elementwise_max_vector_scalar_reversed_to(T* out, T s, const T* b, std::size_t n, bool aligned) {
  vector_scalar_reversed_to<MaxLanes>(out, s, b, n, aligned);
}

// In place, by the kernels above with the first operand as the output: a[i] op= b[i] and a[i] op= s.

template <class T>
void add_vectors(T* a, const T* b, std::size_t n, bool aligned) {
  // Output and first input are the same array, so `map2_` must load a block before it stores to
  // it. This covers exact overlap; with an output shifted by one element, later reads could see
  // results instead of inputs.
  add_vectors_to(a, a, b, n, aligned);
}
template <class T>
void sub_vectors(T* a, const T* b, std::size_t n, bool aligned) {
  sub_vectors_to(a, a, b, n, aligned);
}
template <class T>
void mul_vectors(T* a, const T* b, std::size_t n, bool aligned) {
  mul_vectors_to(a, a, b, n, aligned);
}
template <class T>
void div_vectors(T* a, const T* b, std::size_t n, bool aligned) {
  div_vectors_to(a, a, b, n, aligned);
}

template <class T>
void add_vector_scalar(T* a, T s, std::size_t n, bool aligned) {
  // The scalar arrives by value, so a caller may pass a[0]: overwriting a[0] does not change the s
  // used for the rest.
  add_vector_scalar_to(a, a, s, n, aligned);
}
template <class T>
void sub_vector_scalar(T* a, T s, std::size_t n, bool aligned) {
  sub_vector_scalar_to(a, a, s, n, aligned);
}
template <class T>
void mul_vector_scalar(T* a, T s, std::size_t n, bool aligned) {
  mul_vector_scalar_to(a, a, s, n, aligned);
}
template <class T>
void div_vector_scalar(T* a, T s, std::size_t n, bool aligned) {
  div_vector_scalar_to(a, a, s, n, aligned);
}

}  // namespace
}  // namespace quorl::cpu::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quorl::cpu::detail {

// The kernels of each tag, by form, at the current level.
template <class Tag>
struct Kernels;

// These functions return the kernel and leave the call to the user, hence the second pair of
// parentheses in `vectors_to<T>()(...)`. The lookup is repeated for each call, so a changed level
// takes effect with the next one.
#define QUORL_ELEMENTWISE_KERNELS(to_vectors, to_vector_scalar, to_vector_scalar_reversed) \
  template <class T>                                                                       \
  static auto vectors_to() {                                                               \
    return QUORL_DISPATCH(to_vectors<T>);                                                  \
  }                                                                                        \
  template <class T>                                                                       \
  static auto vector_scalar_to() {                                                         \
    return QUORL_DISPATCH(to_vector_scalar<T>);                                            \
  }                                                                                        \
  template <class T>                                                                       \
  static auto vector_scalar_reversed_to() {                                                \
    return QUORL_DISPATCH(to_vector_scalar_reversed<T>);                                   \
  }

#define QUORL_IN_PLACE_KERNELS(in_vectors, in_vector_scalar, in_scalar_vector) \
  template <class T>                                                           \
  static auto vectors() {                                                      \
    return QUORL_DISPATCH(in_vectors<T>);                                      \
  }                                                                            \
  template <class T>                                                           \
  static auto vector_scalar() {                                                \
    return QUORL_DISPATCH(in_vector_scalar<T>);                                \
  }                                                                            \
  template <class T>                                                           \
  static auto scalar_vector() {                                                \
    return QUORL_DISPATCH(in_scalar_vector<T>);                                \
  }

// When editing these lists, check the operation in each name: a kernel of another operation with
// the same parameters would compile without complaint.
template <>
struct Kernels<add> {
  QUORL_IN_PLACE_KERNELS(add_vectors, add_vector_scalar, add_scalar_vector)
  QUORL_ELEMENTWISE_KERNELS(add_vectors_to, add_vector_scalar_to, add_vector_scalar_reversed_to)
};
template <>
struct Kernels<sub> {
  QUORL_IN_PLACE_KERNELS(sub_vectors, sub_vector_scalar, sub_scalar_vector)
  QUORL_ELEMENTWISE_KERNELS(sub_vectors_to, sub_vector_scalar_to, sub_vector_scalar_reversed_to)
};
template <>
struct Kernels<mul> {
  QUORL_IN_PLACE_KERNELS(mul_vectors, mul_vector_scalar, mul_scalar_vector)
  QUORL_ELEMENTWISE_KERNELS(mul_vectors_to, mul_vector_scalar_to, mul_vector_scalar_reversed_to)
};
template <>
struct Kernels<div> {
  QUORL_IN_PLACE_KERNELS(div_vectors, div_vector_scalar, div_scalar_vector)
  QUORL_ELEMENTWISE_KERNELS(div_vectors_to, div_vector_scalar_to, div_vector_scalar_reversed_to)
};
// Minimum and maximum have no in-place kernels, so asking for `vectors`, `vector_scalar` or
// `scalar_vector` here does not compile.
template <>
struct Kernels<elementwise_min> {
  QUORL_ELEMENTWISE_KERNELS(elementwise_min_vectors_to, elementwise_min_vector_scalar_to,
                            elementwise_min_vector_scalar_reversed_to)
};
template <>
struct Kernels<elementwise_max> {
  QUORL_ELEMENTWISE_KERNELS(elementwise_max_vectors_to, elementwise_max_vector_scalar_to,
                            elementwise_max_vector_scalar_reversed_to)
};

#undef QUORL_ELEMENTWISE_KERNELS
#undef QUORL_IN_PLACE_KERNELS

// The first template line belongs to the class, the second to the member. The three overloads
// differ in where the scalar stands, so the argument types pick the kernel form.
template <class Tag>
template <class T>
void elementwise_forms<Tag>::apply_to(T* out, const T* a, const T* b, long n, bool aligned) {
  Kernels<Tag>::template vectors_to<T>()(out, a, b, kernel_count(n), aligned);
}
template <class Tag>
template <class T>
void elementwise_forms<Tag>::apply_to(T* out, const T* a, T s, long n, bool aligned) {
  Kernels<Tag>::template vector_scalar_to<T>()(out, a, s, kernel_count(n), aligned);
}
template <class Tag>
template <class T>
void elementwise_forms<Tag>::apply_to(T* out, T s, const T* b, long n, bool aligned) {
  Kernels<Tag>::template vector_scalar_reversed_to<T>()(out, s, b, kernel_count(n), aligned);
}

template <class Tag>
template <class T>
void arithmetic_forms<Tag>::apply(T* a, const T* b, long n, bool aligned) {
  Kernels<Tag>::template vectors<T>()(a, b, kernel_count(n), aligned);
}
template <class Tag>
template <class T>
void arithmetic_forms<Tag>::apply(T* a, T s, long n, bool aligned) {
  Kernels<Tag>::template vector_scalar<T>()(a, s, kernel_count(n), aligned);
}
// The kernel reads *s and the whole row before its one write to *s, so s may itself be an element
// of v: with v = {2, 3} and s = v[0], add stores 2 + 5 = 7.
template <class Tag>
template <class T>
void arithmetic_forms<Tag>::apply(T& s, const T* v, long n, bool aligned) {
  Kernels<Tag>::template scalar_vector<T>()(&s, v, kernel_count(n), aligned);
}

// The definitions above are visible in this source file alone, so other sources link against these
// explicit instantiations; an element type missing from them gives an unresolved symbol.
#define QUORL_ELEMENTWISE_TYPE(tag, T)                                                \
  template void elementwise_forms<tag>::apply_to(T*, const T*, const T*, long, bool); \
  template void elementwise_forms<tag>::apply_to(T*, const T*, T, long, bool);        \
  template void elementwise_forms<tag>::apply_to(T*, T, const T*, long, bool);

// Instantiating `apply` of the derived class does not bring in `apply_to` of its base, so the
// elementwise forms are listed too.
#define QUORL_ARITHMETIC_TYPE(tag, T)                                   \
  QUORL_ELEMENTWISE_TYPE(tag, T)                                        \
  template void arithmetic_forms<tag>::apply(T*, const T*, long, bool); \
  template void arithmetic_forms<tag>::apply(T*, T, long, bool);        \
  template void arithmetic_forms<tag>::apply(T&, const T*, long, bool);

// FORMS is the name of another macro, expanded once for each type. Plain `char` is a distinct type
// in C++ and is not covered.
#define QUORL_EVERY_TYPE(FORMS, tag) \
  FORMS(tag, float)                  \
  FORMS(tag, double)                 \
  FORMS(tag, int)                    \
  FORMS(tag, unsigned)               \
  FORMS(tag, signed char)            \
  FORMS(tag, unsigned char)

QUORL_EVERY_TYPE(QUORL_ARITHMETIC_TYPE, add)
QUORL_EVERY_TYPE(QUORL_ARITHMETIC_TYPE, sub)
QUORL_EVERY_TYPE(QUORL_ARITHMETIC_TYPE, mul)
QUORL_EVERY_TYPE(QUORL_ARITHMETIC_TYPE, div)
QUORL_EVERY_TYPE(QUORL_ELEMENTWISE_TYPE, elementwise_min)
QUORL_EVERY_TYPE(QUORL_ELEMENTWISE_TYPE, elementwise_max)

#undef QUORL_EVERY_TYPE
#undef QUORL_ARITHMETIC_TYPE
#undef QUORL_ELEMENTWISE_TYPE

}  // namespace quorl::cpu::detail
#endif
