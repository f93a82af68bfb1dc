#pragma once

#include "quorl/tensor.h"

// The argument checks of the losses, shared by every device. Each runs before its operation allocates or
// writes anything. A score tensor of rank below 2, or a target of too low a rank, lets `std::out_of_range`
// escape from the reading of its dimensions.
namespace quorl {

/// N samples of C classes.
struct LossShape {
  long samples = 0;
  long classes = 0;
};

/// The loss kernels, for the element-type test of `LossCheckRules`.
enum class LossKernel { NllFwd, NllBwd, BceFwd, BceBwd };

/// What the devices do differently in these checks. The GPU puts its prefix before every message,
/// compares the BCE element types before the shapes and checks the BCE gradient's shape as the target's;
/// each device tests the element type that its kernel has a body for with its own message.
struct LossCheckRules {
  const char* prefix = "";
  bool types_first = false;
  bool checks_grad_shape = false;
  /// Throws unless `kernel` runs on `tensor`'s element type; called once the shapes are read.
  void (*check_kernel_type)(LossKernel kernel, const Tensor& tensor) = nullptr;
};

/// "nll_loss_fwd": Float32 or Float64 log-probabilities [N, C] and N Int32 class indices.
LossShape check_nll_loss_fwd(const LossCheckRules& rules, const Tensor& log_probs, const Tensor& target);
/// "nll_loss_bwd": N Int32 class indices (N is the target's first size), N Float32 or Float64 gradients and
/// C >= 1 classes.
LossShape check_nll_loss_bwd(const LossCheckRules& rules, const Tensor& target, const Tensor& out_grad,
                             long classes);
/// Throws unless `index` is a class in [0, classes): the device that holds the target runs this on each of
/// its values before it reads or writes by them.
void check_class_index(const char* operation, long index, long classes);

/// "bce_loss_fwd": logits [N, C] and a target [N, 1], both Float32 or both Float64.
LossShape check_bce_loss_fwd(const LossCheckRules& rules, const Tensor& logits, const Tensor& target);
/// "bce_loss_bwd": as the forward, with N gradients of the same type.
LossShape check_bce_loss_bwd(const LossCheckRules& rules, const Tensor& logits, const Tensor& target,
                             const Tensor& out_grad);

}  // namespace quorl
