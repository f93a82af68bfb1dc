#pragma once

#include <cstddef>
#include <string>

#include "quorl/backends/gpu/memory_stats.h"

/// The GPUs of this machine. An `index` at or past `device_count()` throws `std::out_of_range`.
namespace quorl::gpu {

/// Whether there is a usable GPU; false also on a machine without a driver.
bool is_available();
std::size_t device_count();
/// The device's name and Vulkan version, on two lines.
std::string get_device_name(long index = 0);

/// Waits until the device has finished all work given to it.
void sync(long index = 0);

vulkan::VkSegAllocStats device_memory_stats(long index = 0);
/// Gives memory segments that no tensor uses back to the driver.
void release_empty_segments(long index = 0);

/// Asks for the Vulkan validation layer. Works only as the first GPU call of the process.
void enable_validation();

}  // namespace quorl::gpu
