#pragma once

#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorl/autograd/variable.h"
#include "quorl/tensor.h"

namespace quorl {

/// A new one-element Float32 CPU tensor of shape [1] holding `value`; `tensor_scalar` reads it back.
inline Tensor scalar_tensor(float value) {
  return Tensor::from_blob(&value, TensorProperties(Shape({1}), device_t::CPU, dtype_t::Float32, 0));
}

namespace detail {

/// An optimizer's records, one per parameter, keyed by the identity of the parameter's data tensor. A record
/// holds a weak reference to that tensor: once the tensor is gone its record is never matched again, also
/// not by a new tensor at the same address, and it is freed at the next insertion.
template <class State>
class ParamStateMap {
 public:
  /// The record of `data`, or null when it has none.
  State* find(const Tensor& data) const {
    const auto entry = entries_.find(data.impl().get());
    if (entry == entries_.end() || entry->second.tensor.lock() != data.impl()) return nullptr;
    return entry->second.state.get();
  }

  /// The record stored under the address `key`; throws std::out_of_range when there is none.
  State& at(const void* key) const {
    const auto entry = entries_.find(key);
    if (entry == entries_.end() || entry->second.tensor.expired())
      throw std::out_of_range("Argument passed to at() was not in the map.");
    return *entry->second.state;
  }

  /// Stores `state` as the record of `data`, replacing one that it had.
  State& insert(const Tensor& data, State state) {
    std::erase_if(entries_, [](const auto& entry) { return entry.second.tensor.expired(); });
    Entry& entry = entries_[data.impl().get()];
    entry.tensor = data.impl();
    entry.state = std::make_unique<State>(std::move(state));
    return *entry.state;
  }

  void clear() { entries_.clear(); }

 private:
  struct Entry {
    std::weak_ptr<DeviceTensor> tensor;
    std::unique_ptr<State> state;
  };
  std::unordered_map<const void*, Entry> entries_;
};

/// Starts every parameter's gradient again from zeros, each variable once, on the calling thread and without
/// writing the old tensors. Throws "zero grad got undefined parameter" before anything is reset when a handle
/// is empty.
void zero_grad(const std::vector<Variable>& params);

}  // namespace detail
}  // namespace quorl
