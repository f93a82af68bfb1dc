/*
 * Suballocates buffer memory: large segments, each one Vulkan buffer bound to its own memory, are
 * cut into aligned blocks. Free space is recorded twice, by offset inside each segment for merging
 * and by length across all segments for the search, and both records must change together. A
 * request takes the shortest range that fits and adds a segment when none does; a returned block
 * merges with its free neighbours. One mutex guards all of this, and the helpers that take no lock
 * rely on their caller holding it.
 */
#include "backends/gpu/vulkan/runtime/vksegalloc.h"

#include <algorithm>

namespace quorl::gpu::vulkan {

VkSegAlloc::VkSegAlloc(vk::Device device, u32 memory_type, std::size_t alignment, vk::BufferUsageFlags usage,
                       u32 queue_family)
    : device_(device),
      memory_type_(memory_type),
      alignment_(std::max<std::size_t>(alignment, 16)),
      usage_(usage),
      queue_family_(queue_family) {}

// Blocks still held elsewhere keep their segment record alive, but its buffer and memory end here.
VkSegAlloc::~VkSegAlloc() {
  for (auto& segment : segments_) destroy(*segment);
}

// Nulling the handles makes a second call harmless and tells `free` that the segment is gone.
void VkSegAlloc::destroy(Segment& segment) {
  if (segment.buffer) device_.destroyBuffer(segment.buffer);
  if (segment.memory) device_.freeMemory(segment.memory);
  segment.buffer = nullptr;
  segment.memory = nullptr;
  segment.free_ranges.clear();
}

VkSegAlloc::Block VkSegAlloc::allocate(std::size_t size) {
  std::lock_guard lock(mutex_);
  const std::size_t n = align_up(size, alignment_);
  if (n == 0) return {};
  if (auto block = take_locked(n)) return *block;
  add_segment(n);
  // Cannot come back empty: the new segment's range is at least `n` long, and the lock has been
  // held since it was added.
  return *take_locked(n);
}

// Never adds a segment: nullopt means that no free range is long enough, while a zero size yields
// an empty block.
std::optional<VkSegAlloc::Block> VkSegAlloc::try_allocate(std::size_t size) {
  std::lock_guard lock(mutex_);
  const std::size_t n = align_up(size, alignment_);
  if (n == 0) return Block{};
  return take_locked(n);
}

std::optional<VkSegAlloc::Block> VkSegAlloc::take_locked(std::size_t n) {
  // Best fit; among equal lengths the range that became free first.
  auto it = free_index_.lower_bound(n);
  if (it == free_index_.end()) return std::nullopt;
  // Copied out first, since erasing the range destroys the index entry that `it` points to.
  const std::shared_ptr<Segment> segment = it->second.segment;
  const std::size_t offset = it->second.offset;
  const std::size_t length = it->first;
  erase_free_range(segment, offset, length);
  // With 256 bytes free at offset 0, taking 32 leaves 224 free at offset 32.
  if (n < length) insert_free_range(segment, offset + n, length - n);
  segment->used += n;
  return Block{segment, offset, n};
}

void VkSegAlloc::add_segment(std::size_t n) {
  const std::size_t size = std::max(align_up(n, alignment_), kMinSegmentSize);
  vk::UniqueBuffer buffer = device_.createBufferUnique(
      vk::BufferCreateInfo({}, size, usage_, vk::SharingMode::eExclusive, 1, &queue_family_));
  // The driver may want more than the buffer's size; the statistics still count the segment size.
  const vk::MemoryRequirements requirements = device_.getBufferMemoryRequirements(*buffer);
  vk::UniqueDeviceMemory memory =
      device_.allocateMemoryUnique(vk::MemoryAllocateInfo(std::max(requirements.size, size), memory_type_));
  device_.bindBufferMemory(*buffer, *memory, 0);
  auto segment = std::make_shared<Segment>();
  segment->size = size;
  segments_.push_back(segment);
  // Given up only once the list holds the segment; an exception before that lets the unique
  // handles clean up.
  segment->buffer = buffer.release();
  segment->memory = memory.release();
  insert_free_range(segment, 0, size);
}

void VkSegAlloc::free(const Block& block) {
  if (!block.segment || block.size == 0) return;
  std::lock_guard lock(mutex_);
  Segment& segment = *block.segment;
  segment.used = block.size > segment.used ? 0 : segment.used - block.size;
  // A segment released in the meantime has no memory left to return to.
  if (!segment.buffer) return;
  insert_free_range(block.segment, block.offset, block.size);
}

// With 0..64 and 96..128 free, returning 32 bytes at 64 joins both neighbours into one range,
// 0..128.
void VkSegAlloc::insert_free_range(const std::shared_ptr<Segment>& segment, std::size_t offset,
                                   std::size_t size) {
  auto& ranges = segment->free_ranges;
  std::size_t start = offset;
  std::size_t length = size;
  auto right = ranges.lower_bound(offset + size);
  if (right != ranges.begin()) {
    auto left = std::prev(right);
    if (left->first + left->second == offset) {
      start = left->first;
      length += left->second;
      erase_free_range(segment, left->first, left->second);
    }
  }
  right = ranges.lower_bound(offset + size);
  if (right != ranges.end() && right->first == offset + size) {
    length += right->second;
    erase_free_range(segment, right->first, right->second);
  }
  ranges.emplace(start, length);
  // The hint places the range behind others of equal length, which keeps the oldest first for
  // `take_locked`.
  free_index_.emplace_hint(free_index_.upper_bound(length), length, FreeIndexEntry{segment, start});
}

void VkSegAlloc::erase_free_range(const std::shared_ptr<Segment>& segment, std::size_t offset,
                                  std::size_t size) {
  segment->free_ranges.erase(offset);
  auto [first, last] = free_index_.equal_range(size);
  for (auto it = first; it != last; ++it) {
    if (it->second.segment == segment && it->second.offset == offset) {
      free_index_.erase(it);
      return;
    }
  }
}

void VkSegAlloc::release_empty_segments() {
  std::lock_guard lock(mutex_);
  std::erase_if(segments_, [&](const std::shared_ptr<Segment>& segment) {
    if (segment->used != 0) return false;
    // Walks a copy, because each erase changes the segment's own map. The index must lose these
    // ranges before the buffer goes, or a later request could be given one.
    for (auto [offset, length] : std::map(segment->free_ranges)) erase_free_range(segment, offset, length);
    destroy(*segment);
    return true;
  });
}

VkSegAllocStats VkSegAlloc::stats() const {
  std::lock_guard lock(mutex_);
  VkSegAllocStats stats;
  stats.segment_count = segments_.size();
  for (const auto& segment : segments_) {
    stats.committed_bytes += segment->size;
    stats.used_bytes += segment->used;
  }
  stats.free_bytes = stats.committed_bytes - stats.used_bytes;
  // The longest single range, not the total: a larger request needs a new segment even if
  // `free_bytes` would cover it.
  stats.largest_free_bytes = free_index_.empty() ? 0 : free_index_.rbegin()->first;
  stats.alignment = alignment_;
  return stats;
}

}  // namespace quorl::gpu::vulkan
