#pragma once

// Clamp and its gradient over contiguous runs, for float, double, int, unsigned, signed char and unsigned
// char, at the best instruction-set level that Highway allows at the moment of the call.
//
// A call reads and writes exactly its n elements, so neighbouring runs may belong to other threads.
// `aligned` promises that every pointer lies on a vector boundary of the current level (see
// `vector_aligned`) and changes no result.
namespace quorl::cpu::detail {

struct clamp {
  /// out[i] = t >= hi ? hi : t with t = lo > x ? lo : x, x = in[i]. So lo > hi gives hi, a NaN element
  /// stays NaN, a NaN bound limits nothing, and a tie with a bound of the other signed zero gives the
  /// element at lo and the bound at hi.
  template <class T>
  static void forward(T* out, const T* in, T lo, T hi, long n, bool aligned);

  /// out[i] = grad[i] where lo <= x[i] <= hi, both ends included, and 0 (all bits clear) elsewhere. The
  /// comparisons are ordered, so a NaN element or bound gives 0. A passed gradient keeps its bits.
  template <class T>
  static void backward(T* out, const T* x, const T* grad, T lo, T hi, long n, bool aligned);
};

}  // namespace quorl::cpu::detail
