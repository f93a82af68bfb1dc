/*
 * Moves data between the host and GPU buffers through staging buffers, and returns blocks and
 * staging buffers to their owners when the last holder drops them. An upload is only recorded, so
 * its staging buffer travels with the batch; a download waits for the device before it copies out.
 */
#include "backends/gpu/vulkan/runtime/vkbuffer.h"

#include <cstring>

#include "backends/gpu/vulkan/runtime/vkdevice.h"
#include "backends/gpu/vulkan/runtime/vkfork.h"
#include "backends/gpu/vulkan/runtime/vklock.h"
#include "backends/gpu/vulkan/runtime/vkstaging.h"
#include "quorl/exception.h"

namespace quorl::gpu::vulkan {

void check_transfer_range(std::size_t offset, std::size_t size, std::size_t capacity, const char* message) {
  // The first test keeps the subtraction from wrapping. With capacity 100, offset 90 and size 20,
  // it passes and 20 > 10 then throws.
  QUORL_CHECK(offset <= capacity && size <= capacity - offset, message);
}

// Members are initialized in declaration order, which `owner_` needs after `device_` and `info_`
// after `block_`. A block without a segment gives a null Vulkan buffer.
VkBuffer::VkBuffer(std::weak_ptr<VkDevice> device, std::weak_ptr<VkSegAlloc> allocator, std::size_t size,
                   VkSegAlloc::Block block)
    : device_(std::move(device)),
      owner_(device_.lock().get()),
      allocator_(std::move(allocator)),
      size_(size),
      block_(std::exchange(block, {})),
      info_(block_.segment ? block_.segment->buffer : vk::Buffer(), block_.offset, size) {}

VkBuffer::~VkBuffer() {
  // A forked child leaves the allocator, and the lock that guards it, as the fork found them.
  if (!block_.segment || block_.size == 0 || forked_after_setup()) return;
  // Under the lock, so that the allocator cannot go with its device meanwhile; after the release the
  // segments are gone and nothing is given back.
  const VkFreeLock lock;
  if (!lock.live()) return;
  if (auto allocator = allocator_.lock()) allocator->free(std::exchange(block_, {}));
}

std::shared_ptr<VkDevice> VkBuffer::lock_device() const {
  check_not_forked();
  auto device = device_.lock();
  QUORL_CHECK(device, "VkBuffer used after its device was destroyed");
  return device;
}

void VkBuffer::load(std::shared_ptr<Storage> storage, std::size_t offset, std::size_t size, const void* src) {
  check_transfer_range(offset, size, size_, "VkBuffer incompatible size to load");
  if (src == nullptr) return;
  auto device = lock_device();
  std::shared_ptr<VkStagingStorage> staging = device->acquire_staging(size);
  std::memcpy(staging->staging().mapped, src, size);
  // Read before `staging` is moved into the call. The bytes are already copied, so the caller may
  // reuse `src` on return.
  const vk::Buffer staging_buffer = staging->staging().buffer;
  device->copy_staging2device(staging_buffer, *this, offset, std::move(storage), size, std::move(staging));
}

void VkBuffer::store(std::shared_ptr<Storage> storage, std::size_t offset, std::size_t size,
                     void* dst) const {
  check_transfer_range(offset, size, size_, "VkBuffer incompatible size to store");
  if (dst == nullptr) return;
  auto device = lock_device();
  std::shared_ptr<VkStagingStorage> staging = device->acquire_staging(size);
  // Returns once the device has finished, so the mapped memory is complete and `staging` may be
  // dropped at the end of the scope.
  device->copy_device2staging(*this, offset, std::move(storage), staging->staging().buffer, size);
  std::memcpy(dst, staging->staging().mapped, size);
}

VkStagingStorage::~VkStagingStorage() {
  if (forked_after_setup()) return;
  const VkFreeLock lock;
  if (!lock.live()) return;
  if (auto pool = pool_.lock()) pool->release(buffer_);
}

}  // namespace quorl::gpu::vulkan
