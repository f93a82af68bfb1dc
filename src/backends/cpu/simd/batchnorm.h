#pragma once

#include <cstddef>

// The vector kernels of batch normalization, for float and double. Each call covers one plane of n
// contiguous values, reads and writes exactly those, and gives the same arithmetic to an element in a full
// vector as to one in the tail. `aligned` promises that every pointer lies on a vector boundary of the level
// the kernels were taken at; it changes no result.
namespace quorl::cpu::detail {

/// The per-channel factors of the input gradient.
template <class T>
struct InputGradFactors {
  T mean_dy;
  T mean;
  T k;
  T invstd;
  T weight;
};

/// The kernels of one level.
template <class T>
struct BatchNormKernels {
  /// out[i] = a · in[i] + b, as one fused multiply-add where the level has it.
  void (*scale_shift)(T* out, const T* in, T a, T b, std::size_t n, bool aligned);
  /// acc += the sum of v[0..n), formed as the reductions form it: in double lanes from one vector on.
  void (*sum)(double& acc, const T* v, std::size_t n, bool aligned);
  /// acc += the sum of (x[i] − mean) · dy[i], in double lanes from one vector on and in T below that.
  void (*dot)(double& acc, T mean, const T* x, const T* dy, std::size_t n, bool aligned);
  /// in_grad[i] = ((dy[i] − mean_dy) − (x[i] − mean) · k) · invstd · weight.
  void (*input_grad)(const InputGradFactors<T>& f, T* in_grad, const T* x, const T* dy, std::size_t n,
                     bool aligned);
};

/// The kernels of the level that Highway allows now. Take them once per call, not once per process.
template <class T>
BatchNormKernels<T> batchnorm_kernels();

}  // namespace quorl::cpu::detail
