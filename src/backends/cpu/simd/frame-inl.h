// The loop around every vector kernel, compiled once per instruction-set level.
//
// A kernel file includes itself through <hwy/foreach_target.h> (see level.cpp), writes its formulas in
// `quorl::cpu::HWY_NAMESPACE` and reaches them with `QUORL_DISPATCH`:
//
//     template <class T>
//     void softsign_fwd(const T* in, T* out, std::size_t n, bool aligned) {
//       map_(in, out, n, [](auto d, auto x) HWY_ATTR {
//         return hn::Div(x, hn::Add(hn::Set(d, T{1}), hn::Abs(x)));
//       }, aligned);
//     }
//
// A kernel touches exactly its n elements: the tail of fewer than one vector is moved through a stack buffer
// (or a lane mask at AVX3), since a neighbouring element may belong to another thread's piece.
#if defined(QUORL_SIMD_FRAME_INL_H) == defined(HWY_TARGET_TOGGLE)
#ifdef QUORL_SIMD_FRAME_INL_H
#undef QUORL_SIMD_FRAME_INL_H
#else
#define QUORL_SIMD_FRAME_INL_H
#endif

#include <hwy/highway.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "backends/cpu/simd/element.h"
#include "backends/cpu/simd/level.h"

HWY_BEFORE_NAMESPACE();
namespace quorl::cpu::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

/// The level that this copy of the code is compiled for. Highway numbers better targets lower.
inline constexpr Level kLevel = HWY_TARGET <= HWY_AVX3   ? Level::AVX3
                                : HWY_TARGET == HWY_AVX2 ? Level::AVX2
                                : HWY_TARGET == HWY_SSE4 ? Level::SSE4
                                                         : Level::SSSE3;

/// Whole vectors at addresses on a vector boundary.
struct AlignedLoader {
  template <class D>
  static HWY_INLINE hn::Vec<D> load(D d, const hn::TFromD<D>* in) {
    return hn::Load(d, in);
  }
  template <class D>
  static HWY_INLINE void store(hn::Vec<D> value, D d, hn::TFromD<D>* out) {
    hn::Store(value, d, out);
  }
};

/// Whole vectors at any address.
struct UnAlignedLoader {
  template <class D>
  static HWY_INLINE hn::Vec<D> load(D d, const hn::TFromD<D>* in) {
    return hn::LoadU(d, in);
  }
  template <class D>
  static HWY_INLINE void store(hn::Vec<D> value, D d, hn::TFromD<D>* out) {
    hn::StoreU(value, d, out);
  }
};

namespace frame {

template <std::size_t kPiece, std::size_t kBytes>
HWY_INLINE void copy_piece(unsigned char* out, const unsigned char* in, std::size_t bytes, std::size_t& at) {
  if constexpr (kPiece < kBytes) {
    if (bytes & kPiece) {
      std::memcpy(out + at, in + at, kPiece);
      at += kPiece;
    }
  }
}

/// Copies fewer than `kBytes` bytes in pieces of fixed size, which cost a few moves where a call of `memcpy`
/// would cost more than the vector work of a short row.
template <std::size_t kBytes>
HWY_INLINE void copy_short(void* to, const void* from, std::size_t bytes) {
  auto* out = static_cast<unsigned char*>(to);
  const auto* in = static_cast<const unsigned char*>(from);
  std::size_t at = 0;
  copy_piece<32, kBytes>(out, in, bytes, at);
  copy_piece<16, kBytes>(out, in, bytes, at);
  copy_piece<8, kBytes>(out, in, bytes, at);
  copy_piece<4, kBytes>(out, in, bytes, at);
  copy_piece<2, kBytes>(out, in, bytes, at);
  copy_piece<1, kBytes>(out, in, bytes, at);
}

}  // namespace frame

/// Moves the first `count` lanes of a vector, `count` below the lane count, and touches no byte beyond them.
struct RemainingLoader {
  /// The other lanes hold `fill`.
  template <class D>
  static HWY_INLINE hn::Vec<D> load(D d, const hn::TFromD<D>* in, std::size_t count,
                                    hn::TFromD<D> fill = hn::TFromD<D>{}) {
#if HWY_TARGET <= HWY_AVX3
    const auto lanes = hn::FirstN(d, count);
    const auto loaded = hn::MaskedLoad(lanes, d, in);
    return fill == hn::TFromD<D>{} ? loaded : hn::IfThenElse(lanes, loaded, hn::Set(d, fill));
#else
    // Below AVX3 a masked load reads the whole vector.
    using T = hn::TFromD<D>;
    HWY_ALIGN T lanes[hn::MaxLanes(D())];
    hn::Store(hn::Set(d, fill), d, lanes);
    frame::copy_short<sizeof(lanes)>(lanes, in, count * sizeof(T));
    return hn::Load(d, lanes);
#endif
  }

