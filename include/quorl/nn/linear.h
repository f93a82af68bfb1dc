#pragma once

#include "quorl/nn/module.h"

namespace quorl {

/// The fully connected layer x·Wᵀ + b, with the weight [out_features, in_features] and the bias
/// [out_features]. Its module name is "Linear".
class LinearImpl : public Module {
 public:
  /// Throws for a feature count below 1 before anything is made.
  LinearImpl(long in_features, long out_features, bool bias = true, device_t device = device_t::CPU,
             dtype_t dtype = dtype_t::Float32, long device_id = 0);

  /// The layer applied to the rows of x: its last dimension holds the input features.
  Variable forward(const Variable& x);

  /// The live parameters; `bias` is empty for a layer without one.
  Variable weights() const { return weight_; }
  Variable bias() const { return bias_; }
  /// Makes `t` the parameter's data, unchecked and shared; `set_bias` throws for a layer without bias.
  void set_weights(const Tensor& t);
  void set_bias(const Tensor& t);
  /// Draws the weight within ±sqrt(6 / fan_in) and the bias within ±sqrt(2 / fan_in).
  void init_weights();

 private:
  Variable weight_;
  Variable bias_;
};

}  // namespace quorl
