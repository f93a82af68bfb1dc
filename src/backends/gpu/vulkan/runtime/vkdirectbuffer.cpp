/*
 * Gives the host direct access to a Vulkan buffer through one mapping that lasts as long as the
 * object. `create` makes the buffer and its memory, the constructor maps them, and `load` and
 * `store` are plain copies through that mapping, each framed by the device's host barriers. The
 * device is held weakly, so every transfer locks it first.
 */
#include "backends/gpu/vulkan/runtime/vkdirectbuffer.h"

#include <cstring>

#include "backends/gpu/vulkan/runtime/vkdevice.h"
#include "backends/gpu/vulkan/runtime/vkfork.h"
#include "backends/gpu/vulkan/runtime/vklock.h"
#include "quorl/exception.h"

namespace quorl::gpu::vulkan {

VkDirectBuffer::VkDirectBuffer(std::weak_ptr<VkDevice> device, std::size_t size, vk::Buffer buffer,
                               vk::DeviceMemory memory)
    : device_(std::move(device)), owner_(device_.lock().get()), size_(size), info_(buffer, 0, size) {
  const std::shared_ptr<VkDevice> locked = lock_device();
  park_if_abandoned();
  handle_ = locked->handle();
  mapped_ = handle_.mapMemory(memory, 0, size);
  buffer_ = buffer;
  memory_ = memory;
}

VkDirectBuffer::~VkDirectBuffer() {
  // After the device's destruction its handles are gone with it.
  if (!memory_ || forked_after_setup()) return;
  // Expiry is tested under the lock, before `handle_` is touched: it is a raw copy that does not
  // keep the device alive.
  const VkFreeLock lock;
  if (!lock.live() || device_.expired()) return;
  handle_.unmapMemory(memory_);
  handle_.freeMemory(memory_);
  handle_.destroyBuffer(buffer_);
}

std::shared_ptr<VkDirectBuffer> VkDirectBuffer::create(const std::shared_ptr<VkDevice>& device,
                                                       std::size_t size) {
  auto [buffer, memory] = device->create_buffer(
      size, kStorageUsage,
      vk::MemoryPropertyFlagBits::eHostVisible | vk::MemoryPropertyFlagBits::eHostCoherent);
  QUORL_CHECK(memory, "No host-visible, coherent memory for a direct buffer");
  auto direct = std::make_shared<VkDirectBuffer>(device, size, *buffer, *memory);
  // The unique handles let go only once the object exists, so a throw from the constructor, such
  // as a failed mapping, still frees both.
  buffer.release();
  memory.release();
  return direct;
}

std::shared_ptr<VkDevice> VkDirectBuffer::lock_device() const {
  check_not_forked();
  auto device = device_.lock();
  QUORL_CHECK(device, "VkDirectBuffer used after its device was destroyed");
  return device;
}

void VkDirectBuffer::load(std::shared_ptr<Storage> storage, std::size_t offset, std::size_t size,
                          const void* src) {
  // The range is checked before the null test, so a null `src` skips the copy but not the check.
  check_transfer_range(offset, size, size_, "VkDirectBuffer incompatible size to load");
  if (src == nullptr) return;
  const std::shared_ptr<VkDevice> device = lock_device();
  device->barrier_before_host_write(*this, storage);
  // Coherent memory needs no flush here. With offset 1024 and size 256, bytes 1024 to 1279 are
  // written.
  std::memcpy(static_cast<std::byte*>(mapped_) + offset, src, size);
  device->barrier_after_host_write(*this, std::move(storage));
}

void VkDirectBuffer::store(std::shared_ptr<Storage> storage, std::size_t offset, std::size_t size,
                           void* dst) const {
  check_transfer_range(offset, size, size_, "VkDirectBuffer incompatible size to store");
  if (dst == nullptr) return;
  const std::shared_ptr<VkDevice> device = lock_device();
  // Waits for the device to finish with the buffer; copying earlier could read stale data.
  device->barrier_before_host_read(*this, storage);
  std::memcpy(dst, static_cast<const std::byte*>(mapped_) + offset, size);
  device->barrier_after_host_read(*this, std::move(storage));
}

}  // namespace quorl::gpu::vulkan
