#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "backends/gpu/vulkan/runtime/vulkan.h"
#include "quorl/gpu.h"

namespace quorl::gpu::vulkan {

/// Hands out aligned blocks of large device-memory segments. Thread-safe: blocks may be freed from any
/// thread.
class VkSegAlloc {
 public:
  static constexpr std::size_t kMinSegmentSize = 16 * 1024 * 1024;

  struct Segment {
    vk::Buffer buffer;
    vk::DeviceMemory memory;
    std::size_t size = 0;
    std::size_t used = 0;
    std::map<std::size_t, std::size_t> free_ranges;  // offset -> length
  };

  /// A reserved range; the empty block has no segment.
  struct Block {
    std::shared_ptr<Segment> segment;
    std::size_t offset = 0;
    std::size_t size = 0;
  };

  VkSegAlloc(vk::Device device, u32 memory_type, std::size_t alignment, vk::BufferUsageFlags usage,
             u32 queue_family);
  ~VkSegAlloc();
  VkSegAlloc(const VkSegAlloc&) = delete;
  VkSegAlloc& operator=(const VkSegAlloc&) = delete;

  /// A block of `size` bytes rounded up to the alignment, adding a segment when no free range fits.
  Block allocate(std::size_t size);
  /// The same, or nothing when it would take a new segment.
  std::optional<Block> try_allocate(std::size_t size);
  /// Gives a block back; the empty block is ignored.
  void free(const Block& block);
  /// Destroys every segment without a live block.
  void release_empty_segments();
  VkSegAllocStats stats() const;
  std::size_t alignment() const { return alignment_; }

 private:
  struct FreeIndexEntry {
    std::shared_ptr<Segment> segment;
    std::size_t offset;
  };

  std::optional<Block> take_locked(std::size_t n);
  void add_segment(std::size_t n);
  void insert_free_range(const std::shared_ptr<Segment>& segment, std::size_t offset, std::size_t size);
  void erase_free_range(const std::shared_ptr<Segment>& segment, std::size_t offset, std::size_t size);
  void destroy(Segment& segment);

  vk::Device device_;
  u32 memory_type_;
  std::size_t alignment_;
  vk::BufferUsageFlags usage_;
  u32 queue_family_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Segment>> segments_;
  // Keyed by length; equal lengths keep their order of insertion.
  std::multimap<std::size_t, FreeIndexEntry> free_index_;
};

}  // namespace quorl::gpu::vulkan
