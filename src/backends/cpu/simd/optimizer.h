#pragma once

// The optimizers' per-element updates over contiguous runs, for float and double, at the best
// instruction-set level that Highway allows at the moment of the call. Each lane takes the same IEEE
// operations in the same order as the scalar form, so no result depends on the level. A call reads and
// writes exactly its n elements, so neighbouring runs may belong to other threads.
namespace quorl::cpu::detail {

/// The constants of an Adam update in the element type.
template <class T>
struct AdamConstants {
  T beta1;
  T rest1;
  T beta2;
  T rest2;
  T eps;
  T root2;
  T step;
};

/// m = m·beta1 + g·rest1, v = v·beta2 + (g·g)·rest2, then data = data − (m / (sqrt(v) / root2 + eps))·step.
template <class T>
void adam_elements(T* data, const T* grad, T* exp_avg, T* exp_avg_sq, const AdamConstants<T>& constants,
                   long n);

/// The constants of an SGD update in the element type; a switch that is off leaves its factor unread.
template <class T>
struct SgdConstants {
  bool decay;
  bool momentum;
  T weight_decay;
  T mu;
  T lr;
};

/// g = grad (+ data·weight_decay), with momentum g = velocity·mu + g stored to velocity, then
/// data = data − g·lr. `velocity` is not touched without momentum.
template <class T>
void sgd_elements(T* data, const T* grad, T* velocity, const SgdConstants<T>& constants, long n);

}  // namespace quorl::cpu::detail
