#pragma once

#include "quorl/nn/module.h"
#include "quorl/param_array.h"

namespace quorl {

/// The settings of a 2-D transposed convolution, each spatial one height first.
struct ConvTranspose2dOptions {
  long in_channels;
  long out_channels;
  Size2d kernel;
  Size2d stride;
  Size2d padding;
  /// Added to the output size; each entry must be below the matching stride.
  Size2d output_padding;
  Size2d dilation;
  bool bias;
  long groups;
};

/// The 2-D transposed convolution of [N, C_in, H, W] or [C_in, H, W], with the weight
/// [in_channels, out_channels / groups, kernel] and the bias [1, out_channels]. Its module name is
/// "ConvTranspose2d".
class ConvTranspose2dImpl : public Module {
 public:
  /// Throws as `Conv2dImpl` does, and for an output padding that is not below its stride.
  ConvTranspose2dImpl(ConvTranspose2dOptions options, device_t device = device_t::CPU,
                      dtype_t dtype = dtype_t::Float32, long device_id = 0);

  /// The transposed convolution of x, whose result lists x, the weight and the bias as its parents.
  Variable forward(const Variable& x);

  /// The live parameters; `bias` is empty for a layer without one.
  Variable weights() const { return weight_; }
  Variable bias() const { return bias_; }
  /// Makes `t` the parameter's data, unchecked and shared; `set_bias` throws for a layer without bias.
  void set_weights(const Tensor& t);
  void set_bias(const Tensor& t);
  /// Draws the weight within ±sqrt(6 / fan_in) and the bias within ±1 / sqrt(fan_in), where fan_in counts
  /// output channels per group times the kernel size.
  void init_weights();

  const ConvTranspose2dOptions& options() const { return options_; }

 private:
  ConvTranspose2dOptions options_;
  Variable weight_;
  Variable bias_;
};

}  // namespace quorl
