/*
 * Stochastic gradient descent with optional momentum and weight decay. A step first offers each
 * parameter to the CPU back end's single pass and falls back on tensor operations when that
 * declines. Velocities live in a map looked up by the parameter's data tensor and appear at the
 * first step with momentum. Saving and restoring instead number them by position in the parameter
 * list, so a restored optimizer needs its parameters in the same order.
 */
#include "quorl/nn/sgd.h"

// The CPU back end updates dense parameters in one pass; every other tensor takes the operations below.
#include "backends/cpu/optimizer.h"
#include "nn/param_states.h"
#include "quorl/serialize/serialize.h"

namespace quorl {
namespace {

// The update in tensor operations, for every device; on the CPU `cpu::sgd_update` gives the same values.
void sgd_update_tensors(Tensor& data, const Tensor& grad, Tensor& velocity, const cpu::SgdUpdate& update) {
  Tensor g = grad;
  // Decay joins the gradient as grad + weight_decay * data. Both operands are cloned, since the
  // in-place operations would otherwise change the caller's gradient and the parameter itself.
  if (update.weight_decay != 0.0f) g = grad.clone().add_(data.clone().mul_(update.weight_decay));
  if (update.momentum == 0.0f) {
    // Without decay g is the gradient itself, so it is cloned before the scaling.
    data -= g.clone().mul_(update.lr);
    return;
  }
  // The learning rate scales the step, not the stored velocity. With lr 0.1, momentum 0.9, a value
  // of 1 and a constant gradient of 1, the velocity goes 1, 1.9 and the value 0.9, 0.71.
  velocity.mul_(update.momentum);
  velocity.add_(g);
  data -= velocity.clone().mul_(update.lr);
}

std::vector<Tensor*> buffers_of(detail::SGDParamState& state) { return {&state.velocity}; }

}  // namespace

SGD::SGD(std::vector<Variable> params, float lr, float momentum, float weight_decay)
    : params_(std::move(params)), lr_(lr), momentum_(momentum), weight_decay_(weight_decay) {}

void SGD::step() {
  const cpu::SgdUpdate update{lr_, momentum_, weight_decay_};
  for (Variable& param : params_) {
    QUORL_CHECK(param.defined(), "SGD step got undefined parameter");
    if (!param.requires_grad()) continue;
    const Tensor& grad = param.grad();
    QUORL_CHECK(grad.defined(), "Tensor is not defined!");
    Tensor& data = param.data();
    Tensor velocity;
    if (momentum_ != 0.0f) {
      detail::SGDParamState* state = states_.find(data);
      // Starting from zeros makes the first velocity equal to the gradient, decay included.
      if (state == nullptr) state = &states_.insert(data, {detail::dense_zeros(grad.shape(), grad)});
      velocity = state->velocity;
    }
    // These are handles or views, not copies: the update works in place, and that is how it
    // reaches the parameter and the stored velocity.
    Tensor target = detail::updatable(data);
    const Tensor gradient = detail::updatable(grad);
    velocity = detail::updatable(velocity);
    if (!cpu::sgd_update(target, gradient, velocity, update))
      sgd_update_tensors(target, gradient, velocity, update);
  }
}

void SGD::zero_grad() { detail::zero_grad(params_); }

// One entry per parameter, in order; a parameter with no record yet gets an undefined tensor,
// which keeps the positions aligned.
std::vector<Tensor> SGD::momentum_buffers() const {
  std::vector<Tensor> result;
  result.reserve(params_.size());
  for (const Variable& param : params_) {
    const detail::SGDParamState* state = states_.find(param.data());
    result.push_back(state != nullptr ? state->velocity : Tensor());
  }
  return result;
}

// An undefined buffer, or a list shorter than the parameters, leaves those parameters without a
// record, and their velocity starts from zeros again. Buffers past the last parameter are ignored.
void SGD::set_momentum_buffers(const std::vector<Tensor>& buffers) {
  std::vector<detail::SGDParamState> states;
  states.reserve(buffers.size());
  for (const Tensor& buffer : buffers) states.push_back({buffer});
  detail::restore_states<detail::SGDParamState>(
      states_, params_, states, [](const detail::SGDParamState& state) { return state.velocity.defined(); },
      buffers_of);
}

std::map<std::string, Tensor> SGD::state_dict() const {
  std::map<std::string, Tensor> dict{{"lr", scalar_tensor(lr_)},
                                     {"momentum", scalar_tensor(momentum_)},
                                     {"weight_decay", scalar_tensor(weight_decay_)}};
  const std::vector<Tensor> buffers = momentum_buffers();
  for (std::size_t i = 0; i < buffers.size(); ++i)
    if (buffers[i].defined()) dict["velocity_" + std::to_string(i)] = buffers[i];
  return dict;
}

void SGD::load_state_dict(const std::map<std::string, Tensor>& dict) {
  // Starts from the current values, so a setting missing from the dict stays as it is. A missing
  // velocity, by contrast, drops the record.
  float settings[] = {lr_, momentum_, weight_decay_};
  const char* names[] = {"lr", "momentum", "weight_decay"};
  for (std::size_t i = 0; i < std::size(settings); ++i)
    if (const Tensor* value = detail::find_entry(dict, names[i])) settings[i] = tensor_scalar<float>(*value);

  std::vector<Tensor> buffers(params_.size());
  for (std::size_t i = 0; i < params_.size(); ++i)
    if (const Tensor* velocity = detail::find_entry(dict, "velocity_" + std::to_string(i)))
      buffers[i] = *velocity;
  // The step that can still throw comes before the settings are assigned, so a buffer that does
  // not fit leaves the whole optimizer unchanged.
  set_momentum_buffers(buffers);
  lr_ = settings[0];
  momentum_ = settings[1];
  weight_decay_ = settings[2];
}

}  // namespace quorl
