#include "quorl/nn/batchnorm2d.h"

#include <utility>

#include "nn/layer_parts.h"
#include "quorl/operations.h"

namespace quorl {
namespace {

constexpr long kChannelDim = 1;

// [C] viewed so that it broadcasts over the channels of [N, C, H, W].
Tensor per_channel(const Tensor& values) { return values.reshape(Shape({1, values.shape().numel(), 1, 1})); }

// The sum over every dimension of [N, C, H, W] but the channels.
Tensor channel_sums(const Tensor& t) { return t.sum(0).sum(-1).sum(-1); }

// A gradient of one value per channel in the shape of its parameter, which forward takes in any shape of C
// values.
Tensor shaped_as(Tensor gradient, const Variable& parameter) {
  const Shape& shape = parameter.data().shape();
  if (gradient.shape() != shape) gradient = gradient.reshape(shape);
  return gradient;
}

}  // namespace

BarchNorm2dImpl::BarchNorm2dImpl(long num_features, float eps, float momentum, device_t device, dtype_t dtype,
                                 long device_id)
    : Module("BatchNorm2d"), num_features_(num_features), eps_(eps), momentum_(momentum) {
  QUORL_CHECK(num_features >= 0, "BatchNorm2d num_features=", num_features, " must not be negative");
  const Shape shape({num_features});
  weight_ = nn::make_parameter(shape, device, dtype, device_id);
  bias_ = nn::make_parameter(shape, device, dtype, device_id);
  running_mean_ = nn::make_parameter(shape, device, dtype, device_id);
  running_var_ = nn::make_parameter(shape, device, dtype, device_id);
  init_weights();
  register_parameter("weight", weight_);
  register_parameter("bias", bias_);
  running_mean_.requires_grad(false);
  register_parameter("running_mean", running_mean_);
  running_var_.requires_grad(false);
  register_parameter("running_var", running_var_);
}

void BarchNorm2dImpl::set_weights(const Tensor& t) { weight_.data() = t; }

void BarchNorm2dImpl::set_bias(const Tensor& t) { bias_.data() = t; }

void BarchNorm2dImpl::set_running_mean(const Tensor& t) { running_mean_.data() = t; }

void BarchNorm2dImpl::set_running_var(const Tensor& t) { running_var_.data() = t; }

void BarchNorm2dImpl::init_weights() {
  fill(weight_.data(), 1.0f);
  fill_zero(bias_.data());
  fill_zero(running_mean_.data());
  fill(running_var_.data(), 1.0f);
}

Variable BarchNorm2dImpl::forward(const Variable& x) {
  const Tensor& input = x.data();
  const long channels = input.shape().dim(kChannelDim);
  QUORL_CHECK(num_features_ == channels, " BarchNorm2d input has invalid feature number ", num_features_,
              " != ", channels);
  const std::pair<const char*, const Variable*> parameters[] = {{"weight", &weight_},
                                                                {"bias", &bias_},
                                                                {"running_mean", &running_mean_},
                                                                {"running_var", &running_var_}};
  for (const auto& [name, parameter] : parameters) {
    const long count = parameter->data().shape().numel();
    QUORL_CHECK(count == channels, "BatchNorm2d ", name, " holds ", count, " values for ", channels,
                " channels");
  }

  const bool training = this->training();
  Tensor running_mean = running_mean_.data();
  Tensor running_var = running_var_.data();
  // One value per channel has no unbiased variance: the update goes to a copy that is dropped.
  if (training && input.shape().numel() / channels == 1) running_var = running_var.clone();
  const TensorTriple result = batchnorm2d_fwd(input, weight_.data(), bias_.data(), running_mean, running_var,
                                              eps_, momentum_, training);
  const Tensor& y = std::get<0>(result);

  if (training) {
    return make_result("batchnorm2d", y, {x, weight_, bias_},
                       [x, weight = weight_, bias = bias_, batch_mean = std::get<1>(result),
                        batch_spread = std::get<2>(result), eps = eps_](const Tensor& g) {
                         nn::check_gradient_fits(weight, "weight");
                         nn::check_gradient_fits(bias, "bias");
                         // The kernel writes every element of the input gradient.
                         Tensor dx =
                             x.requires_grad() ? Tensor::empty(x.data().properties().dense()) : Tensor();
                         auto [dweight, dbias] =
                             batchnorm2d_bwd(dx, g, x.data(), weight.data(), batch_mean, batch_spread, eps);
                         if (x.requires_grad()) x.add_grad(std::move(dx));
                         if (weight.requires_grad()) weight.add_grad(shaped_as(std::move(dweight), weight));
                         if (bias.requires_grad()) bias.add_grad(shaped_as(std::move(dbias), bias));
                       });
  }
  // Evaluation normalizes with constants, so its gradient is that of an affine map: the statistics are
  // copied now, as later training calls change the running ones in place.
  const Tensor mean = running_mean_.data().clone();
  const Tensor inv_std = (running_var_.data() + eps_).invsqrt();
  return make_result(
      "batchnorm2d", y, {x, weight_, bias_},
      [x, weight = weight_, bias = bias_, mean, inv_std](const Tensor& g) {
        nn::check_gradient_fits(weight, "weight");
        nn::check_gradient_fits(bias, "bias");
        const Tensor r = per_channel(inv_std);
        if (x.requires_grad()) x.add_grad(g * (per_channel(weight.data()) * r));
        if (weight.requires_grad())
          weight.add_grad(shaped_as(channel_sums(g * ((x.data() - per_channel(mean)) * r)), weight));
        if (bias.requires_grad()) bias.add_grad(shaped_as(channel_sums(g), bias));
      });
}

}  // namespace quorl
