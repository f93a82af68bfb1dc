/*
 * Works out the spatial output sizes of convolution, pooling and upsampling, and checks the window
 * settings they depend on. Callers' numbers are arbitrary, so the window formulas run in 128 bits
 * and are narrowed only through checked_size. Window checks come before the arithmetic, which
 * divides by the stride. The spatial axes are the last two, counted from the end of the shape, so
 * leading axes do not shift them.
 */
#include "quorl/output_size.h"

#include <cmath>
#include <limits>
#include <string>

#include "quorl/exception.h"

namespace quorl {
namespace {

constexpr long kSpatialDims = 2;

std::string text_of(const Size2d& values) { return args_to_string("[", values[0], ", ", values[1], "]"); }

bool all_at_least(const Size2d& values, long lowest) { return values[0] >= lowest && values[1] >= lowest; }

// Sizes from a caller may be anything; a result beyond `long` is an error, not a wrapped size.
long checked_size(__int128 size) {
  QUORL_CHECK(size >= std::numeric_limits<long>::min() && size <= std::numeric_limits<long>::max(),
              "Output size does not fit in 64 bits");
  return static_cast<long>(size);
}

// The number of windows of extent dilation * (kernel - 1) + 1 that fit in the padded input; it may be
// below 1.
long window_count(long in, long kernel, long stride, long padding, long dilation) {
  // An input of 7 with kernel 3, stride 2, no padding and dilation 1 has a span of 7 - 2 - 1 = 4,
  // the last offset at which a window can start, and so 4 / 2 + 1 = 3 windows. Widening each
  // factor before its product keeps large settings from wrapping.
  const __int128 span = __int128{in} + 2 * __int128{padding} - __int128{dilation} * (kernel - 1) - 1;
  return checked_size(span / stride + 1);
}

}  // namespace

// A stride of at least 1 is what keeps the division in window_count defined, and a kernel of at
// least 1 keeps kernel - 1 from going negative.
void check_window(const Size2d& kernel, const Size2d& stride, const Size2d& dilation) {
  QUORL_CHECK(all_at_least(kernel, 1) && all_at_least(stride, 1) && all_at_least(dilation, 1),
              "kernel_size, stride and dilation must be at least 1, got kernel_size=", text_of(kernel),
              ", stride=", text_of(stride), ", dilation=", text_of(dilation));
}

void check_pool_window(const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                       const Size2d& dilation) {
  check_window(kernel, stride, dilation);
  QUORL_CHECK(all_at_least(padding, 0), "padding must not be negative, got padding=", text_of(padding));
}

// Returns the height and width alone; the caller supplies the batch and channel sizes.
std::vector<long> conv2d_out_size(const Shape& input, const Size2d& kernel, const Size2d& stride,
                                  const Size2d& padding, const Size2d& dilation) {
  check_window(kernel, stride, dilation);
  std::vector<long> out(kSpatialDims);
  for (long axis = 0; axis < kSpatialDims; ++axis) {
    const long in = input.dim(input.rang() - kSpatialDims + axis);
    out[axis] = window_count(in, kernel[axis], stride[axis], padding[axis], dilation[axis]);
  }
  return out;
}

std::vector<long> transposed_conv2d_out_size(const Shape& input, const Size2d& kernel, const Size2d& stride,
                                             const Size2d& padding, const Size2d& output_padding,
                                             const Size2d& dilation) {
  check_window(kernel, stride, dilation);
  std::vector<long> out(kSpatialDims);
  for (long axis = 0; axis < kSpatialDims; ++axis) {
    const __int128 in = input.dim(input.rang() - kSpatialDims + axis);
    // Inverts the convolution's formula: 3 elements with kernel 3, stride 2, padding 1, output
    // padding 1 and dilation 1 give 2 * 2 - 2 + 2 + 1 + 1 = 6, and a convolution of 6 with those
    // settings gives 3 again. Since a stride above 1 maps several input sizes to one output,
    // output_padding picks among them.
    out[axis] = checked_size((in - 1) * stride[axis] - 2 * __int128{padding[axis]} +
                             __int128{dilation[axis]} * (kernel[axis] - 1) + output_padding[axis] + 1);
  }
  return out;
}

Shape pool2d_out_size(const Shape& input, const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                      const Size2d& dilation) {
  const long rank = input.rang();
  QUORL_CHECK(rank >= 2 && rank <= 4, "Invalid shape for AvgPool2d {}", input);
  check_pool_window(kernel, stride, padding, dilation);
  // Leading axes are kept as they are, so ranks 2, 3 and 4 share this code: [8, 3, 7, 7] with
  // kernel 3 and stride 2, unpadded and undilated, becomes [8, 3, 3, 3].
  std::vector<long> dims(input.dims().begin(), input.dims().end() - kSpatialDims);
  for (long axis = 0; axis < kSpatialDims; ++axis) {
    const long in = input.dims()[rank - kSpatialDims + axis];
    dims.push_back(window_count(in, kernel[axis], stride[axis], padding[axis], dilation[axis]));
  }
  return Shape(std::move(dims));
}

Shape interpolate_out_size(const Shape& input, const std::optional<Size2d>& size,
                           const std::optional<ParamArray<2, double>>& scale_factor) {
  constexpr long kRank = 4;
  QUORL_CHECK(input.rang() == kRank, "Upsample supports only 4D input (N, C, H, W), got shape ", input);
  QUORL_CHECK(size || scale_factor, "Upsample requires either size or scale_factor");
  std::vector<long> dims = {input.dims()[0], input.dims()[1], 0, 0};
  for (long axis = 0; axis < kSpatialDims; ++axis) {
    // An explicit size wins for both axes, and the scale is then not looked at.
    if (size) {
      dims[kSpatialDims + axis] = (*size)[axis];
      continue;
    }
    const double scale = (*scale_factor)[axis];
    QUORL_CHECK(std::isfinite(scale), "Upsample scale_factor must be finite, got ", scale);
    // Rounds down: 5 rows at a scale of 1.5 give 7.5 and so 7.
    const double scaled = std::floor(static_cast<double>(input.dims()[kSpatialDims + axis]) * scale);
    // 2^63 is exact in a double; the conversion below is defined only under it.
    constexpr double kLimit = 9223372036854775808.0;
    // The lower bound is inclusive because -2^63 itself fits in a long, while 2^63 does not.
    QUORL_CHECK(scaled >= -kLimit && scaled < kLimit, "Upsample scale_factor ", scale,
                " gives an output size beyond 64 bits");
    dims[kSpatialDims + axis] = static_cast<long>(scaled);
  }
  return Shape(std::move(dims));
}

// Tells whether a positions tensor from an earlier call cannot be written into again for this
// input and output shape. The undefined case is answered first, before any property is read.
bool recreate_indices(const Tensor& indices, const Tensor& input, const Shape& output_shape) {
  if (!indices.defined()) return true;
  const TensorProperties& props = indices.properties();
  const TensorProperties& input_props = input.properties();
  // The pooling kernels write dense Int32 positions, so anything else must be replaced.
  return props.device() != input_props.device() || props.device_id() != input_props.device_id() ||
         props.shape() != output_shape || props.dtype() != dtype_t::Int32 || !indices.is_contiguous();
}

}  // namespace quorl
