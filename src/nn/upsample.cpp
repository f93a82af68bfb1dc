/*
 * Resizes the two spatial axes of a 4D input, either to a fixed size or by a factor for each axis.
 * The constructor settles which of the two applies, and each forward call works out the output
 * size anew from its input, so one module serves inputs of different sizes.
 */
#include "quorl/nn/upsample.h"

#include <cmath>

#include "quorl/operations.h"
#include "quorl/output_size.h"

namespace quorl {

UpsampleImpl::UpsampleImpl(UpsampleOptions options) : Module("Upsample"), options_(options) {
  QUORL_CHECK(!(options_.size && options_.scale_factor), "Upsample cannot have both size and scale_factor");
  QUORL_CHECK(options_.size || options_.scale_factor, "Upsample requires either size or scale_factor");
  if (options_.size) {
    for (const long size : *options_.size)
      QUORL_CHECK(size >= 0, "Upsample size must not be negative, got ", size);
  } else {
    for (const double scale : *options_.scale_factor) {
      // The finite test is needed beside the comparison, since infinity would pass scale >= 0. A
      // scale of 0 is accepted.
      QUORL_CHECK(std::isfinite(scale) && scale >= 0,
                  "Upsample scale_factor must be finite and not negative, got ", scale);
    }
  }
}

Variable UpsampleImpl::forward(const Variable& x) {
  const Tensor& input = x.data();
  const Shape output = interpolate_out_size(input.shape(), options_.size, options_.scale_factor);
  const long out_h = output.dim(2);
  const long out_w = output.dim(3);
  const UpsampleMode mode = options_.mode;
  const bool align_corners = options_.align_corners;
  const Tensor y =
      upsample_fwd(input, input.shape().dim(2), input.shape().dim(3), out_h, out_w, mode, align_corners);
  // The output size is captured as computed, so the backward pass does not round the scale a
  // second time.
  return make_result("upsample", y, {x}, [x, out_h, out_w, mode, align_corners](const Tensor& g) {
    if (!x.requires_grad()) return;
    x.add_grad(upsample_bwd(g, x.data().shape(), out_h, out_w, mode, align_corners));
  });
}

}  // namespace quorl
