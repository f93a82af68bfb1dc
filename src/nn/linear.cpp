#include "quorl/nn/linear.h"

#include "nn/layer_parts.h"

namespace quorl {

LinearImpl::LinearImpl(long in_features, long out_features, bool bias, device_t device, dtype_t dtype,
                       long device_id)
    : Module("Linear") {
  QUORL_CHECK(in_features >= 0 && out_features >= 0, "Linear: in_features=", in_features,
              " and out_features=", out_features, " must not be negative");
  weight_ = nn::make_parameter(Shape({out_features, in_features}), device, dtype, device_id);
  if (bias) bias_ = nn::make_parameter(Shape({out_features}), device, dtype, device_id);
  init_weights();
  register_parameter("weight", weight_);
  register_parameter("bias", bias_);
}

void LinearImpl::set_weights(const Tensor& t) { weight_.data() = t; }

void LinearImpl::set_bias(const Tensor& t) { bias_.data() = t; }

void LinearImpl::init_weights() { nn::init_uniform(weight_, bias_, nn::BiasBound::kRootTwoOverFanIn); }

Variable LinearImpl::forward(const Variable& x) {
  Tensor y = x.data().matmul(weight_.data().transpose2d());
  if (bias_.defined()) y.add_(bias_.data());
  return make_result("linear", y, {x, weight_, bias_}, [x, weight = weight_, bias = bias_](const Tensor& g) {
    nn::check_parameter_gradients(weight, bias);
    const Tensor& input = x.data();
    const Tensor& w = weight.data();
    // Every rank is a batch of rows: [rows, in_features] against [rows, out_features].
    const long in_features = w.shape().dim(1);
    const long out_features = w.shape().dim(0);
    const Tensor rows = input.reshape(Shape({-1, in_features}));
    const Tensor g_rows = g.reshape(Shape({-1, out_features}));
    // All three first, so that a failure leaves every gradient as it was.
    Tensor dx = x.requires_grad() ? g_rows.matmul(w).reshape(input.shape()) : Tensor();
    Tensor dw = weight.requires_grad() ? g_rows.transpose2d().matmul(rows) : Tensor();
    Tensor db;
    if (bias.defined() && bias.requires_grad()) {
      // A bias of another shape that forward broadcast takes the output's gradient summed back to its own.
      const Shape& bias_shape = bias.data().shape();
      db = bias_shape == Shape({out_features}) ? g_rows.sum(0) : unbroadcast(g, bias_shape);
    }
    if (dx.defined()) x.add_grad(std::move(dx));
    if (dw.defined()) weight.add_grad(std::move(dw));
    if (db.defined()) bias.add_grad(std::move(db));
  });
}

}  // namespace quorl
