#pragma once

#include "quorl/nn/module.h"
#include "quorl/param_array.h"

namespace quorl {

/// The settings of 2-D average pooling, height first.
struct AvgPool2dOptions {
  Size2d kernel;
  Size2d stride;
  Size2d padding;
};

/// Average pooling over the last two dimensions of an input of rank 2, 3 or 4. Its module name is
/// "AvgPool2d"; it has no parameters.
class AvgPool2dImpl : public Module {
 public:
  /// Throws for a kernel or stride entry below 1 and for a negative padding.
  explicit AvgPool2dImpl(AvgPool2dOptions options);

  /// The mean of each window.
  Variable forward(const Variable& x);

 private:
  AvgPool2dOptions options_;
};

}  // namespace quorl
