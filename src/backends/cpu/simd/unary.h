#pragma once

#include "quorl/backends/device_tensor.h"

// Elementwise math over contiguous runs at the best instruction-set level that Highway allows at the moment
// of the call. `neg` takes float, double, int and signed char; the others float and double.
//
// Every entry takes a count n >= 0 and `aligned`, which promises that every pointer lies on a vector boundary
// of the current level and changes no result. A call reads and writes exactly its n elements, and each
// result depends on its own element alone, so the level and the split into runs change no bit within the
// SSSE3/SSE4 and within the AVX2/AVX3 group (the latter fuse the multiply-adds inside exp and log).
namespace quorl::cpu::detail {

/// out[i] = f(in[i]), or a[i] = f(a[i]) in place, for the function that `op` names:
/// - Neg flips the sign bit of floats; integers wrap, so the lowest value stays itself.
/// - Exp approximates e^x; NaN stays NaN, beyond the overflow threshold it is +inf, below -104 (float) or
///   -1000 (double) +0.
/// - Sqrt is the IEEE square root; InvSqrt divides 1 by it, so +0 gives +inf and -0 gives -inf.
template <UnaryOp op>
struct unary_kernel {
  template <class T>
  static void apply(const T* in, T* out, long n, bool aligned);

  template <class T>
  static void apply(T* a, long n, bool aligned) {
    apply(static_cast<const T*>(a), a, n, aligned);
  }
};

using neg = unary_kernel<UnaryOp::Neg>;
using exp = unary_kernel<UnaryOp::Exp>;
using sqrt = unary_kernel<UnaryOp::Sqrt>;
using invsqrt = unary_kernel<UnaryOp::InvSqrt>;

/// a[i] = a[i]^p in place, for float and double, with the special values of std::pow: p = 0 or a base of 1
/// give 1 (NaN included), a negative base takes an integer p as a signed power and any other p as NaN, zero
/// and infinite bases and infinite p give the IEEE limits. Other results are exp(p * log|a|) by the same
/// approximations as `exp`; p = 2 is one exact multiplication.
struct pow {
  template <class T>
  static void apply(T* a, T p, long n, bool aligned);
};

}  // namespace quorl::cpu::detail
