#include "backends/cpu/simd/arithmetic.h"

#include <cstdint>
#include <limits>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "backends/cpu/simd/arithmetic.cpp"
#include <hwy/foreach_target.h>

#include "backends/cpu/simd/frame-inl.h"

HWY_BEFORE_NAMESPACE();
namespace quorl::cpu::HWY_NAMESPACE {
namespace {

constexpr double kTwoTo31 = 2147483648.0;
constexpr double kTwoTo32 = 4294967296.0;

// The lane rules. Each is an object of (d, a, b) for the frame's loops.

struct AddLanes {
  template <class D, class V>
  HWY_INLINE V operator()(D, V a, V b) const {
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
    const auto in_range = hn::And(hn::Ge(q, hn::Set(dd, -kTwoTo31)), hn::Lt(q, hn::Set(dd, kTwoTo31)));
    return hn::DemoteTo(dh, hn::IfThenElse(in_range, q, by_zero));
  } else {
    // There is no conversion to uint32 either: shift the truncated value into the signed range and back.
    const auto whole = hn::Trunc(hn::IfThenElse(hn::Lt(q, hn::Set(dd, kTwoTo32)), q, by_zero));
    const auto shifted = hn::DemoteTo(hn::RebindToSigned<DH>(), hn::Sub(whole, hn::Set(dd, kTwoTo31)));
    return hn::Xor(hn::BitCast(dh, shifted), hn::Set(dh, T{0x80000000u}));
  }
}

// Quotients of 16-bit lanes that hold 8-bit values, in float, which holds them and every truncated quotient
// exactly; a zero divisor gives -32768, which the narrowing to 8 bits saturates.
template <class D16>
HWY_INLINE hn::Vec<D16> divide_small(D16 d16, hn::Vec<D16> a, hn::Vec<D16> b) {
  const hn::Half<D16> dh;
  const hn::Rebind<std::int32_t, decltype(dh)> d32;
  const hn::Rebind<float, decltype(dh)> df;
  const auto half = [&](hn::Vec<decltype(dh)> x, hn::Vec<decltype(dh)> y) HWY_ATTR {
    const auto fx = hn::ConvertTo(df, hn::PromoteTo(d32, x));
    const auto fy = hn::ConvertTo(df, hn::PromoteTo(d32, y));
    const auto q = hn::IfThenElse(hn::Eq(fy, hn::Zero(df)), hn::Set(df, -32768.0f), hn::Div(fx, fy));
    return hn::DemoteTo(dh, hn::ConvertTo(d32, q));
  };
  return hn::Combine(d16, half(hn::UpperHalf(dh, a), hn::UpperHalf(dh, b)),
                     half(hn::LowerHalf(dh, a), hn::LowerHalf(dh, b)));
}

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

// The forms, each over one lane rule: out = a op b, a op s and s op b.

template <class Rule, class T>
HWY_INLINE void vectors(T* out, const T* a, const T* b, std::size_t n, bool aligned) {
  map2_(a, b, out, n, Rule(), aligned);
}

template <class Rule, class T>
HWY_INLINE void vector_scalar(T* out, const T* a, T s, std::size_t n, bool aligned) {
  const auto c = hn::Set(hn::ScalableTag<T>(), s);
  map_(
      a, out, n, [c](auto d, auto x) HWY_ATTR { return Rule()(d, x, c); }, aligned);
}

template <class Rule, class T>
HWY_INLINE void scalar_vector(T* out, T s, const T* b, std::size_t n, bool aligned) {
  const auto c = hn::Set(hn::ScalableTag<T>(), s);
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

template <class T>
using ProductLane = std::conditional_t<sizeof(T) == 4 && std::is_integral_v<T>, T, SumLane<T>>;

template <class T>
HWY_INLINE T row_sum(const T* v, std::size_t n, bool aligned) {
  return static_cast<T>(reduce_all_<SumLane<T>, SumFold>(v, n, aligned));
}

template <class T>
HWY_INLINE T row_product(const T* v, std::size_t n, bool aligned) {
  return static_cast<T>(reduce_all_<ProductLane<T>, ProductFold>(v, n, aligned));
}

// One instance per tag and form, as a dispatch table takes a function without template commas.
#define QUORL_LANE_FORMS(tag, Rule)                                                 \
  template <class T>                                                                \
  void tag##_vectors(T* out, const T* a, const T* b, std::size_t n, bool aligned) { \
    vectors<Rule>(out, a, b, n, aligned);                                           \
  }                                                                                 \
  template <class T>                                                                \
  void tag##_vector_scalar(T* out, const T* a, T s, std::size_t n, bool aligned) {  \
    vector_scalar<Rule>(out, a, s, n, aligned);                                     \
  }                                                                                 \
  template <class T>                                                                \
  void tag##_scalar_vector(T* out, T s, const T* b, std::size_t n, bool aligned) {  \
    scalar_vector<Rule>(out, s, b, n, aligned);                                     \
  }

