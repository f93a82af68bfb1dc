/*
 * Applies Adam and SGD updates to contiguous arrays, compiled once per instruction-set level. The
 * public entry points look up the kernel for the current level on each call and pass the count on.
 * Each kernel hands one lambda to a shared loop, which runs it on whole vectors and then on the
 * tail, so both take the same arithmetic. State arrays are updated in place along with the data.
 */
#include "backends/cpu/simd/optimizer.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "backends/cpu/simd/optimizer.cpp"
#include <hwy/foreach_target.h>

#include "backends/cpu/simd/frame-inl.h"

HWY_BEFORE_NAMESPACE();
namespace quorl::cpu::HWY_NAMESPACE {
namespace {

// Runs `update(d, i, count)` over whole vectors and then once over the tail of fewer lanes.
template <class T, class Update>
HWY_INLINE void over_vectors(std::size_t n, const Update& update) {
  const hn::ScalableTag<T> d;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t i = 0;
  // With 4 lanes and n = 10, updates start at 0 and 4 with count 4, then at 8 with count 2. For n
  // = 0 `update` never runs.
  for (; i + lanes <= n; i += lanes) update(d, i, lanes);
  if (i < n) update(d, i, n - i);
}

// Whole vectors move directly; a tail goes through the loader that touches only its lanes.
template <class D>
HWY_INLINE hn::Vec<D> load_lanes(D d, const hn::TFromD<D>* in, std::size_t count) {
  return count == hn::Lanes(d) ? hn::LoadU(d, in) : RemainingLoader::load(d, in, count);
}

template <class D>
HWY_INLINE void store_lanes(hn::Vec<D> value, D d, hn::TFromD<D>* out, std::size_t count) {
  // A full store on a tail would overwrite elements past the run, which another thread may be
  // updating.
  if (count == hn::Lanes(d))
    hn::StoreU(value, d, out);
  else
    RemainingLoader::store(value, d, out, count);
}

template <class T>
void simd_adam(T* data, const T* grad, T* exp_avg, T* exp_avg_sq, const detail::AdamConstants<T>& c,
               std::size_t n) {
  over_vectors<T>(n, [&](auto d, std::size_t i, std::size_t count) HWY_ATTR {
    const auto g = load_lanes(d, grad + i, count);
    // Mul and Add stay separate: a fused multiply-add rounds once and exists only at some levels,
    // so results would differ between them.
    const auto m = hn::Add(hn::Mul(load_lanes(d, exp_avg + i, count), hn::Set(d, c.beta1)),
                           hn::Mul(g, hn::Set(d, c.rest1)));
    const auto v = hn::Add(hn::Mul(load_lanes(d, exp_avg_sq + i, count), hn::Set(d, c.beta2)),
                           hn::Mul(hn::Mul(g, g), hn::Set(d, c.rest2)));
    store_lanes(m, d, exp_avg + i, count);
    store_lanes(v, d, exp_avg_sq + i, count);
    // With m = v = 0, g = 2, beta1 = rest1 = 0.5, beta2 = 0.75 and rest2 = 0.25, both m and v
    // become 1. Then root2 = 0.5, eps = 0 and step = 0.2 give denom 2, and data falls by 0.1.
    const auto denom = hn::Add(hn::Div(hn::Sqrt(v), hn::Set(d, c.root2)), hn::Set(d, c.eps));
    const auto step = hn::Mul(hn::Div(m, denom), hn::Set(d, c.step));
    store_lanes(hn::Sub(load_lanes(d, data + i, count), step), d, data + i, count);
  });
}

template <class T>
void simd_sgd(T* data, const T* grad, T* velocity, const detail::SgdConstants<T>& c, std::size_t n) {
  over_vectors<T>(n, [&](auto d, std::size_t i, std::size_t count) HWY_ATTR {
    const auto x = load_lanes(d, data + i, count);
    auto g = load_lanes(d, grad + i, count);
    // Decay joins the gradient before momentum, so it also accumulates in the velocity.
    if (c.decay) g = hn::Add(g, hn::Mul(x, hn::Set(d, c.weight_decay)));
    if (c.momentum) {
      // From here g is the new velocity: velocity 1, mu 0.9 and gradient 0.5 give 1.4, which is
      // both stored and scaled by lr.
      g = hn::Add(hn::Mul(load_lanes(d, velocity + i, count), hn::Set(d, c.mu)), g);
      store_lanes(g, d, velocity + i, count);
    }
    store_lanes(hn::Sub(x, hn::Mul(g, hn::Set(d, c.lr))), d, data + i, count);
  });
}

}  // namespace
}  // namespace quorl::cpu::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quorl::cpu::detail {

template <class T>
void adam_elements(T* data, const T* grad, T* exp_avg, T* exp_avg_sq, const AdamConstants<T>& constants,
                   long n) {
  QUORL_DISPATCH(simd_adam<T>)(data, grad, exp_avg, exp_avg_sq, constants, kernel_count(n));
}

template <class T>
void sgd_elements(T* data, const T* grad, T* velocity, const SgdConstants<T>& constants, long n) {
  QUORL_DISPATCH(simd_sgd<T>)(data, grad, velocity, constants, kernel_count(n));
}

#define QUORL_OPTIMIZER_TYPE(T)                                                     \
  template void adam_elements(T*, const T*, T*, T*, const AdamConstants<T>&, long); \
  template void sgd_elements(T*, const T*, T*, const SgdConstants<T>&, long);

// The template bodies are visible only here, so other sources can link to just these two element
// types.
QUORL_OPTIMIZER_TYPE(float)
QUORL_OPTIMIZER_TYPE(double)

#undef QUORL_OPTIMIZER_TYPE

}  // namespace quorl::cpu::detail
#endif
