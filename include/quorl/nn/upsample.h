#pragma once

#include <optional>

#include "quorl/nn/module.h"
#include "quorl/param_array.h"
#include "quorl/upsample_mode.h"

namespace quorl {

/// The target of upsampling, either an output size or scale factors (height first), and its interpolation.
struct UpsampleOptions {
  std::optional<Size2d> size;
  std::optional<ParamArray<2, double>> scale_factor;
  UpsampleMode mode;
  /// Used by bilinear interpolation only.
  bool align_corners;
};

/// Resizes the last two dimensions of [N, C, H, W]. Its module name is "Upsample"; it has no parameters.
class UpsampleImpl : public Module {
 public:
  /// Throws unless exactly one of size and scale factor is given, for a negative size and for a scale
  /// factor that is negative or not finite.
  explicit UpsampleImpl(UpsampleOptions options);

  /// x resized by nearest or bilinear interpolation.
  Variable forward(const Variable& x);

 private:
  UpsampleOptions options_;
};

}  // namespace quorl
