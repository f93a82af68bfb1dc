#include "backends/gpu/vulkan/runtime/vkstaging.h"

#include <algorithm>

#include "backends/gpu/vulkan/runtime/vkdevice.h"

namespace quorl::gpu::vulkan {

VkStagingPool::~VkStagingPool() {
  std::lock_guard lock(mutex_);
  for (const auto& buffer : recency_) destroy(*buffer);
}

void VkStagingPool::destroy(const VkHostStagingBuffer& buffer) const {
  const vk::Device device = device_.handle();
  device.unmapMemory(buffer.memory);
  device.freeMemory(buffer.memory);
  device.destroyBuffer(buffer.buffer);
}

std::shared_ptr<VkStagingStorage> VkStagingPool::acquire(std::size_t size) {
  const std::size_t n = align_up(size, kGranule);
  {
    std::lock_guard lock(mutex_);
    auto it = pool_.lower_bound(n);
    if (it != pool_.end()) {
      std::shared_ptr<VkHostStagingBuffer> buffer = std::move(it->second);
      pool_.erase(it);
      bytes_ -= buffer->size;
      recency_.erase(std::find(recency_.begin(), recency_.end(), buffer));
      return std::make_shared<VkStagingStorage>(weak_from_this(), std::move(buffer));
    }
  }
  auto [buffer, memory] = device_.create_buffer(
      n, kStorageUsage, vk::MemoryPropertyFlagBits::eHostVisible | vk::MemoryPropertyFlagBits::eHostCoherent);
  QUORL_CHECK(memory, "No host-visible, coherent memory for staging buffers");
  void* mapped = device_.handle().mapMemory(*memory, 0, n);
  auto record = std::make_shared<VkHostStagingBuffer>(
      VkHostStagingBuffer{buffer.release(), memory.release(), n, mapped});
  return std::make_shared<VkStagingStorage>(weak_from_this(), std::move(record));
}

void VkStagingPool::release(const std::shared_ptr<VkHostStagingBuffer>& buffer) {
  std::lock_guard lock(mutex_);
  pool_.emplace_hint(pool_.upper_bound(buffer->size), buffer->size, buffer);
  recency_.push_back(buffer);
  bytes_ += buffer->size;
  while (bytes_ > kIdleLimit && !recency_.empty()) {
    std::shared_ptr<VkHostStagingBuffer> oldest = std::move(recency_.front());
    recency_.pop_front();
    auto [first, last] = pool_.equal_range(oldest->size);
    pool_.erase(std::find_if(first, last, [&](const auto& entry) { return entry.second == oldest; }));
    bytes_ -= oldest->size;
    destroy(*oldest);
  }
}

std::size_t VkStagingPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return recency_.size();
}

}  // namespace quorl::gpu::vulkan
