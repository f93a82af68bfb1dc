#pragma once

#include <array>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "backends/gpu/vulkan/runtime/vkbuffer.h"

namespace quorl::gpu::vulkan {

/// The idle staging buffers of a device, reused by size. The idle bytes are bounded by what recent transfers
/// asked for at once, and never pass a fixed cap, so that a loop that repeats its transfers reuses every
/// buffer while one that keeps changing sizes does not pile them up; the least recently returned go first,
/// and a buffer past the cap goes alone when it returns. Thread-safe: buffers come back from whichever thread
/// drops the last reference.
class VkStagingPool : public std::enable_shared_from_this<VkStagingPool> {
 public:
  static constexpr std::size_t kGranule = 4096;
  /// Idle bytes kept whatever the recent transfers, so that small ones never wait for a new buffer.
  static constexpr std::size_t kIdleFloor = 4ull * 1024 * 1024;
  /// The idle bytes kept, as a multiple of the most bytes that the recent transfers asked for at once.
  static constexpr std::size_t kIdleFactor = 2;
  /// Idle bytes kept at most, whatever the recent transfers.
  static constexpr std::size_t kIdleCap = 512ull * 1024 * 1024;
  /// A transfer takes an idle buffer of at most this many times the bytes it asks for.
  static constexpr std::size_t kFitFactor = 2;
  /// How many acquisitions count as recent: a loop whose rounds make at most this many transfers keeps its
  /// buffers from one round to the next.
  static constexpr std::size_t kRecent = 256;

  explicit VkStagingPool(const VkDevice& device) : device_(device) {}
  ~VkStagingPool();
  VkStagingPool(const VkStagingPool&) = delete;
  VkStagingPool& operator=(const VkStagingPool&) = delete;

  /// The smallest idle buffer of at least `size` bytes and at most `kFitFactor` times as many, or a new one.
  std::shared_ptr<VkStagingStorage> acquire(std::size_t size);
  void release(const std::shared_ptr<VkHostStagingBuffer>& buffer);
  /// Gives every idle buffer back to the driver.
  void release_idle();

  std::size_t idle_count() const;
  std::size_t idle_bytes() const;
  /// How many buffers the pool has made so far.
  std::size_t created_count() const;
  /// The idle bytes that the pool keeps at most, after the recent acquisitions.
  std::size_t idle_limit() const;

 private:
  void destroy(const VkHostStagingBuffer& buffer) const;
  /// Counts the bytes that a transfer asked for as held until it returns `buffer`.
  void note_acquired_locked(VkHostStagingBuffer& buffer, std::size_t requested);
  /// Destroys the least recently returned idle buffers until at most `limit` bytes are idle.
  void trim_locked(std::size_t limit);

  const VkDevice& device_;
  mutable std::mutex mutex_;
  std::multimap<std::size_t, std::shared_ptr<VkHostStagingBuffer>> pool_;
  std::list<std::shared_ptr<VkHostStagingBuffer>> recency_;  // least recently released first
  std::size_t bytes_ = 0;
  std::size_t requested_ = 0;  // asked for by the transfers that hold buffers
  std::size_t created_ = 0;
  // The bytes asked for and held just after each of the latest acquisitions, as a ring.
  std::array<std::size_t, kRecent> held_{};
  std::size_t next_ = 0;
  std::size_t limit_ = kIdleFloor;  // follows `held_`, which only acquisitions change
};

}  // namespace quorl::gpu::vulkan
