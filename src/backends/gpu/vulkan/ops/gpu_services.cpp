/*
 * Forwards the service calls to the process-wide VkManager, ignoring the device type argument and
 * passing on the index where there is one.
 */
#include "backends/gpu/vulkan/ops/gpu_services.h"

#include "backends/gpu/vulkan/runtime/vkfork.h"
#include "backends/gpu/vulkan/runtime/vkmanager.h"
#include "quorl/exception.h"

namespace quorl::gpu::vulkan {

void gpu_sync(device_t, long index) { VkManager::instance().sync(index); }

void gpu_enable_validation(device_t) { VkManager::instance(true); }

bool gpu_available(device_t) {
  // No GPU is usable in a forked child or after the release; the answer is false there, not an error.
  if (forked_after_setup() || !devices_live()) return false;
  // The lock is taken inside the try block, so an Exception thrown while locking or while
  // obtaining the manager also turns into false. Exceptions of other types pass through.
  try {
    const VkLock lock;
    return VkManager::instance().is_available();
  } catch (const Exception&) {
    return false;
  }
}

std::size_t gpu_device_count(device_t) { return VkManager::instance().device_count(); }

std::string gpu_device_name(device_t, long index) { return VkManager::instance().get_device_name(index); }

VkSegAllocStats gpu_device_memory_stats(device_t, long index) {
  return VkManager::instance().device_memory_stats(index);
}

void gpu_release_empty_segments(device_t, long index) { VkManager::instance().release_empty_segments(index); }

// A static call, as in gpu_abandon_devices, so no manager instance is requested first.
void gpu_release_devices(device_t) { VkManager::release_process_devices(); }

void gpu_abandon_devices(device_t) { VkManager::abandon_process_devices(); }

}  // namespace quorl::gpu::vulkan
