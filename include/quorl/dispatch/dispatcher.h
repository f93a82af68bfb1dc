#pragma once

#include <array>
#include <bitset>
#include <optional>
#include <string>
#include <unordered_map>

#include "quorl/dispatch/device_extractor.h"
#include "quorl/dispatch/function_table.h"
#include "quorl/dispatch/library_call.h"

namespace quorl {

/// Throws `error` again, of the same kind, with the operation's name in front.
[[noreturn]] void throw_dispatch_error(const std::string& name, const Exception& error, const char* file,
                                       int line);

/// Finds the implementation of a named operation from the device of its arguments, that device's current
/// back end and the thread's grad mode.
///
/// Any number of threads may call at once. Registering and `set_current_backend` take no lock and must not
/// run meanwhile.
class Dispatcher {
 public:
  /// The process-wide dispatcher.
  static Dispatcher& instance();

  /// Registers the CPU and the Vulkan back end, without touching a GPU.
  Dispatcher();

  void register_backend(device_t device, backend_t backend);
  bool has_device(device_t device) const;
  /// Whether both are registered, though not necessarily for each other.
  bool has_backend(device_t device, backend_t backend) const;

  void set_current_backend(device_t device, backend_t backend);
  /// Throws for a device that is not registered.
  backend_t get_current_backend(device_t device) const;

  /// The table of an operation, which never moves. `get_func_table` makes a missing one; `find` throws;
  /// `try_find` gives null.
  FunctionTable& get_func_table(const std::string& name);
  FunctionTable& find(const std::string& name);
  FunctionTable* try_find(const std::string& name);

  /// The implementation that a call on this device would run now: its current back end and this thread's grad
  /// mode. Throws for a device that is not registered.
  dispatch_key_t current_key(device_t device) const;

  /// Runs the operation. An `Exception` from it is thrown again with the operation's name in front.
  template <class R, class... Args>
  R call(const FunctionTable& table, std::type_identity_t<Args>... args) const {
    const LibraryCall in_library;
    try {
      DeviceExtractor extractor;
      (extractor(args), ...);
      return table.call<R, Args...>(current_key(extractor.get_device()), std::forward<Args>(args)...);
    } catch (const Exception& error) {
      throw_dispatch_error(table.name(), error, __FILE__, __LINE__);
    }
  }

 private:
  // Both enumerations are one byte wide, so every value can index these.
  static constexpr std::size_t kByteValues = 256;

  std::bitset<kByteValues> backends_;
  std::bitset<kByteValues> devices_;
  std::array<std::optional<backend_t>, kByteValues> current_backend_;
  std::unordered_map<std::string, FunctionTable> functions_;
};

}  // namespace quorl
