#pragma once

#include <map>
#include <string>
#include <vector>

#include "quorl/nn/optimizer.h"

namespace quorl {

namespace detail {

/// What Adam keeps for one parameter: its update count and the first and second moments.
struct AdamParamState {
  long step = 0;
  Tensor exp_avg;
  Tensor exp_avg_sq;
};

}  // namespace detail

/// Adam without weight decay. It keeps one record per parameter (by the identity of its data tensor) and
/// updates the data in place: θ ← θ − lr / (1 − β1^t) · m / (√v / √(1 − β2^t) + eps).
class Adam {
 public:
  /// Shares the parameters' nodes; nothing is validated.
  Adam(std::vector<Variable> params, float lr = 1e-3f, float beta1 = 0.9f, float beta2 = 0.999f,
       float eps = 1e-8f);
  Adam(Adam&&) noexcept = default;
  Adam& operator=(Adam&&) noexcept = default;

  float lr() const { return lr_; }
  void set_lr(float lr) { lr_ = lr; }

  /// The live record of the data tensor at `key`; throws std::out_of_range when there is none.
  detail::AdamParamState& state(void* key) const { return states_.at(key); }

  /// One update of every parameter that requires a gradient, in list order. Throws "Adam step got undefined
  /// parameter" for an empty handle and "Tensor is not defined!" for a missing gradient, each before that
  /// parameter's record changes.
  void step();
  /// Starts every gradient again from zeros.
  void zero_grad();

  /// One record per parameter, sharing the live moments; a default record where there is none.
  std::vector<detail::AdamParamState> param_states() const;
  /// Replaces all records: parameter i gets a copy of `states[i]` when its first moment is defined. Throws,
  /// changing nothing, unless both moments have the parameter's shape and element type and the count is not
  /// negative.
  void set_param_states(const std::vector<detail::AdamParamState>& states);

  /// "lr", "beta1", "beta2", "eps" and, per record i, "step_{i}", "exp_avg_{i}", "exp_avg_sq_{i}"; the
  /// moments are the live ones.
  std::map<std::string, Tensor> state_dict() const;
  /// Restores what `state_dict` gives into moments of its own; records without "exp_avg_{i}" are dropped.
  /// Changes nothing when it throws.
  void load_state_dict(const std::map<std::string, Tensor>& dict);

 private:
  std::vector<Variable> params_;
  float lr_;
  float beta1_;
  float beta2_;
  float eps_;
  detail::ParamStateMap<detail::AdamParamState> states_;
};

}  // namespace quorl
