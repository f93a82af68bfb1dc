#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quorl/nn/optimizer.h"

// How both optimizers restore their records: every entry is checked and moved first, and the map is
// replaced only when all of them fit.
namespace quorl::detail {

/// The state tensors of a record, which must have the parameter's shape and element type.
template <class State>
using StateTensors = std::function<std::vector<Tensor*>(State&)>;

/// Throws unless `tensor` is defined with the shape and element type of `data`, then replaces it by a copy
/// of its own on `data`'s device.
void fit_state_tensor(Tensor& tensor, const Tensor& data, const std::string& what);

/// Replaces every record of `map` by a copy of `states[i]` for parameter i, where `present(states[i])`.
/// Throws before `map` changes when a parameter is empty or a state tensor does not fit its parameter.
template <class State, class Present>
void restore_states(ParamStateMap<State>& map, const std::vector<Variable>& params,
                    const std::vector<State>& states, const Present& present,
                    const StateTensors<State>& tensors) {
  std::vector<std::pair<Tensor, State>> staged;
  for (std::size_t i = 0; i < states.size() && i < params.size(); ++i) {
    if (!present(states[i])) continue;
    const Tensor& data = params[i].data();
    State state = states[i];
    for (Tensor* tensor : tensors(state)) fit_state_tensor(*tensor, data, "state " + std::to_string(i));
    staged.emplace_back(data, std::move(state));
  }
  map.clear();
  for (auto& [data, state] : staged) map.insert(data, std::move(state));
}

/// `tensor` itself, or for rank 0 a view of its one element with shape [1]: the update's operations make no
/// results of rank 0, and in-place ones through this view reach the tensor whatever its offset.
inline Tensor updatable(const Tensor& tensor) {
  return tensor.defined() && tensor.shape().rang() == 0 ? tensor.unsqueeze(0) : tensor;
}

/// The value of `dict` under `key`, or null.
inline const Tensor* find_entry(const std::map<std::string, Tensor>& dict, const std::string& key) {
  const auto entry = dict.find(key);
  return entry == dict.end() ? nullptr : &entry->second;
}

}  // namespace quorl::detail