  template <class D>
  static HWY_INLINE void store(hn::Vec<D> value, D d, hn::TFromD<D>* out, std::size_t count) {
#if HWY_TARGET <= HWY_AVX3
    hn::BlendedStore(value, hn::FirstN(d, count), d, out);
#else
    // Below AVX3 a blended store of 8- and 16-bit lanes writes the whole vector back.
    HWY_ALIGN hn::TFromD<D> lanes[hn::MaxLanes(D())];
    hn::Store(value, d, lanes);
    frame::copy_short<sizeof(lanes)>(out, lanes, count * sizeof(*out));
#endif
  }
};

namespace frame {

template <class Loader, class T, class F, class... In>
HWY_INLINE void map_with(T* out, std::size_t n, const F& f, const In*... in) {
  const hn::ScalableTag<T> d;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) Loader::store(f(d, Loader::load(d, in + i)...), d, out + i);
  if (i < n) RemainingLoader::store(f(d, RemainingLoader::load(d, in + i, n - i)...), d, out + i, n - i);
}

template <class T, class F, class... In>
HWY_INLINE void map_inputs(T* out, std::size_t n, const F& f, bool aligned, const In*... in) {
  static_assert((std::is_same_v<T, In> && ...), "every input has the element type of the output");
  if (aligned) {
    map_with<AlignedLoader>(out, n, f, in...);
  } else {
    map_with<UnAlignedLoader>(out, n, f, in...);
  }
}

}  // namespace frame

/// out[i] = f(d, in[i]), with `f` written as `[](auto d, auto x) HWY_ATTR { ... }`. `out` may be `in`.
/// `f` also sees the zero lanes beyond a tail; those results are dropped. `aligned` promises that both
/// pointers lie on a vector boundary of this level.
template <class T, class F>
HWY_INLINE void map_(const T* in, T* out, std::size_t n, const F& f, bool aligned = false) {
  frame::map_inputs(out, n, f, aligned, in);
}

/// out[i] = f(d, a[i], b[i]). `out` may be `a` or `b`.
template <class T, class F>
HWY_INLINE void map2_(const T* a, const T* b, T* out, std::size_t n, const F& f, bool aligned = false) {
  frame::map_inputs(out, n, f, aligned, a, b);
}

/// a × b lane by lane; integers keep the low bits of the product, 8-bit lanes too.
template <class D, class V>
HWY_INLINE V wrapping_mul_lanes(D d, V a, V b) {
  if constexpr (sizeof(hn::TFromD<D>) == 1) {
    // There is no 8-bit multiply; the low byte of a 16-bit product depends on the low bytes alone, so the
    // even and the odd bytes each take one 16-bit multiply.
    const hn::Repartition<std::uint16_t, D> dw;
    const auto wa = hn::BitCast(dw, a);
    const auto wb = hn::BitCast(dw, b);
    const auto even = hn::And(hn::Mul(wa, wb), hn::Set(dw, std::uint16_t{0x00FF}));
    const auto odd = hn::ShiftLeft<8>(hn::Mul(hn::ShiftRight<8>(wa), hn::ShiftRight<8>(wb)));
    return hn::BitCast(d, hn::Or(even, odd));
  } else {
    return hn::Mul(a, b);
  }
}

/// The combining operation of a fold: lane-wise on vectors, element-wise on the lanes at the end, and the
/// value that the lanes beyond a tail hold.
struct SumFold {
  template <class V>
  static HWY_INLINE V lanes(V a, V b) {
    return hn::Add(a, b);
  }
  template <class T>
  static T elements(T a, T b) {
    return wrapping_add(a, b);
  }
  template <class T>
  static constexpr T kIdentity = T(0);
};

struct ProductFold {
  template <class V>
  static HWY_INLINE V lanes(V a, V b) {
    return hn::Mul(a, b);
  }
  template <class T>
  static T elements(T a, T b) {
    return wrapping_mul(a, b);
  }
  template <class T>
  static constexpr T kIdentity = T(1);
};

