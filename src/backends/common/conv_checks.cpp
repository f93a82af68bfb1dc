/*
 * Derives the sizes that a 2-D convolution or a transposed one runs with, and refuses operands and
 * gradients that do not fit. Both size functions take the same path: split the input shape,
 * compute the output plane, check the weight's kernel, settle channels and groups, then build the
 * output shape. The operand and gradient checks are separate calls that take the channel count
 * and, for gradients, the output shape as arguments.
 */
#include "backends/common/conv_checks.h"

#include "quorl/exception.h"
#include "quorl/output_size.h"
#include "quorl/tensor_props.h"

namespace quorl {
namespace {

constexpr long kWeightDims = 4;

// A rank 3 or 4 input: its plane size and its batch.
struct InputGeometry {
  long height;
  long width;
  long channels;
  long batch;
  // Tells [C, H, W] from [1, C, H, W], which both have a batch of 1.
  bool batched;
};

// Dims are counted from the end, so one formula serves both ranks: [3, 32, 48] gives height 32,
// width 48, channels 3 and batch 1.
InputGeometry input_geometry(const Shape& shape, const char* what) {
  const long rank = shape.rang();
  QUORL_CHECK(rank == 3 || rank == 4, "Invalid input shape ", shape, " for ", what);
  return {shape.dim(-2), shape.dim(-1), shape.dim(-3), rank == 4 ? shape.dim(0) : 1, rank == 4};
}

// The rank is tested first, since the dims are read right after it and again by the callers. Dims
// 0 and 1 are left to the callers, as the two convolutions give them different meanings.
void check_weight(const Shape& weight, const Size2d& kernel) {
  QUORL_CHECK(weight.rang() == kWeightDims && weight.dim(2) == kernel[0] && weight.dim(3) == kernel[1],
              "Invalid weight shape ", weight, " for kernel_size [", kernel[0], ", ", kernel[1], "]");
}

std::vector<long> output_shape_of(const InputGeometry& input, long channels, long height, long width) {
  std::vector<long> shape{channels, height, width};
  // An unbatched input gets an unbatched output, without a leading 1.
  if (input.batched) shape.insert(shape.begin(), input.batch);
  // An output of no elements is no tensor; say so before any buffer is made.
  check_real_shape(Shape(shape));
  return shape;
}

// Another device's memory must not be read as this one's, nor elements of another type.
void check_like(const Tensor& tensor, const Tensor& input) {
  QUORL_CHECK(tensor.device() == input.device(), "Convolution operands on different devices ", input.device(),
              " and ", tensor.device());
  QUORL_CHECK(tensor.dtype() == input.dtype(), "const_data_ptr failed: invalid dtype ", input.dtype(), " ~ ",
              tensor.dtype());
}

void check_gradient_layout(const Tensor& tensor, const char* name) {
  QUORL_CHECK(tensor.is_contiguous(), name, " should be contiguous");
}

void check_gradient_shape(const Tensor& tensor, const Shape& expected, const char* name) {
  QUORL_CHECK(tensor.shape() == expected, name, " of shape ", tensor.shape(), " does not match ", expected);
}

// The planes and the batch, and a positive group count; the channels are each convolution's own.
void set_input(ConvSizes& shapes, const InputGeometry& in, long groups) {
  shapes.input_height = in.height;
  shapes.input_width = in.width;
  shapes.batch_size = in.batch;
  shapes.batched = in.batched;
  shapes.groups = groups;
  // Both callers go on to divide by `groups`, so a zero has to stop here.
  QUORL_CHECK(groups >= 1, "groups ", groups, " must be positive");
}

// Reads `shapes.out_channels`, which the caller must have set before.
void set_output(ConvSizes& shapes, const InputGeometry& in, const std::vector<long>& out) {
  shapes.output_height = out[0];
  shapes.output_width = out[1];
  shapes.output_shape = output_shape_of(in, shapes.out_channels, out[0], out[1]);
}

}  // namespace

Conv2dShapes get_conv2d_shapes(const Tensor& input, const Tensor& weight, const Size2d& kernel,
                               const Size2d& stride, const Size2d& padding, const Size2d& dilation,
                               long groups) {
  const InputGeometry in = input_geometry(input.shape(), "convolution");
  const std::vector<long> out = conv2d_out_size(input.shape(), kernel, stride, padding, dilation);
  check_weight(weight.shape(), kernel);

  Conv2dShapes shapes;
  set_input(shapes, in, groups);
  // The weight is [out_channels, in_channels_per_group, H, W]: with 2 groups, [6, 4, 3, 3] makes 6
  // output channels, 3 per group, and reads 8 input channels.
  shapes.in_channels_per_group = weight.shape().dim(1);
  shapes.out_channels = weight.shape().dim(0);
  QUORL_CHECK(shapes.out_channels % groups == 0, "out_channels ", shapes.out_channels,
              " must be divisible by groups ", groups);
  shapes.out_channels_per_group = shapes.out_channels / groups;
  // Surplus input channels are accepted, and the division rounds down: for 2 groups of 4, 9
  // channels pass as 9 / 2 = 4, while 7 fail as 7 / 2 = 3.
  QUORL_CHECK(in.channels / groups >= shapes.in_channels_per_group, "Input of shape ", input.shape(), " has ",
              in.channels, " channels, fewer than groups ", groups, " x ", shapes.in_channels_per_group,
              " that the weight reads");
  set_output(shapes, in, out);
  return shapes;
}

ConvTranspose2dShapes get_conv_transpose2d_shapes(const Tensor& input, const Tensor& weight,
                                                  const Size2d& kernel, const Size2d& stride,
                                                  const Size2d& padding, const Size2d& output_padding,
                                                  const Size2d& dilation, long groups) {
  const InputGeometry in = input_geometry(input.shape(), "transposed convolution");
  const std::vector<long> out =
      transposed_conv2d_out_size(input.shape(), kernel, stride, padding, output_padding, dilation);
  check_weight(weight.shape(), kernel);

  ConvTranspose2dShapes shapes;
  set_input(shapes, in, groups);
  // Dims 0 and 1 swap roles here: with 2 groups, [8, 3, 3, 3] takes 8 input channels, 4 per group,
  // and makes 2 x 3 = 6 output channels.
  shapes.in_channels = weight.shape().dim(0);
  shapes.out_channels_per_group = weight.shape().dim(1);
  QUORL_CHECK(shapes.in_channels % groups == 0, "in_channels ", shapes.in_channels,
              " must be divisible by groups ", groups);
  // An exact match, where the plain convolution accepts surplus channels.
  QUORL_CHECK(in.channels == shapes.in_channels, "Input of shape ", input.shape(), " has ", in.channels,
              " channels, but the weight expects ", shapes.in_channels);
  shapes.in_channels_per_group = shapes.in_channels / groups;
  shapes.out_channels = groups * shapes.out_channels_per_group;
  set_output(shapes, in, out);
  return shapes;
}

void check_conv_operands(const Tensor& input, const Tensor& weight, const Tensor& bias, long out_channels) {
  check_like(weight, input);
  if (!bias.defined()) return;
  check_like(bias, input);
  // Elements are counted instead of comparing shapes, and a longer bias passes too.
  QUORL_CHECK(bias.shape().numel() >= out_channels, "Bias of shape ", bias.shape(), " has fewer than ",
              out_channels, " output channels: it needs [", out_channels, "] or [1, ", out_channels, "]");
}

// `input_grad` and `bias_grad` may be undefined, and their checks are then skipped. Contiguity is
// asked of the input, weight and bias gradients but not of `grad_output`. When several rules are
// broken, the order decides the message: layout, then shape, then device and element type.
void check_conv_gradients(const ConvGradients& grads, const Tensor& input, const Tensor& weight,
                          const std::vector<long>& output_shape, long out_channels) {
  QUORL_CHECK(grads.grad_output.defined(), "Tensor is not defined!");
  if (grads.input_grad.defined()) check_gradient_layout(grads.input_grad, "input_grad");
  check_gradient_layout(grads.weight_grad, "weight_grad");
  if (grads.bias_grad.defined()) check_gradient_layout(grads.bias_grad, "bias_grad");

  check_gradient_shape(grads.grad_output, Shape(output_shape), "grad_output");
  if (grads.input_grad.defined()) check_gradient_shape(grads.input_grad, input.shape(), "input_grad");
  check_gradient_shape(grads.weight_grad, weight.shape(), "weight_grad");
  if (grads.bias_grad.defined()) {
    // An exact count, unlike the bias itself, which may hold more.
    QUORL_CHECK(grads.bias_grad.shape().numel() == out_channels, "bias_grad of shape ",
                grads.bias_grad.shape(), " does not hold ", out_channels, " output channels");
  }

  check_like(weight, input);
  check_like(grads.grad_output, input);
  if (grads.input_grad.defined()) check_like(grads.input_grad, input);
  check_like(grads.weight_grad, input);
  if (grads.bias_grad.defined()) check_like(grads.bias_grad, input);
}

}  // namespace quorl
