#pragma once

#include "quorl/nn/module.h"

namespace quorl {

/// Batch normalization of [N, C, H, W] per channel, with a learnt scale `weight` and shift `bias` and running
/// statistics that training-mode calls update and evaluation-mode calls use. Its module name is
/// "BatchNorm2d"; the running statistics are registered parameters that do not require a gradient.
class BarchNorm2dImpl : public Module {
 public:
  /// Throws for a feature count below 1 before anything is made.
  BarchNorm2dImpl(long num_features, float eps = 1e-5f, float momentum = 0.1f,
                  device_t device = device_t::CPU, dtype_t dtype = dtype_t::Float32, long device_id = 0);

  /// Throws unless x has `num_features` channels and each of the four parameters holds as many elements.
  /// A training batch of one value per channel leaves the running variance as it was.
  Variable forward(const Variable& x);

  /// The live variables.
  Variable weights() const { return weight_; }
  Variable bias() const { return bias_; }
  Variable running_mean() const { return running_mean_; }
  Variable running_var() const { return running_var_; }
  /// Make `t` the variable's data, unchecked and shared.
  void set_weights(const Tensor& t);
  void set_bias(const Tensor& t);
  void set_running_mean(const Tensor& t);
  void set_running_var(const Tensor& t);
  /// Weight and running variance 1, bias and running mean 0.
  void init_weights();

 private:
  long num_features_;
  float eps_;
  float momentum_;
  Variable weight_;
  Variable bias_;
  Variable running_mean_;
  Variable running_var_;
};

}  // namespace quorl
