#include "backends/cpu/simd/activation.h"
#include "backends/common/activation_checks.h"
#include "backends/cpu/access.h"
#include "backends/cpu/kernels.h"
#include "backends/cpu/simd/level.h"
#include "parallel.h"
#include "quorl/backends/cpu/tensorimpl.h"

// The activations and the arctangent: each is one kernel of simd/activation.h run over parallel pieces of
// a new tensor. Only the activation and the element types it accepts differ.
namespace quorl::cpu {
namespace {

// A gradient's operation, for its errors, and how a refused element type names the saved tensor.
struct Operand {
  const char* operation;
  const char* dtype_expression;
};

// Where the dense result of an activation of `first` goes; its element type is `first`'s.
Tensor result_like(const Tensor& first) { return Tensor(detail::make_empty_tensor(first.properties())); }

template <class Activation, class Types>
Tensor forward(const Tensor& input, float slope = 0) {
  const Tensor x = row_major(input);
  return DTYPE_SWITCH_AS("input.dtype()", x.dtype(), Types, [&]<class T>() {
    const T* in = elements<T>(x);
    // Converted once, here: the conversion of an odd slope must not depend on the level or the thread.
    const T s = convert_number<T>(slope);
    Tensor result = result_like(x);
    T* out = mutable_elements<T>(result);
    const bool shape_aligned = x.is_shape_aligned();
    parallel_for<Writes<T>, Reads<T>>(0, x.shape().numel(), [&](long begin, long end) {
      const bool aligned = shape_aligned && vector_aligned(out + begin, in + begin);
      Activation::forward(out + begin, in + begin, s, end - begin, aligned);
    });
    return result;
  });
}

template <class Activation, class Types>
Tensor backward(const Operand& first, const Tensor& saved, const Tensor& grad, float slope = 0) {
  check_gradient_count(first.operation, saved, grad);
  const Tensor x = row_major(saved);
  const Tensor g = row_major(grad);
  return DTYPE_SWITCH_AS(first.dtype_expression, x.dtype(), Types, [&]<class T>() {
    const T* in = elements<T>(x);
    const T* gradient = elements<T>(g);
    const T s = convert_number<T>(slope);
    Tensor result = result_like(x);
    T* out = mutable_elements<T>(result);
    const bool shape_aligned = x.is_shape_aligned();
    parallel_for<Writes<T>, Reads<T>, Reads<T>>(0, x.shape().numel(), [&](long begin, long end) {
      const bool aligned = shape_aligned && vector_aligned(out + begin, in + begin, gradient + begin);
      Activation::backward(out + begin, in + begin, gradient + begin, s, end - begin, aligned);
    });
    return result;
  });
}

}  // namespace

Tensor relu_fwd(const Tensor& input) { return forward<detail::relu, NumericTypes>(input); }

Tensor relu_bwd(const Tensor& input, const Tensor& grad) {
  return backward<detail::relu, NumericTypes>({"relu_bwd", "input.dtype()"}, input, grad);
}

Tensor leaky_relu_fwd(const Tensor& input, float slope) {
  return forward<detail::leaky_relu, NumericTypes>(input, slope);
}

Tensor leaky_relu_bwd(const Tensor& input, const Tensor& grad, float slope) {
  return backward<detail::leaky_relu, NumericTypes>({"leaky_relu_bwd", "input.dtype()"}, input, grad, slope);
}

Tensor sigmoid_fwd(const Tensor& input) { return forward<detail::sigmoid, NumericTypes>(input); }

Tensor sigmoid_bwd(const Tensor& result, const Tensor& grad) {
  return backward<detail::sigmoid, NumericTypes>({"sigmoid_bwd", "op_result.dtype()"}, result, grad);
}

Tensor silu_fwd(const Tensor& input) { return forward<detail::silu, NumericTypes>(input); }

Tensor silu_bwd(const Tensor& input, const Tensor& grad) {
  return backward<detail::silu, NumericTypes>({"silu_bwd", "input.dtype()"}, input, grad);
}

Tensor atan_fwd(const Tensor& input) { return forward<detail::atan, FloatTypes>(input); }

Tensor atan_bwd(const Tensor& input, const Tensor& grad) {
  return backward<detail::atan, FloatTypes>({"atan_bwd", "input.dtype()"}, input, grad);
}

}  // namespace quorl::cpu