QUORL_LANE_FORMS(add, AddLanes)
QUORL_LANE_FORMS(sub, SubLanes)
QUORL_LANE_FORMS(mul, MulLanes)
QUORL_LANE_FORMS(div, DivLanes)
QUORL_LANE_FORMS(elementwise_min, MinLanes)
QUORL_LANE_FORMS(elementwise_max, MaxLanes)
#undef QUORL_LANE_FORMS

template <class T>
void add_fold(T* s, const T* v, std::size_t n, bool aligned) {
  *s = wrapping_add(*s, row_sum(v, n, aligned));
}
template <class T>
void sub_fold(T* s, const T* v, std::size_t n, bool aligned) {
  *s = wrapping_sub(*s, row_sum(v, n, aligned));
}
template <class T>
void mul_fold(T* s, const T* v, std::size_t n, bool aligned) {
  if (n > 0) *s = wrapping_mul(*s, row_product(v, n, aligned));
}
template <class T>
void div_fold(T* s, const T* v, std::size_t n, bool aligned) {
  if (n > 0) *s = fold_quotient(*s, row_product(v, n, aligned), kLevel);
}

}  // namespace
}  // namespace quorl::cpu::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quorl::cpu::detail {

// The kernels of each tag, by form.
template <class Tag>
struct LaneForms;

template <class Tag>
template <class T>
void elementwise_forms<Tag>::apply_to(T* out, const T* a, const T* b, long n, bool aligned) {
  LaneForms<Tag>::template vectors<T>()(out, a, b, kernel_count(n), aligned);
}
template <class Tag>
template <class T>
void elementwise_forms<Tag>::apply_to(T* out, const T* a, T s, long n, bool aligned) {
  LaneForms<Tag>::template vector_scalar<T>()(out, a, s, kernel_count(n), aligned);
}
template <class Tag>
template <class T>
void elementwise_forms<Tag>::apply_to(T* out, T s, const T* b, long n, bool aligned) {
  LaneForms<Tag>::template scalar_vector<T>()(out, s, b, kernel_count(n), aligned);
}

#define QUORL_ELEMENTWISE_TYPE(tag, T)                                                \
  template void elementwise_forms<tag>::apply_to(T*, const T*, const T*, long, bool); \
  template void elementwise_forms<tag>::apply_to(T*, const T*, T, long, bool);        \
  template void elementwise_forms<tag>::apply_to(T*, T, const T*, long, bool);

#define QUORL_ELEMENTWISE_TAG(tag)                   \
  template <>                                        \
  struct LaneForms<tag> {                            \
    template <class T>                               \
    static auto vectors() {                          \
      return QUORL_DISPATCH(tag##_vectors<T>);       \
    }                                                \
    template <class T>                               \
    static auto vector_scalar() {                    \
      return QUORL_DISPATCH(tag##_vector_scalar<T>); \
    }                                                \
    template <class T>                               \
    static auto scalar_vector() {                    \
      return QUORL_DISPATCH(tag##_scalar_vector<T>); \
    }                                                \
  };                                                 \
  QUORL_ELEMENTWISE_TYPE(tag, float)                 \
  QUORL_ELEMENTWISE_TYPE(tag, double)                \
  QUORL_ELEMENTWISE_TYPE(tag, int)                   \
  QUORL_ELEMENTWISE_TYPE(tag, unsigned)              \
  QUORL_ELEMENTWISE_TYPE(tag, signed char)           \
  QUORL_ELEMENTWISE_TYPE(tag, unsigned char)

#define QUORL_ARITHMETIC_TAG(tag)                                         \
  QUORL_ELEMENTWISE_TAG(tag)                                              \
  template <class T>                                                      \
  void tag::apply(T& s, const T* v, long n, bool aligned) {               \
    QUORL_DISPATCH(tag##_fold<T>)(&s, v, kernel_count(n), aligned);       \
  }                                                                       \
  template void tag::apply(float&, const float*, long, bool);             \
  template void tag::apply(double&, const double*, long, bool);           \
  template void tag::apply(int&, const int*, long, bool);                 \
  template void tag::apply(unsigned&, const unsigned*, long, bool);       \
  template void tag::apply(signed char&, const signed char*, long, bool); \
  template void tag::apply(unsigned char&, const unsigned char*, long, bool);

QUORL_ARITHMETIC_TAG(add)
QUORL_ARITHMETIC_TAG(sub)
QUORL_ARITHMETIC_TAG(mul)
QUORL_ARITHMETIC_TAG(div)
QUORL_ELEMENTWISE_TAG(elementwise_min)
QUORL_ELEMENTWISE_TAG(elementwise_max)

#undef QUORL_ARITHMETIC_TAG
#undef QUORL_ELEMENTWISE_TAG
#undef QUORL_ELEMENTWISE_TYPE

}  // namespace quorl::cpu::detail
#endif
