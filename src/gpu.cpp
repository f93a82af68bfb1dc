/*
 * Forwards GPU management calls to dispatched operations with the device fixed to GPU. The
 * availability query and the release and abandon calls first ask the dispatcher whether an
 * implementation exists, so without one they answer false or do nothing. The other wrappers call
 * their operation directly.
 */
#include "quorl/gpu.h"

#include "quorl/operations.h"

namespace quorl::gpu {
namespace {

// Whether the current GPU back end implements the operation, without raising anything.
bool has_gpu_implementation(const char* name) {
  Dispatcher& dispatcher = Dispatcher::instance();
  if (!dispatcher.has_device(device_t::GPU)) return false;
  try {
    // A lookup that raises an Exception counts as not implemented.
    return dispatcher.find(name).has(dispatcher.current_key(device_t::GPU));
  } catch (const Exception&) {
    return false;
  }
}

}  // namespace

// The left test must come first, as it keeps the operation from being called when nothing
// implements it.
bool is_available() { return has_gpu_implementation("gpu_available") && gpu_available(device_t::GPU); }

std::size_t device_count() { return gpu_device_count(device_t::GPU); }

std::string get_device_name(long index) { return gpu_device_name(device_t::GPU, index); }

void sync(long index) { gpu_sync(device_t::GPU, index); }

vulkan::VkSegAllocStats device_memory_stats(long index) {
  return gpu_device_memory_stats(device_t::GPU, index);
}

void release_empty_segments(long index) { gpu_release_empty_segments(device_t::GPU, index); }

void enable_validation() { gpu_enable_validation(device_t::GPU); }

void release_devices() {
  if (has_gpu_implementation("gpu_release_devices")) gpu_release_devices(device_t::GPU);
}

void abandon_devices() {
  if (has_gpu_implementation("gpu_abandon_devices")) gpu_abandon_devices(device_t::GPU);
}

}  // namespace quorl::gpu
