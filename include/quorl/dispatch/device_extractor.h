#pragma once

#include <optional>
#include <vector>

#include "quorl/tensor.h"

namespace quorl {

/// Finds the one device that the arguments of a call name. Throws when they name two.
class DeviceExtractor {
 public:
  void operator()(device_t device) {
    check_same(!device_ || *device_ == device);
    device_ = device;
  }

  void operator()(const TensorProperties& props) {
    (*this)(props.device());
    if (props.device() != device_t::GPU) return;
    check_same(!gpu_index_ || *gpu_index_ == props.device_id());
    gpu_index_ = props.device_id();
  }

  void operator()(const Tensor& tensor) {
    if (tensor.defined()) (*this)(tensor.properties());
  }

  void operator()(const std::vector<Tensor>& tensors) {
    for (const Tensor& tensor : tensors) (*this)(tensor);
  }

  /// Arguments of any other type name no device.
  template <class T>
  void operator()(const T& /*argument*/) {}

  /// Throws when no argument named a device.
  device_t get_device() const {
    QUORL_CHECK(device_, "Device is undefined");
    return *device_;
  }

 private:
  static void check_same(bool same) {
    QUORL_CHECK(same, "Objects with different target devices used as arguments in a call!");
  }

  std::optional<device_t> device_;
  std::optional<long> gpu_index_;
};

}  // namespace quorl
