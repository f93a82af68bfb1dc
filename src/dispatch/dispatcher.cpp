#include "quorl/dispatch/dispatcher.h"

#include <stdexcept>

#include "backends/backend_init.h"
#include "process_end.h"

namespace quorl {
namespace {

std::size_t byte_of(device_t device) { return static_cast<std::size_t>(device); }
std::size_t byte_of(backend_t backend) { return static_cast<std::size_t>(backend); }

}  // namespace

void throw_dispatch_error(const std::string& name, const Exception& error, const char* file, int line) {
  const std::string message =
      args_to_string("Dispatch failed for function ", name, ", exception: ", error.what());
  // The release's error stays one, for the thread that no code of which catches it.
  if (dynamic_cast<const ReleasedAtExit*>(&error) != nullptr) throw_released_at_exit(file, line, message);
  throw Exception(message, file, line);
}

Dispatcher& Dispatcher::instance() {
  // A constructor that throws leaves no dispatcher, and the next call builds one from the start. Never
  // destroyed: threads that the program leaves running still call while the process exits.
  static Dispatcher& dispatcher = *new Dispatcher;
  return dispatcher;
}

namespace {

// Made as the library loads, before any thread can call it: a child forked while another thread was making
// a function-local static would wait on it for good.
[[maybe_unused]] const Dispatcher& dispatcher_at_load = Dispatcher::instance();

}  // namespace

Dispatcher::Dispatcher() {
  cpu_init(*this);
  set_current_backend(device_t::CPU, backend_t::SIMD);
  vulkan_init(*this);
  set_current_backend(device_t::GPU, backend_t::Vulkan);
}

void Dispatcher::register_backend(device_t device, backend_t backend) {
  devices_.set(byte_of(device));
  backends_.set(byte_of(backend));
}

bool Dispatcher::has_device(device_t device) const { return devices_.test(byte_of(device)); }

bool Dispatcher::has_backend(device_t device, backend_t backend) const {
  return has_device(device) && backends_.test(byte_of(backend));
}

void Dispatcher::set_current_backend(device_t device, backend_t backend) {
  current_backend_[byte_of(device)] = backend;
}

backend_t Dispatcher::get_current_backend(device_t device) const {
  QUORL_CHECK(has_device(device), "Device ", device, " unsupported");
  const std::optional<backend_t>& backend = current_backend_[byte_of(device)];
  if (!backend) throw std::out_of_range("Dispatcher::get_current_backend: no current back end");
  return *backend;
}

FunctionTable& Dispatcher::get_func_table(const std::string& name) {
  return functions_.try_emplace(name, name).first->second;
}

FunctionTable& Dispatcher::find(const std::string& name) {
  FunctionTable* const found = try_find(name);
  QUORL_CHECK(found != nullptr, "Function ", name, " not found in dispatcher");
  return *found;
}

FunctionTable* Dispatcher::try_find(const std::string& name) {
  const auto found = functions_.find(name);
  return found == functions_.end() ? nullptr : &found->second;
}

dispatch_key_t Dispatcher::current_key(device_t device) const {
  const dispatch_mode_t mode =
      autograd_is_enabled() ? dispatch_mode_t::GradEnabled : dispatch_mode_t::GradDisabled;
  return {device, get_current_backend(device), mode};
}

}  // namespace quorl
