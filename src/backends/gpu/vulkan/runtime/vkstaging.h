#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "backends/gpu/vulkan/runtime/vkbuffer.h"

namespace quorl::gpu::vulkan {

/// The idle staging buffers of a device, reused by size. Once more than 512 MiB are idle, the least recently
/// returned go. Thread-safe: buffers come back from whichever thread drops the last reference.
class VkStagingPool : public std::enable_shared_from_this<VkStagingPool> {
 public:
  static constexpr std::size_t kGranule = 4096;
  static constexpr std::size_t kIdleLimit = 512ull * 1024 * 1024;

  explicit VkStagingPool(const VkDevice& device) : device_(device) {}
  ~VkStagingPool();
  VkStagingPool(const VkStagingPool&) = delete;
  VkStagingPool& operator=(const VkStagingPool&) = delete;

  /// The smallest idle buffer of at least `size` bytes, or a new one.
  std::shared_ptr<VkStagingStorage> acquire(std::size_t size);
  void release(const std::shared_ptr<VkHostStagingBuffer>& buffer);
  std::size_t idle_count() const;

 private:
  void destroy(const VkHostStagingBuffer& buffer) const;

  const VkDevice& device_;
  mutable std::mutex mutex_;
  std::multimap<std::size_t, std::shared_ptr<VkHostStagingBuffer>> pool_;
  std::list<std::shared_ptr<VkHostStagingBuffer>> recency_;  // least recently released first
  std::size_t bytes_ = 0;
};

}  // namespace quorl::gpu::vulkan
