#include "backends/cpu/simd/clamp.h"
#include "backends/common/clamp_arguments.h"
#include "backends/cpu/access.h"
#include "backends/cpu/dense_runs.h"
#include "backends/cpu/kernels.h"
#include "backends/cpu/simd/level.h"
#include "quorl/backends/cpu/tensorimpl.h"

// Clamp and its gradient: the bounds are converted to the element type once, then one kernel of
// simd/clamp.h runs over the dense runs of a new tensor, of any views of the input and the gradient.
namespace quorl::cpu {

Tensor clamp_fwd(const Tensor& input, const Scalar& min, const Scalar& max) {
  return DTYPE_SWITCH_AS("input.dtype()", input.dtype(), NumericTypes, [&]<class T>() {
    const ClampBounds<T> bounds = clamp_bounds<T>(min, max);
    Tensor result(detail::make_empty_tensor(input.properties()));
    const bool shape_aligned = input.is_shape_aligned();
    const StridedWalker walker(input.shape(), result.properties(), input.properties());
    const auto run = [&](long count, T* out, const T* in) {
      const bool aligned = shape_aligned && vector_aligned(out, in);
      detail::clamp::forward(out, in, bounds.lo, bounds.hi, count, aligned);
    };
    for_each_dense_run<Repeated::Gathered, Output::Written>(
        walker, run, impl_of(result).mutable_data_ptr<T>(), impl_of(input).const_data_ptr<T>());
    return result;
  });
}

Tensor clamp_bwd(const Tensor& input, const Tensor& grad, const Scalar& min, const Scalar& max) {
  return DTYPE_SWITCH_AS("input.dtype()", input.dtype(), NumericTypes, [&]<class T>() {
    // The gradient's element type is checked before its count: a UInt8 input also takes Bool bytes.
    impl_of(grad).const_data_ptr<T>();
    check_clamp_gradient_count(input, grad);
    const ClampBounds<T> bounds = clamp_bounds<T>(min, max);
    Tensor result(detail::make_empty_tensor(input.properties()));
    // A gradient of another shape pairs with the input by row-major position.
    const Tensor g = grad.shape() == input.shape() ? grad : grad.reshape(input.shape());
    const bool shape_aligned = input.is_shape_aligned();
    const StridedWalker walker(input.shape(), result.properties(), input.properties(), g.properties());
    const auto run = [&](long count, T* out, const T* x, const T* gradient) {
      const bool aligned = shape_aligned && vector_aligned(out, x, gradient);
      detail::clamp::backward(out, x, gradient, bounds.lo, bounds.hi, count, aligned);
    };
    for_each_dense_run<Repeated::Gathered, Output::Written>(
        walker, run, impl_of(result).mutable_data_ptr<T>(), impl_of(input).const_data_ptr<T>(),
        impl_of(g).const_data_ptr<T>());
    return result;
  });
}

}  // namespace quorl::cpu
