#pragma once

#include "quorl/nn/module.h"
#include "quorl/param_array.h"

namespace quorl {

/// The settings of a 2-D convolution, each spatial one height first.
struct Conv2dOptions {
  long in_channels;
  long out_channels;
  Size2d kernel;
  Size2d stride;
  Size2d padding;
  Size2d dilation;
  bool bias;
  long groups;
};

/// The 2-D convolution of [N, C_in, H, W] or [C_in, H, W], with the weight
/// [out_channels, in_channels / groups, kernel] and the bias [1, out_channels]. Its module name is "Conv2d".
class Conv2dImpl : public Module {
 public:
  /// Throws for groups below 1, negative or zero channel counts, channels not divisible by groups, and
  /// kernel, stride or dilation entries below 1.
  Conv2dImpl(Conv2dOptions options, device_t device = device_t::CPU, dtype_t dtype = dtype_t::Float32,
             long device_id = 0);

  /// The convolution of x, whose result lists x, the weight and the bias as its parents.
  Variable forward(const Variable& x);

  /// The live parameters; `bias` is empty for a layer without one.
  Variable weights() const { return weight_; }
  Variable bias() const { return bias_; }
  /// Makes `t` the parameter's data, unchecked and shared; `set_bias` throws for a layer without bias.
  void set_weights(const Tensor& t);
  void set_bias(const Tensor& t);
  /// Draws the weight within ±sqrt(6 / fan_in) and the bias within ±sqrt(2 / fan_in).
  void init_weights();

  const Conv2dOptions& options() const { return options_; }

 private:
  Conv2dOptions options_;
  Variable weight_;
  Variable bias_;
};

}  // namespace quorl
