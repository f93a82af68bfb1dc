/*
 * Computes the per-plane arithmetic of batch normalization in vector lanes: scaling and shifting,
 * plain sums, sums of centred products, and the input gradient. The kernel section is compiled
 * again for each instruction-set level through foreach_target, while the HWY_ONCE section is
 * compiled a single time and hands out pointers to the kernels. Elementwise kernels give a formula
 * to map_ or map2_, which run it over whole vectors and the tail. The two sums add to the caller's
 * accumulator, so it must hold a value before the first plane.
 */
#include "backends/cpu/simd/batchnorm.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "backends/cpu/simd/batchnorm.cpp"
#include <hwy/foreach_target.h>

#include "backends/cpu/simd/frame-inl.h"

HWY_BEFORE_NAMESPACE();
namespace quorl::cpu::HWY_NAMESPACE {
namespace {

using detail::InputGradFactors;

template <class T>
void scale_shift(T* out, const T* in, T a, T b, std::size_t n, bool aligned) {
  const hn::ScalableTag<T> d;
  const auto va = hn::Set(d, a);
  const auto vb = hn::Set(d, b);
  map_(
      in, out, n, [va, vb](auto, auto x) HWY_ATTR { return hn::MulAdd(va, x, vb); }, aligned);
}

// The plane is summed completely before it meets acc, so cutting one plane into two calls can
// change the rounding.
template <class T>
void plane_sum(double& acc, const T* v, std::size_t n, bool aligned) {
  acc += reduce_all_<double, SumFold>(v, n, aligned);
}

// Float products are widened half by half, upper first, into lanes of double; double products are added
// lane by lane, fused with their multiplication at AVX3. The tail lanes hold zeros in both operands.
template <class Loader, class T>
HWY_INLINE double dot_vectors(T mean, const T* x, const T* dy, std::size_t n) {
  const hn::ScalableTag<T> d;
  const hn::Repartition<double, decltype(d)> dd;
  const std::size_t lanes = hn::Lanes(d);
  const auto m = hn::Set(d, mean);
  const auto product = [m](auto xv, auto dyv) HWY_ATTR { return hn::Mul(hn::Sub(xv, m), dyv); };
  const auto load_tail = [&](const T* p, std::size_t i)
                             HWY_ATTR { return RemainingLoader::load(d, p + i, n - i); };

  // The first vector seeds the accumulator, so the loops start at the second. This needs n >=
  // lanes, which plane_dot ensures. With 8 float lanes and n = 19, the vectors start at 0 and 8
  // and a tail of 3 elements starts at 16.
  std::size_t i = lanes;
  if constexpr (sizeof(T) == sizeof(float)) {
    const hn::Half<decltype(d)> dh;
    const auto widened_sum = [&](hn::Vec<decltype(dd)> acc, hn::Vec<decltype(d)> p) HWY_ATTR {
      return hn::Add(hn::Add(acc, hn::PromoteTo(dd, hn::UpperHalf(dh, p))),
                     hn::PromoteTo(dd, hn::LowerHalf(dh, p)));
    };
    const auto first = product(Loader::load(d, x), Loader::load(d, dy));
    auto acc =
        hn::Add(hn::PromoteTo(dd, hn::UpperHalf(dh, first)), hn::PromoteTo(dd, hn::LowerHalf(dh, first)));
    for (; i + lanes <= n; i += lanes)
      acc = widened_sum(acc, product(Loader::load(d, x + i), Loader::load(d, dy + i)));
    // With a finite mean, each padding lane gives (0 - mean) * 0, a zero that leaves the sum
    // unchanged.
    if (i < n) acc = widened_sum(acc, product(load_tail(x, i), load_tail(dy, i)));
    return frame::fold_lanes<double, SumFold>(dd, acc);
  } else {
    const auto accumulate = [m](hn::Vec<decltype(d)> acc, hn::Vec<decltype(d)> xv, hn::Vec<decltype(d)> dyv)
                                HWY_ATTR {
                                  // The fused form rounds once and the other twice, so the last
                                  // bits of a sum may differ between levels.
                                  if constexpr (kLevel == Level::AVX3) {
                                    return hn::MulAdd(hn::Sub(xv, m), dyv, acc);
                                  } else {
                                    return hn::Add(acc, hn::Mul(hn::Sub(xv, m), dyv));
                                  }
                                };
    auto acc = product(Loader::load(d, x), Loader::load(d, dy));
    for (; i + lanes <= n; i += lanes) acc = accumulate(acc, Loader::load(d, x + i), Loader::load(d, dy + i));
    if (i < n) acc = accumulate(acc, load_tail(x, i), load_tail(dy, i));
    return frame::fold_lanes<double, SumFold>(dd, acc);
  }
}

template <class T>
void plane_dot(double& acc, T mean, const T* x, const T* dy, std::size_t n, bool aligned) {
  // dot_vectors loads one whole vector unconditionally and would read past a plane shorter than
  // that.
  if (n < hn::Lanes(hn::ScalableTag<T>())) {
    // Shorter than one vector: summed in T, element by element.
    if (n == 0) return;
    T total = (x[0] - mean) * dy[0];
    for (std::size_t i = 1; i < n; ++i) total += (x[i] - mean) * dy[i];
    acc += static_cast<double>(total);
    return;
  }
  acc += aligned ? dot_vectors<AlignedLoader>(mean, x, dy, n) : dot_vectors<UnAlignedLoader>(mean, x, dy, n);
}

template <class T>
void input_grad(const InputGradFactors<T>& f, T* in_grad, const T* x, const T* dy, std::size_t n,
                bool aligned) {
  const hn::ScalableTag<T> d;
  const auto mean_dy = hn::Set(d, f.mean_dy);
  const auto mean = hn::Set(d, f.mean);
  const auto k = hn::Set(d, f.k);
  const auto invstd = hn::Set(d, f.invstd);
  const auto weight = hn::Set(d, f.weight);
  map2_(
      x, dy, in_grad, n,
      [=](auto, auto xv, auto dyv) HWY_ATTR {
        // NegMulAdd(a, b, c) is c - a * b. With dy = 5, mean_dy = 1, x = 3, mean = 2 and k = 0.5,
        // t is 4 - 1 * 0.5 = 3.5; invstd = 2 and weight = 3 then give 21.
        const auto t = hn::NegMulAdd(hn::Sub(xv, mean), k, hn::Sub(dyv, mean_dy));
        return hn::Mul(hn::Mul(t, invstd), weight);
      },
      aligned);
}

}  // namespace
}  // namespace quorl::cpu::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quorl::cpu::detail {

template <class T>
BatchNormKernels<T> batchnorm_kernels() {
  return {QUORL_DISPATCH(scale_shift<T>), QUORL_DISPATCH(plane_sum<T>), QUORL_DISPATCH(plane_dot<T>),
          QUORL_DISPATCH(input_grad<T>)};
}

// The template body is visible in this source alone, so a further element type needs its own line
// here or its callers fail to link.
template BatchNormKernels<float> batchnorm_kernels();
template BatchNormKernels<double> batchnorm_kernels();

}  // namespace quorl::cpu::detail
#endif
