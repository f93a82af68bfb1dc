/*
 * Computes the negative log-likelihood and binary cross-entropy losses, one value per sample, and
 * their gradients with respect to the scores. Each kernel checks its arguments, brings its
 * operands into row-major order, and then runs a typed loop split over samples, so a row of
 * classes is handled by one thread. The row-major tensors must outlive the loops, which use raw
 * pointers into them. The class-index kernels also check every target before using it as an
 * offset.
 */
#include <algorithm>
#include <cmath>

#include "backends/common/loss_checks.h"
#include "backends/cpu/access.h"
#include "backends/cpu/kernels.h"
#include "parallel.h"

namespace quorl::cpu {
namespace {

// Both logarithms of the binary cross-entropy are clamped here from below, so that a certain wrong answer
// costs a large finite loss.
constexpr double kLogFloor = 1e-12;

// Checks every class index before anything is read by it.
void check_targets(const char* operation, const int* target, LossShape shape) {
  // Valid classes are 0 to classes - 1. The search stops at the first bad one, which is the value
  // handed on for the error.
  const int* bad =
      std::find_if(target, target + shape.samples, [&](int t) { return t < 0 || t >= shape.classes; });
  if (bad != target + shape.samples) check_class_index(operation, *bad, shape.classes);
}

// The CPU's messages name the expression whose element type the kernel switches on.
void check_kernel_type(LossKernel kernel, const Tensor& tensor) {
  // Indexed by the numeric value of LossKernel, so the entries must stay in the order of its
  // enumerators, and a new kernel needs an entry here.
  static constexpr const char* kSwitched[] = {"log_props.properties().dtype()",
                                              "out_grad.properties().dtype()", "input_props.dtype()",
                                              "input_props.dtype()"};
  // The lambda is empty because the dispatch is run just for its check of the element type.
  DTYPE_SWITCH_AS(kSwitched[static_cast<int>(kernel)], tensor.dtype(), FloatTypes, []<class T>() {});
}

constexpr LossCheckRules kRules{.check_kernel_type = check_kernel_type};

// For very negative x the exponential overflows to infinity and the quotient becomes 0, so no
// special case is needed: in float, x = -100 gives exactly 0.
template <class T>
T logistic(T x) {
  return T(1) / (std::exp(-x) + T(1));
}

}  // namespace

Tensor nll_loss_fwd(const Tensor& log_probs, const Tensor& target) {
  const LossShape shape = check_nll_loss_fwd(kRules, log_probs, target);
  const Tensor cont_target = row_major(target);
  const int* classes = elements<int>(cont_target);
  check_targets("nll_loss_fwd", classes, shape);

  const Tensor log_props = row_major(log_probs);
  Tensor out = Tensor(detail::make_empty_tensor(log_props.properties().dense(Shape{shape.samples, 1})));
  DTYPE_SWITCH(log_props.properties().dtype(), FloatTypes, [&]<class T>() {
    const T* in = elements<T>(log_props);
    T* loss = mutable_elements<T>(out);
    parallel_for<Writes<T>, Reads<int>, Reads<T>>(0, shape.samples, [&](long begin, long end) {
      // Picks one entry from each row: with 3 classes, sample 1 of class 2 reads in[1 * 3 + 2],
      // and a log-probability of -0.5 there gives a loss of 0.5.
      for (long n = begin; n < end; ++n) loss[n] = -in[n * shape.classes + classes[n]];
    });
  });
  return out;
}

Tensor nll_loss_bwd(const Tensor& target, const Tensor& out_grad, long classes) {
  const LossShape shape = check_nll_loss_bwd(kRules, target, out_grad, classes);
  const Tensor cont_target = row_major(target);
  const int* indices = elements<int>(cont_target);
  check_targets("nll_loss_bwd", indices, shape);

  const Tensor grad = row_major(out_grad);
  Tensor out = Tensor(detail::make_empty_tensor(grad.properties().dense(Shape{shape.samples, classes})));
  DTYPE_SWITCH(grad.properties().dtype(), FloatTypes, [&]<class T>() {
    const T* g = elements<T>(grad);
    T* dx = mutable_elements<T>(out);
    // Each row is written whole, its zeros with it, so the result needs no fill of its own.
    parallel_for<Writes<T>>(0, shape.samples, classes, [&](long begin, long end) {
      for (long n = begin; n < end; ++n) {
        T* row = dx + n * classes;
        std::fill_n(row, classes, T(0));
        // Only the chosen class affects the loss, with slope -1. For 3 classes, index 1 and an
        // incoming gradient of 0.5, the row becomes [0, -0.5, 0].
        row[indices[n]] = -g[n];
      }
    });
  });
  return out;
}

// The target holds one value per sample, applied to every class in that row; the row's terms are
// summed, not averaged.
Tensor bce_loss_fwd(const Tensor& logits, const Tensor& target) {
  const LossShape shape = check_bce_loss_fwd(kRules, logits, target);
  const Tensor input = row_major(logits);
  const Tensor cont_target = row_major(target);
  Tensor out = Tensor(detail::make_empty_tensor(input.properties().dense(Shape{shape.samples, 1})));
  DTYPE_SWITCH(input.properties().dtype(), FloatTypes, [&]<class T>() {
    const T* x = elements<T>(input);
    const T* t = elements<T>(cont_target);
    T* loss = mutable_elements<T>(out);
    // A logarithm taken at the floor is about -27.6, which bounds what one class can cost when p
    // or 1 - p rounds to 0 and the target lies between 0 and 1.
    const T floor = static_cast<T>(kLogFloor);
    parallel_for<Reads<T>>(0, shape.samples, shape.classes, [&](long begin, long end) {
      for (long n = begin; n < end; ++n) {
        const T* row = x + n * shape.classes;
        T sum = 0;
        for (long c = 0; c < shape.classes; ++c) {
          const T p = logistic(row[c]);
          const T q = T(1) - p;
          // Written so that a NaN probability stays NaN.
          const T a = std::log(floor > p ? floor : p);
          // A comparison with NaN is false, so the conditional falls through to q itself.
          const T b = std::log(floor > q ? floor : q);
          // A target of 1 leaves -a and a target of 0 leaves -b; values between blend the two. A
          // logit of 0 gives p = 0.5 and costs about 0.693 for either target.
          sum = sum + (a * -t[n] - b * (T(1) - t[n]));
        }
        loss[n] = sum;
      }
    });
  });
  return out;
}

// Uses the closed form of the unclamped loss's derivative, p - t, scaled by the sample's incoming
// gradient. The floor of the forward pass plays no part, so a logit of -100 with target 1 still
// yields -g[n] in float.
Tensor bce_loss_bwd(const Tensor& logits, const Tensor& target, const Tensor& out_grad) {
  const LossShape shape = check_bce_loss_bwd(kRules, logits, target, out_grad);
  const Tensor input = row_major(logits);
  const Tensor cont_target = row_major(target);
  const Tensor grad = row_major(out_grad);
  Tensor out = Tensor(detail::make_empty_tensor(input.properties()));
  DTYPE_SWITCH(input.properties().dtype(), FloatTypes, [&]<class T>() {
    const T* x = elements<T>(input);
    const T* t = elements<T>(cont_target);
    const T* g = elements<T>(grad);
    T* dx = mutable_elements<T>(out);
    parallel_for<Writes<T>, Reads<T>>(0, shape.samples, shape.classes, [&](long begin, long end) {
      for (long n = begin; n < end; ++n) {
        // Here c is a flat position, not a class number: with 3 classes, sample 1 covers 3 to 5,
        // while t and g are still indexed by sample.
        for (long c = n * shape.classes; c < (n + 1) * shape.classes; ++c)
          dx[c] = (logistic(x[c]) - t[n]) * g[n];
      }
    });
  });
  return out;
}

}  // namespace quorl::cpu
