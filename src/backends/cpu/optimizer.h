#pragma once

#include "quorl/tensor.h"

// Optimizer updates of dense CPU parameters as one pass over their elements. Each gives, bit for bit, what
// the optimizers' tensor-operation form gives: the same operations on each element in the same order.
namespace quorl::cpu {

/// The constants of one Adam update, as the tensor form passes them to its scalar operations.
struct AdamUpdate {
  float beta1;
  float beta2;
  float eps;
  /// sqrt(1 - beta2^t), which the root of the second moment is divided by.
  double bias_correction2_root;
  /// lr / (1 - beta1^t), which the corrected step is multiplied by.
  double step_size;
};

/// The constants of one SGD update; a factor that is exactly 0 is switched off.
struct SgdUpdate {
  float lr;
  float momentum;
  float weight_decay;
};

/// Updates `exp_avg`, `exp_avg_sq` and then `data` in place from `grad`. Returns false and touches nothing
/// unless all four are distinct dense CPU tensors of one shape and one floating element type.
bool adam_update(const Tensor& data, const Tensor& grad, const Tensor& exp_avg, const Tensor& exp_avg_sq,
                 const AdamUpdate& update);

/// Updates `velocity` (read only when the momentum is not 0) and then `data` in place from `grad`. Returns
/// false and touches nothing under the conditions of `adam_update`.
bool sgd_update(const Tensor& data, const Tensor& grad, const Tensor& velocity, const SgdUpdate& update);

}  // namespace quorl::cpu
