#pragma once

#include <map>
#include <string>
#include <vector>

#include "quorl/nn/optimizer.h"

namespace quorl {

namespace detail {

/// What SGD keeps for one parameter: its momentum buffer.
struct SGDParamState {
  Tensor velocity;
};

}  // namespace detail

/// Stochastic gradient descent with optional L2 weight decay (added to the gradient) and momentum; a factor
/// that is exactly 0 is switched off.
class SGD {
 public:
  /// Shares the parameters' nodes; nothing is validated.
  SGD(std::vector<Variable> params, float lr, float momentum = 0.0f, float weight_decay = 0.0f);
  SGD(SGD&&) noexcept = default;
  SGD& operator=(SGD&&) noexcept = default;

  float lr() const { return lr_; }
  void set_lr(float lr) { lr_ = lr; }
  float momentum() const { return momentum_; }
  float weight_decay() const { return weight_decay_; }

  /// The live record of the data tensor at `key`; throws std::out_of_range when there is none.
  detail::SGDParamState& state(void* key) const { return states_.at(key); }

  /// One update of every parameter that requires a gradient, in list order. Throws "SGD step got undefined
  /// parameter" for an empty handle and "Tensor is not defined!" for a missing gradient, each before that
  /// parameter's record changes.
  void step();
  /// Starts every gradient again from zeros.
  void zero_grad();

  /// One buffer per parameter, the live one or undefined.
  std::vector<Tensor> momentum_buffers() const;
  /// Replaces all records: parameter i gets a copy of `buffers[i]` when it is defined. Throws, changing
  /// nothing, unless each has its parameter's shape and element type.
  void set_momentum_buffers(const std::vector<Tensor>& buffers);

  /// "lr", "momentum", "weight_decay" and "velocity_{i}" for each buffer, the live one.
  std::map<std::string, Tensor> state_dict() const;
  /// Restores what `state_dict` gives into buffers of its own; those without "velocity_{i}" are dropped.
  /// Changes nothing when it throws.
  void load_state_dict(const std::map<std::string, Tensor>& dict);

 private:
  std::vector<Variable> params_;
  float lr_;
  float momentum_;
  float weight_decay_;
  detail::ParamStateMap<detail::SGDParamState> states_;
};

}  // namespace quorl