namespace frame {

template <class Acc, class Fold, class D>
HWY_INLINE Acc fold_lanes(D d, hn::Vec<D> acc) {
  HWY_ALIGN Acc parts[hn::MaxLanes(D())];
  hn::Store(acc, d, parts);
  Acc result = parts[0];
  for (std::size_t j = 1; j < hn::Lanes(d); ++j) result = Fold::elements(result, parts[j]);
  return result;
}

template <class Acc, class Fold, class Loader, class T>
HWY_INLINE Acc reduce_vectors(const T* v, std::size_t n) {
  const hn::ScalableTag<T> d;
  const hn::Repartition<Acc, decltype(d)> da;
  const std::size_t lanes = hn::Lanes(d);
  const auto tail = [&](std::size_t i) HWY_ATTR {
    return RemainingLoader::load(d, v + i, n - i, Fold::template kIdentity<T>);
  };

  std::size_t i = lanes;
  if constexpr (sizeof(Acc) == sizeof(T)) {
    auto acc = Loader::load(d, v);
    for (; i + lanes <= n; i += lanes) acc = Fold::lanes(acc, Loader::load(d, v + i));
    if (i < n) acc = Fold::lanes(acc, tail(i));
    return fold_lanes<Acc, Fold>(da, acc);
  } else {
    static_assert(sizeof(Acc) == 2 * sizeof(T), "a fold widens to twice the element width at most");
    // Lane j takes the elements j and lanes / 2 + j of each vector, the upper one first.
    const hn::Half<decltype(d)> dh;
    const auto upper = [&](hn::Vec<decltype(d)> x)
                           HWY_ATTR { return hn::PromoteTo(da, hn::UpperHalf(dh, x)); };
    const auto lower = [&](hn::Vec<decltype(d)> x)
                           HWY_ATTR { return hn::PromoteTo(da, hn::LowerHalf(dh, x)); };
    const auto first = Loader::load(d, v);
    auto acc = Fold::lanes(upper(first), lower(first));
    for (; i + lanes <= n; i += lanes) {
      const auto x = Loader::load(d, v + i);
      acc = Fold::lanes(Fold::lanes(acc, upper(x)), lower(x));
    }
    if (i < n) {
      const auto x = tail(i);
      acc = Fold::lanes(Fold::lanes(acc, upper(x)), lower(x));
    }
    return fold_lanes<Acc, Fold>(da, acc);
  }
}

}  // namespace frame

/// The fold of v[0..n) under `Fold`, in a fixed order. A row shorter than one vector is folded element by
/// element in `T`; a longer one in lanes of `Acc` (as wide as `T` or twice as wide), vector after vector, and
/// then its lanes in lane order. Integer results wrap.
template <class Acc, class Fold, class T>
HWY_INLINE Acc reduce_all_(const T* v, std::size_t n, bool aligned = false) {
  if (n < hn::Lanes(hn::ScalableTag<T>())) {
    if (n == 0) return Fold::template kIdentity<Acc>;
    T result = v[0];
    for (std::size_t i = 1; i < n; ++i) result = Fold::elements(result, v[i]);
    return static_cast<Acc>(result);
  }
  return aligned ? frame::reduce_vectors<Acc, Fold, AlignedLoader>(v, n)
                 : frame::reduce_vectors<Acc, Fold, UnAlignedLoader>(v, n);
}

/// The double lanes in which the elements of a vector of `D` are summed: half as many for float.
template <class D>
using WideTag = hn::Repartition<double, D>;

/// acc + v in double lanes; a float vector adds its lower half and then its upper half.
template <class D>
HWY_INLINE hn::Vec<WideTag<D>> add_wide(D d, hn::Vec<WideTag<D>> acc, hn::Vec<D> v) {
  if constexpr (std::is_same_v<hn::TFromD<D>, double>) {
    (void)d;
    return hn::Add(acc, v);
  } else {
    const hn::Half<D> dh;
    const WideTag<D> dd;
    return hn::Add(hn::Add(acc, hn::PromoteTo(dd, hn::LowerHalf(dh, v))),
                   hn::PromoteTo(dd, hn::UpperHalf(dh, v)));
  }
}

/// The sum of the float or double v[0..n) in double lanes at every length, short rows included (unlike
/// `reduce_all_`), vector after vector and then its lanes in lane order.
template <class T>
HWY_INLINE double sum_wide_(const T* v, std::size_t n) {
  const hn::ScalableTag<T> d;
  const std::size_t lanes = hn::Lanes(d);
  auto acc = hn::Zero(WideTag<decltype(d)>());
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) acc = add_wide(d, acc, hn::LoadU(d, v + i));
  if (i < n) acc = add_wide(d, acc, RemainingLoader::load(d, v + i, n - i));
  return frame::fold_lanes<double, SumFold>(WideTag<decltype(d)>(), acc);
}

}  // namespace quorl::cpu::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif
