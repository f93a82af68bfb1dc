#pragma once

#include "quorl/nn/module.h"
#include "quorl/param_array.h"

namespace quorl {

/// The settings of 2-D max pooling, height first.
struct MaxPool2dOptions {
  Size2d kernel;
  Size2d stride;
  Size2d padding;
  Size2d dilation;
};

/// Max pooling over the last two dimensions of an input of rank 2, 3 or 4. Its module name is "MaxPool2d";
/// it has no parameters. A forward call writes the module's positions tensor, so one module must not run
/// forward on two threads at once.
class MaxPool2dImpl : public Module {
 public:
  /// Throws for a kernel, stride or dilation entry below 1 and for a negative padding.
  explicit MaxPool2dImpl(MaxPool2dOptions options);

  /// The largest value of each window; the gradient goes to that value's position.
  Variable forward(const Variable& x);

 private:
  MaxPool2dOptions options_;
  /// The winners' positions of the latest forward call; reused only while no backward closure holds it.
  Tensor indices_;
};

}  // namespace quorl
