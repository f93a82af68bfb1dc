/*
 * Validates both directions of 2-D upsampling. Each derives the output shape from the input shape
 * and the requested size; forward returns it, backward requires the gradient to match it. The
 * device's type check runs last, once the shapes are accepted.
 */
#include "backends/common/upsample_checks.h"

namespace quorl {
namespace {

constexpr long kRank = 4;

void check_rank(const Shape& shape) {
  QUORL_CHECK(shape.rang() == kRank, "Invalid input shape ", shape, " for Upsample (expected 4D)");
}

// Shape throws for a size of 0, and the real-shape check for a negative one.
Shape output_shape(const Shape& input, long out_h, long out_w) {
  // Batch and channels carry over, so [1, 3, 4, 4] upsampled to 8 x 8 gives [1, 3, 8, 8]. The
  // caller must have checked the rank, as dimensions 0 and 1 are read here.
  Shape output({input.dim(0), input.dim(1), out_h, out_w});
  check_real_shape(output);
  return output;
}

}  // namespace

Shape check_upsample_fwd(UpsampleTypeCheck check_type, UpsampleMode mode, const Tensor& input, long in_h,
                         long in_w, long out_h, long out_w) {
  const Shape& shape = input.shape();
  check_rank(shape);
  QUORL_CHECK(in_h == shape.dim(2) && in_w == shape.dim(3), "Upsample input size ", in_h, " x ", in_w,
              " does not match the input's shape ", shape);
  Shape output = output_shape(shape, out_h, out_w);
  check_type(mode, false, input);
  return output;
}

void check_upsample_bwd(UpsampleTypeCheck check_type, UpsampleMode mode, const Tensor& grad,
                        const Shape& input_shape, long out_h, long out_w) {
  check_rank(input_shape);
  // This shape comes from the caller and not from a tensor, so it is checked itself before the
  // output shape is built from it.
  check_real_shape(input_shape);
  const Shape expected = output_shape(input_shape, out_h, out_w);
  QUORL_CHECK(grad.shape() == expected, "Upsample gradient has shape ", grad.shape(), ", expected ", expected,
              " for input shape ", input_shape);
  check_type(mode, true, grad);
}

}  // namespace quorl
