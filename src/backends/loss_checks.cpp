/*
 * Checks the arguments of the NLL and BCE losses and returns the sample and class counts they
 * imply. A broken rule throws on the spot, so the order of the checks decides which message a
 * caller sees when several rules are broken. Forward and backward checks share the helpers and
 * pass the operation's name down for the message.
 */
#include "backends/loss_checks.h"

namespace quorl {
namespace {

// Compares the total number of elements, not the layout: with 4 expected, shapes [4] and [4, 1]
// both pass.
void check_count(const char* operation, const char* name, const Tensor& tensor, long expected) {
  QUORL_CHECK(tensor.shape().numel() == expected, operation, ": ", name, " must hold ", expected,
              " elements, got shape ", tensor.shape());
}

void check_int32_target(const Tensor& target) {
  QUORL_CHECK(target.dtype() == dtype_t::Int32, "const_data_ptr failed: invalid dtype ", dtype_t::Int32,
              " ~ ", target.dtype());
}

// Looks at dimensions 0 and 1 only. Further dimensions show up in `check_bce_counts`: logits of
// [2, 3, 4] give 2 samples and 3 classes, but hold 24 elements instead of 6.
LossShape check_bce_loss(const char* operation, const Tensor& logits, const Tensor& target) {
  const LossShape shape{logits.shape().dim(0), logits.shape().dim(1)};
  QUORL_CHECK(target.shape().dim(0) == shape.samples, operation,
              ": target batch size must match input batch size");
  QUORL_CHECK(target.shape().dim(1) == 1, operation, ": target must be [N,1]");
  QUORL_CHECK(target.dtype() == logits.dtype(), operation, ": input and target dtypes must match");
  return shape;
}

void check_bce_counts(const char* operation, const Tensor& logits, const Tensor& target, LossShape shape) {
  // The lambda is empty because the switch runs only to throw for a type outside FloatTypes. The
  // target needs no switch, as `check_bce_loss` has matched its type to the logits.
  DTYPE_SWITCH_AS("input_props.dtype()", logits.dtype(), FloatTypes, []<class T>() {});
  check_count(operation, "input", logits, shape.samples * shape.classes);
  check_count(operation, "target", target, shape.samples);
}

}  // namespace

LossShape check_nll_loss_fwd(const Tensor& log_probs, const Tensor& target) {
  const LossShape shape{log_probs.shape().dim(0), log_probs.shape().dim(1)};
  DTYPE_SWITCH_AS("log_props.properties().dtype()", log_probs.dtype(), FloatTypes, []<class T>() {});
  check_int32_target(target);
  check_count("nll_loss_fwd", "log_props", log_probs, shape.samples * shape.classes);
  check_count("nll_loss_fwd", "target", target, shape.samples);
  return shape;
}

// `classes` has to be passed in: target and out_grad both hold one element per sample, so neither
// tells it.
LossShape check_nll_loss_bwd(const Tensor& target, const Tensor& out_grad, long classes) {
  const LossShape shape{target.shape().dim(0), classes};
  // The result's shape: a C of 0 or below throws here.
  TensorProperties(out_grad.properties()).with_shape(Shape{shape.samples, classes});
  DTYPE_SWITCH_AS("out_grad.properties().dtype()", out_grad.dtype(), FloatTypes, []<class T>() {});
  check_int32_target(target);
  check_count("nll_loss_bwd", "target", target, shape.samples);
  check_count("nll_loss_bwd", "out_grad", out_grad, shape.samples);
  return shape;
}

// The range is half open: with 10 classes, 9 passes and 10 throws.
void check_class_index(const char* operation, long index, long classes) {
  QUORL_CHECK(index >= 0 && index < classes, operation, ": target value ", index, " out of range [0, ",
              classes, ")");
}

LossShape check_bce_loss_fwd(const Tensor& logits, const Tensor& target) {
  const LossShape shape = check_bce_loss("bce_loss_fwd", logits, target);
  check_bce_counts("bce_loss_fwd", logits, target, shape);
  return shape;
}

LossShape check_bce_loss_bwd(const Tensor& logits, const Tensor& target, const Tensor& out_grad) {
  const LossShape shape = check_bce_loss("bce_loss_bwd", logits, target);
  QUORL_CHECK(out_grad.dtype() == target.dtype(), "bce_loss_bwd: input and out_grad dtypes must match");
  check_bce_counts("bce_loss_bwd", logits, target, shape);
  check_count("bce_loss_bwd", "out_grad", out_grad, shape.samples);
  return shape;
}

}  // namespace quorl
