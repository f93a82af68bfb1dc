#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

/// The GPUs of this machine. An `index` that is negative or not below `device_count()` throws
/// `std::out_of_range` "Device index out of range: <index> with <count> device(s)", in every call that takes
/// one.
namespace quorl::gpu {

namespace vulkan {

/// How much memory a GPU's segment allocator holds, and how much of that tensors use.
struct VkSegAllocStats {
  std::uint64_t segment_count = 0;
  std::uint64_t committed_bytes = 0;
  std::uint64_t used_bytes = 0;
  std::uint64_t free_bytes = 0;
  std::uint64_t largest_free_bytes = 0;
  std::uint64_t alignment = 0;
  /// Host memory that idle staging buffers hold for later transfers; `release_empty_segments` frees it.
  std::uint64_t staging_idle_bytes = 0;
};

}  // namespace vulkan

/// Whether there is a usable GPU; false also on a machine without a driver, after the release, and in a
/// process forked after the GPU was set up. Never throws.
bool is_available();
std::size_t device_count();
/// The device's name and Vulkan version, on two lines.
std::string get_device_name(long index = 0);

/// Waits until the device has finished all work given to it.
void sync(long index = 0);

vulkan::VkSegAllocStats device_memory_stats(long index = 0);
/// Gives memory segments that no tensor uses, and the idle staging buffers, back to the driver.
void release_empty_segments(long index = 0);

/// Asks for the Vulkan validation layer. Works only as the first GPU call of the process.
void enable_validation();

/// Stops GPU calls, so that one that another thread begins or waits to begin from now on throws "The GPU
/// devices were released at exit", waits for the call in progress (within what is left of the five seconds
/// that the library's waits at the process's end share, or five of its own before the end), then finishes
/// the work given to every GPU and releases the devices; later GPU calls on every thread throw too. If that
/// call goes on longer, abandons the devices instead. The process's end does this whichever thread exits,
/// before the driver's exit handlers, and the Python module at interpreter exit.
/// Does nothing after a release or `abandon_devices`, or in a process forked after the GPU was set up.
void release_devices();
/// Leaves the devices as they are to the end of the process, for an exit while another thread may still be
/// inside a GPU call: no thread enters the driver again, later GPU calls throw as after the release, and the
/// process's exit ends before the exit handlers registered until now. Work that nothing read is dropped.
void abandon_devices();

}  // namespace quorl::gpu
