/*
 * Runs the Adam optimizer: step() updates each parameter in place from its gradient and from two
 * running averages kept per parameter. The averages live in states_, found through the parameter's
 * data tensor and created on its first step. Saving and loading go through lists of states in the
 * order of params_, so a position in that list identifies the parameter in the dictionary's keys.
 */
#include "quorl/nn/adam.h"

#include <cmath>

// The CPU back end updates dense parameters in one pass; every other tensor takes the operations below.
#include "backends/cpu/optimizer.h"
#include "nn/param_states.h"
#include "quorl/serialize/serialize.h"

namespace quorl {
namespace {

// The update in tensor operations, for every device; on the CPU `cpu::adam_update` gives the same values.
void adam_update_tensors(Tensor& data, const Tensor& grad, Tensor& exp_avg, Tensor& exp_avg_sq,
                         const cpu::AdamUpdate& update) {
  exp_avg.mul_(update.beta1);
  // The clone keeps the caller's gradient intact, since mul_ works in place.
  exp_avg.add_(grad.clone().mul_(1.0f - update.beta1));
  exp_avg_sq.mul_(update.beta2);
  exp_avg_sq.add_((grad * grad).mul_(1.0f - update.beta2));
  Tensor denom = exp_avg_sq.sqrt();
  // The correction is applied before eps is added, so eps itself is not scaled.
  denom.div_(update.bias_correction2_root);
  denom.add_(update.eps);
  // The running average must survive for the next step, so the scaling is done on a copy.
  Tensor step = exp_avg.clone();
  step.div_(denom);
  step.mul_(update.step_size);
  data -= step;
}

std::vector<Tensor*> moments(detail::AdamParamState& state) { return {&state.exp_avg, &state.exp_avg_sq}; }

}  // namespace

Adam::Adam(std::vector<Variable> params, float lr, float beta1, float beta2, float eps)
    : params_(std::move(params)), lr_(lr), beta1_(beta1), beta2_(beta2), eps_(eps) {}

void Adam::step() {
  for (Variable& param : params_) {
    QUORL_CHECK(param.defined(), "Adam step got undefined parameter");
    // Frozen parameters are skipped before their gradient is looked at; the others must have one.
    if (!param.requires_grad()) continue;
    const Tensor& grad = param.grad();
    QUORL_CHECK(grad.defined(), "Tensor is not defined!");
    Tensor& data = param.data();
    detail::AdamParamState* state = states_.find(data);
    if (state == nullptr) {
      state = &states_.insert(
          data, {0, detail::dense_zeros(grad.shape(), grad), detail::dense_zeros(grad.shape(), grad)});
    }
    // Counted up before use: at t = 0 both corrections would be 0 and the step size would divide
    // by zero.
    state->step += 1;
    const double t = static_cast<double>(state->step);
    const double bias_correction1 = 1.0 - std::pow(static_cast<double>(beta1_), t);
    const double bias_correction2 = 1.0 - std::pow(static_cast<double>(beta2_), t);
    // On the first step with beta1 0.9 and beta2 0.999 the corrections are 0.1 and 0.001. The
    // averages are then 0.1 * g and 0.001 * g * g, so the corrected step is lr * g / (|g| + eps),
    // close to lr in size.
    const cpu::AdamUpdate update{beta1_, beta2_, eps_, std::sqrt(bias_correction2),
                                 static_cast<double>(lr_) / bias_correction1};
    Tensor target = detail::updatable(data);
    const Tensor gradient = detail::updatable(grad);
    Tensor exp_avg = detail::updatable(state->exp_avg);
    Tensor exp_avg_sq = detail::updatable(state->exp_avg_sq);
    // A false result must leave the tensors untouched, as the fallback then does the whole update
    // from the same inputs.
    if (!cpu::adam_update(target, gradient, exp_avg, exp_avg_sq, update))
      adam_update_tensors(target, gradient, exp_avg, exp_avg_sq, update);
  }
}

void Adam::zero_grad() { detail::zero_grad(params_); }

std::vector<detail::AdamParamState> Adam::param_states() const {
  std::vector<detail::AdamParamState> result;
  result.reserve(params_.size());
  for (const Variable& param : params_) {
    const detail::AdamParamState* state = states_.find(param.data());
    // A parameter that has not been stepped still takes its place with an empty state, which keeps
    // the indices aligned with params_.
    result.push_back(state != nullptr ? *state : detail::AdamParamState{});
  }
  return result;
}

void Adam::set_param_states(const std::vector<detail::AdamParamState>& states) {
  // The list may be shorter or longer than params_; only the common part is checked. An undefined
  // exp_avg marks an empty state, whose step is not looked at.
  for (std::size_t i = 0; i < states.size() && i < params_.size(); ++i) {
    QUORL_CHECK(!states[i].exp_avg.defined() || states[i].step >= 0, "Adam state ", i,
                " has the negative step ", states[i].step);
  }
  detail::restore_states<detail::AdamParamState>(
      states_, params_, states, [](const detail::AdamParamState& state) { return state.exp_avg.defined(); },
      moments);
}

std::map<std::string, Tensor> Adam::state_dict() const {
  std::map<std::string, Tensor> dict{{"lr", scalar_tensor(lr_)},
                                     {"beta1", scalar_tensor(beta1_)},
                                     {"beta2", scalar_tensor(beta2_)},
                                     {"eps", scalar_tensor(eps_)}};
  const std::vector<detail::AdamParamState> states = param_states();
  for (std::size_t i = 0; i < states.size(); ++i) {
    // Parameters without a state write no keys, and loading reads the missing exp_avg key as an
    // empty state.
    if (!states[i].exp_avg.defined()) continue;
    const std::string index = std::to_string(i);
    // The count is stored in 32 bits, wrapping as the record format has it.
    const int step = static_cast<int>(static_cast<unsigned>(states[i].step));
    dict["step_" + index] =
        Tensor::from_blob(&step, TensorProperties(Shape({1}), device_t::CPU, dtype_t::Int32, 0));
    dict["exp_avg_" + index] = states[i].exp_avg;
    dict["exp_avg_sq_" + index] = states[i].exp_avg_sq;
  }
  return dict;
}

void Adam::load_state_dict(const std::map<std::string, Tensor>& dict) {
  // Settings absent from the dictionary keep their present values. They are collected here and
  // assigned last, so an error while reading or checking the states leaves the optimizer's
  // settings unchanged.
  float settings[] = {lr_, beta1_, beta2_, eps_};
  const char* names[] = {"lr", "beta1", "beta2", "eps"};
  for (std::size_t i = 0; i < std::size(settings); ++i)
    if (const Tensor* value = detail::find_entry(dict, names[i])) settings[i] = tensor_scalar<float>(*value);

  std::vector<detail::AdamParamState> states(params_.size());
  for (std::size_t i = 0; i < params_.size(); ++i) {
    const std::string index = std::to_string(i);
    const Tensor* exp_avg = detail::find_entry(dict, "exp_avg_" + index);
    if (exp_avg == nullptr) continue;
    // Once exp_avg is present its two companions are required: at() throws if either is missing.
    states[i].step = tensor_scalar<long>(dict.at("step_" + index));
    states[i].exp_avg = *exp_avg;
    states[i].exp_avg_sq = dict.at("exp_avg_sq_" + index);
  }
  set_param_states(states);
  lr_ = settings[0];
  beta1_ = settings[1];
  beta2_ = settings[2];
  eps_ = settings[3];
}

}  // namespace quorl
