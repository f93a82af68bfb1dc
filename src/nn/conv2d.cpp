/*
 * A grouped 2D convolution layer with an optional bias. The constructor checks the options,
 * allocates the parameters, fills them and registers them. Forward runs the kernel and records a
 * backward function holding its own copies of the variables and options, so it does not depend on
 * the module.
 */
#include "quorl/nn/conv2d.h"

#include <utility>

#include "nn/layer_parts.h"
#include "quorl/operations.h"
#include "quorl/output_size.h"

namespace quorl {

Conv2dImpl::Conv2dImpl(Conv2dOptions options, device_t device, dtype_t dtype, long device_id)
    : Module("Conv2d"), options_(options) {
  const Conv2dOptions& o = options_;
  // Must come first, because the weight shape divides by groups.
  nn::check_groups(o.groups);
  // Only a zero reaches the shape's own check; anything negative must not reach an allocation.
  nn::check_channels(o.in_channels, o.out_channels, 0);
  if (o.kernel[0] < 0 || o.kernel[1] < 0) check_window(o.kernel, o.stride, o.dilation);
  // With 8 input channels, 16 output channels, 4 groups and a 3x3 kernel the shape is [16, 2, 3,
  // 3]. An uneven division truncates here and is rejected by check_divisible below.
  weight_ = nn::make_parameter(Shape({o.out_channels, o.in_channels / o.groups, o.kernel[0], o.kernel[1]}),
                               device, dtype, device_id);
  nn::check_divisible(o.in_channels, o.out_channels, o.groups);
  check_window(o.kernel, o.stride, o.dilation);
  // Without a bias the variable stays undefined, which forward and init_uniform both test for.
  if (o.bias) bias_ = nn::make_parameter(Shape({1, o.out_channels}), device, dtype, device_id);
  init_weights();
  register_parameter("weight", weight_);
  register_parameter("bias", bias_);
}

void Conv2dImpl::set_weights(const Tensor& t) { weight_.data() = t; }

void Conv2dImpl::set_bias(const Tensor& t) { bias_.data() = t; }

void Conv2dImpl::init_weights() {
  // Zero channels are rejected here, before the fan-in is used as a divisor.
  nn::check_channels(options_.in_channels, options_.out_channels, 1);
  nn::init_uniform(weight_, bias_, nn::BiasBound::kRootTwoOverFanIn);
}

Variable Conv2dImpl::forward(const Variable& x) {
  const Conv2dOptions& o = options_;
  const Tensor bias = bias_.defined() ? bias_.data() : Tensor();
  const Tensor y =
      conv2d_fwd(x.data(), weight_.data(), bias, o.kernel, o.stride, o.padding, o.dilation, o.groups);
  return make_result(
      "conv2d", y, {x, weight_, bias_}, [x, weight = weight_, bias = bias_, o](const Tensor& g) {
        // Checked before the kernel runs, so a mismatch fails before any gradient has been added.
        nn::check_parameter_gradients(weight, bias);
        // An undefined dx stands for an input gradient that is not wanted, while dw is allocated
        // even for a frozen weight.
        Tensor dx = x.requires_grad() ? detail::dense_zeros(x.data().shape(), x.data()) : Tensor();
        // The kernel adds into the parameters' gradients, so they start from zeros of their own.
        Tensor dw = detail::dense_zeros(weight.data().shape(), weight.data());
        Tensor db = bias.defined() ? detail::dense_zeros(bias.data().shape(), bias.data()) : Tensor();
        conv2d_bwd(g, x.data(), weight.data(), dx, dw, db, o.kernel, o.stride, o.padding, o.dilation,
                   o.groups);
        if (x.requires_grad()) x.add_grad(std::move(dx));
        if (weight.requires_grad()) weight.add_grad(std::move(dw));
        if (db.defined() && bias.requires_grad()) bias.add_grad(std::move(db));
      });
}

}  // namespace quorl
