/*
 * Lends mapped, host-visible staging buffers and takes them back for reuse. An acquisition picks a
 * fitting idle buffer or creates one; a release normally parks it in both `pool_`, ordered by size
 * for lookup, and `recency_`, ordered by return for eviction. The two hold the same buffers and
 * `bytes_` is the sum of their sizes, so a change to one must update all three under `mutex_`.
 * Methods ending in `_locked` expect the caller to hold that mutex, which is not recursive.
 */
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
    // The request is already rounded up: 5000 bytes give n = 8192. An idle buffer of 16384 bytes
    // still fits, as 16384 / 2 <= 8192, but one of 20480 does not.
    auto it = pool_.lower_bound(n);
    // A much larger buffer would stay held, and counted, for a small transfer: make one that fits.
    if (it != pool_.end() && it->first / kFitFactor <= n) {
      std::shared_ptr<VkHostStagingBuffer> buffer = std::move(it->second);
      pool_.erase(it);
      // The buffer must leave the idle records before note_acquired_locked, whose trim could
      // otherwise destroy it.
      bytes_ -= buffer->size;
      recency_.erase(std::find(recency_.begin(), recency_.end(), buffer));
      note_acquired_locked(*buffer, n);
      return std::make_shared<VkStagingStorage>(weak_from_this(), std::move(buffer));
    }
  }
  // Creation runs without the lock, so other threads can use the pool during the driver calls.
  auto [handle, memory] = device_.create_buffer(
      n, kStorageUsage, vk::MemoryPropertyFlagBits::eHostVisible | vk::MemoryPropertyFlagBits::eHostCoherent);
  QUORL_CHECK(memory, "No host-visible, coherent memory for staging buffers");
  void* mapped = device_.handle().mapMemory(*memory, 0, n);
  auto record = std::make_shared<VkHostStagingBuffer>(
      VkHostStagingBuffer{handle.release(), memory.release(), n, mapped});
  {
    std::lock_guard lock(mutex_);
    ++created_;
    note_acquired_locked(*record, n);
  }
  return std::make_shared<VkStagingStorage>(weak_from_this(), std::move(record));
}

void VkStagingPool::note_acquired_locked(VkHostStagingBuffer& buffer, std::size_t requested) {
  buffer.requested = requested;
  requested_ += requested;
  held_[next_] = requested_;
  next_ = (next_ + 1) % kRecent;
  // With 3 MiB held, a request for 5 MiB records 8 MiB, which keeps the limit at 16 MiB or more
  // until the 256th acquisition after it overwrites the entry.
  const std::size_t held = *std::max_element(held_.begin(), held_.end());
  limit_ = std::min(kIdleCap, std::max(kIdleFloor, kIdleFactor * held));
  // Buffers of sizes that the recent transfers no longer need leave as those take their place.
  trim_locked(limit_);
}

void VkStagingPool::release(const std::shared_ptr<VkHostStagingBuffer>& buffer) {
  std::lock_guard lock(mutex_);
  requested_ -= buffer->requested;
  // The limit counts what a buffer was asked for while it is held, so only one past the cap can pass it
  // alone. Trimming would send every idle buffer before it.
  if (buffer->size > limit_) {
    destroy(*buffer);
    return;
  }
  // Goes in behind buffers of equal size, so acquire hands out the longest idle of them first.
  pool_.emplace_hint(pool_.upper_bound(buffer->size), buffer->size, buffer);
  recency_.push_back(buffer);
  bytes_ += buffer->size;
  trim_locked(limit_);
}

void VkStagingPool::release_idle() {
  std::lock_guard lock(mutex_);
  // `limit_` is left alone, so buffers returned later are kept as before.
  trim_locked(0);
}

void VkStagingPool::trim_locked(std::size_t limit) {
  while (bytes_ > limit && !recency_.empty()) {
    std::shared_ptr<VkHostStagingBuffer> oldest = std::move(recency_.front());
    recency_.pop_front();
    auto [first, last] = pool_.equal_range(oldest->size);
    // Several buffers can share a size, so the exact one is found by pointer.
    pool_.erase(std::find_if(first, last, [&](const auto& entry) { return entry.second == oldest; }));
    bytes_ -= oldest->size;
    destroy(*oldest);
  }
}

std::size_t VkStagingPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return recency_.size();
}

std::size_t VkStagingPool::idle_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t VkStagingPool::created_count() const {
  std::lock_guard lock(mutex_);
  return created_;
}

std::size_t VkStagingPool::idle_limit() const {
  std::lock_guard lock(mutex_);
  return limit_;
}

}  // namespace quorl::gpu::vulkan
