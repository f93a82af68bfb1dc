/*
 * Pooling arguments are checked here and turned into a PoolGeometry that gives the plane count and
 * the plane sizes before and after pooling. A forward check derives it from the input tensor; a
 * backward check rebuilds it from the input's shape and the same parameters, then requires the
 * gradient to match the output shape. The device's type test follows the shape checks, and max
 * pooling adds a limit on the plane size and, backward, checks on the indices.
 */
#include "backends/common/pool_checks.h"

#include "backends/common/reduce_checks.h"
#include "quorl/output_size.h"

namespace quorl {
namespace {

constexpr long kMinRank = 2;
constexpr long kMaxRank = 4;
// Max pooling stores positions within a plane as Int32.
constexpr long kMaxPlaneCells = kMaxPositionedLength;

void check_rank(const Shape& shape, const char* layer) {
  QUORL_CHECK(shape.rang() >= kMinRank && shape.rang() <= kMaxRank, "Invalid input shape ", shape, " for ",
              layer);
}

PoolGeometry geometry_of(const Shape& input, Shape output) {
  check_real_shape(output);
  PoolGeometry geometry;
  // All dimensions before the last two fold into one count: [8, 3, 32, 32] has 24 planes.
  geometry.planes = input.numel() / (input.dim(-2) * input.dim(-1));
  geometry.height = input.dim(-2);
  geometry.width = input.dim(-1);
  geometry.out_height = output.dim(-2);
  geometry.out_width = output.dim(-1);
  // Moved last, since the output sizes above are still read from it.
  geometry.output = std::move(output);
  return geometry;
}

void check_plane_cells(const PoolGeometry& geometry) {
  // Dividing avoids the overflow that height × width could cause. For a width of 46341 the
  // quotient is 46340, so a height of 46340 passes and 46341 throws.
  QUORL_CHECK(geometry.height <= kMaxPlaneCells / geometry.width, "MaxPool2d plane of ", geometry.height,
              " x ", geometry.width, " cells exceeds ", kMaxPlaneCells, " cells");
}

// The whole shape must agree, not just the element count: a gradient of [1, 8, 8] is refused where
// the output is [8, 8].
void check_gradient_shape(const Tensor& grad, const PoolGeometry& geometry, const Shape& input_shape,
                          const char* layer) {
  QUORL_CHECK(grad.shape() == geometry.output, layer, " gradient has shape ", grad.shape(), ", expected ",
              geometry.output, " for input shape ", input_shape);
}

}  // namespace

PoolGeometry check_avg_pool2d_fwd(PoolTypeCheck check_type, const Tensor& input, const Size2d& kernel,
                                  const Size2d& stride, const Size2d& padding) {
  check_rank(input.shape(), "AvgPool2d");
  // The final 1 is the dilation, which average pooling does not offer as a parameter.
  PoolGeometry geometry =
      geometry_of(input.shape(), pool2d_out_size(input.shape(), kernel, stride, padding, 1));
  check_type(PoolKernel::AvgFwd, input);
  return geometry;
}

PoolGeometry check_avg_pool2d_bwd(PoolTypeCheck check_type, const Tensor& grad, const Shape& input_shape,
                                  const Size2d& kernel, const Size2d& stride, const Size2d& padding) {
  check_rank(input_shape, "AvgPool2d");
  // The shape arrives without a tensor, so it is checked before geometry_of divides by its last
  // two sizes.
  check_real_shape(input_shape);
  PoolGeometry geometry = geometry_of(input_shape, pool2d_out_size(input_shape, kernel, stride, padding, 1));
  check_gradient_shape(grad, geometry, input_shape, "AvgPool2d");
  check_type(PoolKernel::AvgBwd, grad);
  return geometry;
}

PoolGeometry check_max_pool2d_fwd(PoolTypeCheck check_type, const Tensor& input, const Size2d& kernel,
                                  const Size2d& stride, const Size2d& padding, const Size2d& dilation) {
  check_rank(input.shape(), "MaxPool2d");
  PoolGeometry geometry =
      geometry_of(input.shape(), pool2d_out_size(input.shape(), kernel, stride, padding, dilation));
  check_type(PoolKernel::MaxFwd, input);
  // The limit applies to the input plane, because the stored positions point into it and not into
  // the smaller or larger output.
  check_plane_cells(geometry);
  return geometry;
}

PoolGeometry check_max_pool2d_bwd(PoolTypeCheck check_type, const Tensor& out_grad, const Tensor& indices,
                                  const Shape& input_shape, const Size2d& kernel, const Size2d& stride,
                                  const Size2d& padding, const Size2d& dilation) {
  check_rank(input_shape, "MaxPool2d");
  check_real_shape(input_shape);
  PoolGeometry geometry =
      geometry_of(input_shape, pool2d_out_size(input_shape, kernel, stride, padding, dilation));
  check_gradient_shape(out_grad, geometry, input_shape, "MaxPool2d");
  check_type(PoolKernel::MaxBwd, out_grad);
  check_plane_cells(geometry);
  // Must precede the reading of the properties below.
  QUORL_CHECK(indices.defined(), "MaxPool2d backward needs the indices of its forward");
  const TensorProperties& props = indices.properties();
  QUORL_CHECK(props.device() == out_grad.device() && props.device_id() == out_grad.properties().device_id(),
              "MaxPool2d indices must be on the gradient's device");
  QUORL_CHECK(props.dtype() == dtype_t::Int32, "const_data_ptr failed: invalid dtype ", dtype_t::Int32, " ~ ",
              props.dtype());
  // Each output cell has one index, so the indices take the output's shape, as the gradient does.
  QUORL_CHECK(props.shape() == geometry.output, "MaxPool2d indices have shape ", props.shape(), ", expected ",
              geometry.output);
  return geometry;
}

}  // namespace quorl
