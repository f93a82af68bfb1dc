/*
 * The loss checks turn tensors into a LossShape of N samples and C classes, or throw. Each one
 * reads the sizes first, then tests element types and finally compares element counts with N or N
 * × C, so the order decides which message a caller gets when several things are wrong. Both BCE
 * checks go through one helper, which follows the device's LossCheckRules, while the NLL checks
 * use the rules for the prefix and the kernel type only.
 */
#include "backends/common/loss_checks.h"

namespace quorl {
namespace {

// Only the number of elements counts, not the rank: with 4 expected, both [4] and [4, 1] pass.
void check_count(const LossCheckRules& rules, const char* operation, const char* name, const Tensor& tensor,
                 long expected) {
  QUORL_CHECK(tensor.shape().numel() == expected, rules.prefix, operation, ": ", name, " must hold ",
              expected, " elements, got shape ", tensor.shape());
}

void check_int32_target(const Tensor& target) {
  QUORL_CHECK(target.dtype() == dtype_t::Int32, "const_data_ptr failed: invalid dtype ", dtype_t::Int32,
              " ~ ", target.dtype());
}

// Sizes past the second are not read here. The later count check covers them: scores of [2, 3, 4]
// give N = 2 and C = 3, but hold 24 elements rather than 6, and throw.
LossShape read_shape(const Tensor& scores) { return {scores.shape().dim(0), scores.shape().dim(1)}; }

// One value per sample, as [N, 1]; only the first two sizes are looked at.
void check_per_sample(const LossCheckRules& rules, const char* operation, const char* name,
                      const Tensor& tensor, long samples) {
  QUORL_CHECK(tensor.shape().dim(0) == samples, rules.prefix, operation, ": ", name,
              " batch size must match input batch size");
  QUORL_CHECK(tensor.shape().dim(1) == 1, rules.prefix, operation, ": ", name, " must be [N,1]");
}

// The gradient is compared with the target, which already matches the logits by then, so all three
// share one type.
void check_bce_types(const LossCheckRules& rules, const char* operation, const Tensor& logits,
                     const Tensor& target, const Tensor* out_grad) {
  QUORL_CHECK(target.dtype() == logits.dtype(), rules.prefix, operation,
              ": input and target dtypes must match");
  if (out_grad != nullptr)
    QUORL_CHECK(out_grad->dtype() == target.dtype(), rules.prefix, operation,
                ": input and out_grad dtypes must match");
}

// A null `out_grad` marks the forward pass and skips each gradient check. The type comparison runs
// once, either before the shapes or after them, as `types_first` says.
LossShape check_bce_loss(const LossCheckRules& rules, LossKernel kernel, const char* operation,
                         const Tensor& logits, const Tensor& target, const Tensor* out_grad) {
  if (rules.types_first) check_bce_types(rules, operation, logits, target, out_grad);
  const LossShape shape = read_shape(logits);
  check_per_sample(rules, operation, "target", target, shape.samples);
  // Without this rule the gradient is held only to the count check below, so [N] passes as well as
  // [N, 1].
  if (out_grad != nullptr && rules.checks_grad_shape)
    check_per_sample(rules, operation, "out_grad", *out_grad, shape.samples);
  if (!rules.types_first) check_bce_types(rules, operation, logits, target, out_grad);
  rules.check_kernel_type(kernel, logits);
  // Needed although N and C come from these same logits: it refuses further dimensions that hold
  // more than one element.
  check_count(rules, operation, "input", logits, shape.samples * shape.classes);
  check_count(rules, operation, "target", target, shape.samples);
  if (out_grad != nullptr) check_count(rules, operation, "out_grad", *out_grad, shape.samples);
  return shape;
}

}  // namespace

LossShape check_nll_loss_fwd(const LossCheckRules& rules, const Tensor& log_probs, const Tensor& target) {
  const LossShape shape = read_shape(log_probs);
  rules.check_kernel_type(LossKernel::NllFwd, log_probs);
  check_int32_target(target);
  check_count(rules, "nll_loss_fwd", "log_props", log_probs, shape.samples * shape.classes);
  check_count(rules, "nll_loss_fwd", "target", target, shape.samples);
  return shape;
}

// No log-probabilities come in, so N is taken from the target, C from the caller, and the gradient
// stands in for the element type that the kernel runs on.
LossShape check_nll_loss_bwd(const LossCheckRules& rules, const Tensor& target, const Tensor& out_grad,
                             long classes) {
  const LossShape shape{target.shape().dim(0), classes};
  // The result's shape: a C of 0 or below throws here.
  TensorProperties(out_grad.properties()).with_shape(Shape{shape.samples, classes});
  rules.check_kernel_type(LossKernel::NllBwd, out_grad);
  check_int32_target(target);
  check_count(rules, "nll_loss_bwd", "target", target, shape.samples);
  check_count(rules, "nll_loss_bwd", "out_grad", out_grad, shape.samples);
  return shape;
}

// The upper bound is exclusive: with 3 classes, 2 passes while 3 and -1 throw.
void check_class_index(const char* operation, long index, long classes) {
  QUORL_CHECK(index >= 0 && index < classes, operation, ": target value ", index, " out of range [0, ",
              classes, ")");
}

LossShape check_bce_loss_fwd(const LossCheckRules& rules, const Tensor& logits, const Tensor& target) {
  return check_bce_loss(rules, LossKernel::BceFwd, "bce_loss_fwd", logits, target, nullptr);
}

LossShape check_bce_loss_bwd(const LossCheckRules& rules, const Tensor& logits, const Tensor& target,
                             const Tensor& out_grad) {
  return check_bce_loss(rules, LossKernel::BceBwd, "bce_loss_bwd", logits, target, &out_grad);
}

}  // namespace quorl
