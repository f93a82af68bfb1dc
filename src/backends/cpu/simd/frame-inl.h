// The loop around every vector kernel, compiled once per instruction-set level.
//
// A kernel file includes itself through <hwy/foreach_target.h> (see level.cpp), writes its formulas in
// `quorl::cpu::HWY_NAMESPACE` and reaches them with `QUORL_DISPATCH`. Loads and stores never assume
// alignment: on an aligned address they cost the same.
#if defined(QUORL_SIMD_FRAME_INL_H) == defined(HWY_TARGET_TOGGLE)
#ifdef QUORL_SIMD_FRAME_INL_H
#undef QUORL_SIMD_FRAME_INL_H
#else
#define QUORL_SIMD_FRAME_INL_H
#endif

#include <hwy/highway.h>

#include <cstdint>
#include <cstring>

#include "backends/cpu/simd/level.h"

HWY_BEFORE_NAMESPACE();
namespace quorl::cpu::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

/// Moves the `count` elements of a tail, fewer than one vector, and touches no byte beyond them.
struct RemainingLoader {
  /// The other lanes are zero.
  template <class D>
  static HWY_INLINE hn::Vec<D> load(D d, const hn::TFromD<D>* in, long count) {
#if HWY_TARGET <= HWY_AVX3
    return hn::MaskedLoad(hn::FirstN(d, count), d, in);
#else
    HWY_ALIGN hn::TFromD<D> lanes[hn::MaxLanes(D())] = {};
    std::memcpy(lanes, in, count * sizeof(*in));
    return hn::Load(d, lanes);
#endif
  }

  template <class D>
  static HWY_INLINE void store(hn::Vec<D> value, D d, hn::TFromD<D>* out, long count) {
#if HWY_TARGET <= HWY_AVX3
    hn::BlendedStore(value, hn::FirstN(d, count), d, out);
#else
    HWY_ALIGN hn::TFromD<D> lanes[hn::MaxLanes(D())];
    hn::Store(value, d, lanes);
    std::memcpy(out, lanes, count * sizeof(*out));
#endif
  }
};

/// out[i] = f(d, in[i]...) for any number of inputs, one of which may be `out` itself.
/// `f` also sees the zero lanes beyond a tail; those results are dropped.
template <class T, class F, class... In>
HWY_INLINE void map_inputs(T* out, long n, const F& f, const In*... in) {
  const hn::ScalableTag<T> d;
  const long lanes = static_cast<long>(hn::Lanes(d));
  long i = 0;
  for (; i + lanes <= n; i += lanes) hn::StoreU(f(d, hn::LoadU(d, in + i)...), d, out + i);
  if (i < n) RemainingLoader::store(f(d, RemainingLoader::load(d, in + i, n - i)...), d, out + i, n - i);
}

/// out[i] = f(d, in[i]), with `f` written as `[](auto d, auto x) HWY_ATTR { ... }`.
template <class T, class F>
HWY_INLINE void map_(const T* in, T* out, long n, const F& f) {
  map_inputs(out, n, f, in);
}

/// out[i] = f(d, a[i], b[i]).
template <class T, class F>
HWY_INLINE void map2_(const T* a, const T* b, T* out, long n, const F& f) {
  map_inputs(out, n, f, a, b);
}

}  // namespace quorl::cpu::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif
