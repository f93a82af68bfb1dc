#pragma once

#include <cstddef>
#include <ostream>

#include "quorl/device.h"

namespace quorl {

/// The grad mode that an implementation serves. `Any` serves where the exact mode has none of its own.
enum class dispatch_mode_t { Any = 0, GradEnabled = 1, GradDisabled = 2 };

/// Whether operations on this thread record how to differentiate them, which also picks the mode above. Every
/// thread starts with true.
bool autograd_is_enabled();
void autograd_set_enabled(bool enabled);

/// Names one implementation of an operation.
struct dispatch_key_t {
  static constexpr std::size_t kDevices = 2;
  static constexpr std::size_t kBackends = 3;
  static constexpr std::size_t kPairs = kDevices * kBackends;
  static constexpr std::size_t kSlots = 3 * kPairs;

  device_t device;
  backend_t backend;
  dispatch_mode_t mode;

  /// Whether device, back end and mode are all enumerators.
  constexpr bool is_valid() const {
    return static_cast<std::size_t>(device) - 1 < kDevices &&
           static_cast<std::size_t>(backend) - 1 < kBackends &&
           static_cast<std::size_t>(mode) <= static_cast<std::size_t>(dispatch_mode_t::GradDisabled);
  }

  /// The slot of a valid key: first the two exact modes of each (device, back end), then one `Any` for each.
  constexpr std::size_t index() const {
    const std::size_t pair =
        kBackends * (static_cast<std::size_t>(device) - 1) + static_cast<std::size_t>(backend) - 1;
    return mode == dispatch_mode_t::Any ? 2 * kPairs + pair : 2 * pair + static_cast<std::size_t>(mode) - 1;
  }
};

/// Writes "Device(1) Backend(2) Mode(0)".
std::ostream& operator<<(std::ostream& stream, const dispatch_key_t& key);

}  // namespace quorl
