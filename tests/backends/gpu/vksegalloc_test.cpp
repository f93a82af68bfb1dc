/*
 * Exercises the segment allocator on a real device: its rounding and statistics, the merging of
 * freed neighbours, and a long random run checked against a separate record of live blocks. Each
 * test makes an allocator of its own on device 0, so its counts start from zero whatever the
 * device has allocated elsewhere. Blocks name a segment and an offset, and the tests read the
 * segment's map of free ranges, offset to size, to see what a free left behind.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "backends/gpu/vulkan/runtime/vkmanager.h"
#include "backends/gpu/vulkan/runtime/vksegalloc.h"

namespace quorl::gpu::vulkan {
namespace {

constexpr std::size_t kSegment = VkSegAlloc::kMinSegmentSize;

class VkSegAllocTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(VkManager::instance().is_available()) << "no Vulkan device"; }

  std::unique_ptr<VkSegAlloc> make(std::size_t alignment) {
    const VkDevice& device = *VkManager::instance().device(0);
    return std::make_unique<VkSegAlloc>(device.handle(), device.device_memory_params().first, alignment,
                                        kStorageUsage, device.queue_family());
  }
};

TEST_F(VkSegAllocTest, CountsWhatItHandsOut) {
  auto allocator = make(64);
  EXPECT_EQ(allocator->stats().segment_count, 0u);
  EXPECT_EQ(allocator->allocate(0).segment, nullptr);
  EXPECT_EQ(allocator->stats().segment_count, 0u);

  // 100 bytes round up to two units of 64, so 128 are used and 16777216 - 128 = 16777088 stay free
  // in one range.
  VkSegAlloc::Block block = allocator->allocate(100);
  VkSegAllocStats stats = allocator->stats();
  EXPECT_EQ(stats.segment_count, 1u);
  EXPECT_EQ(stats.committed_bytes, 16777216u);
  EXPECT_EQ(stats.used_bytes, 128u);
  EXPECT_EQ(stats.free_bytes, 16777088u);
  EXPECT_EQ(stats.largest_free_bytes, 16777088u);
  EXPECT_EQ(stats.alignment, 64u);

  // A request above a segment gets a segment of its own size, with nothing left free.
  VkSegAlloc::Block large = allocator->allocate(20 * 1024 * 1024);
  EXPECT_EQ(large.segment->size, 20u * 1024 * 1024);
  EXPECT_TRUE(large.segment->free_ranges.empty());
  allocator->free(large);
  allocator->release_empty_segments();
  stats = allocator->stats();
  EXPECT_EQ(stats.segment_count, 1u);  // the one that still holds a block
  allocator->free(block);
  allocator->release_empty_segments();
  EXPECT_EQ(allocator->stats().committed_bytes, 0u);
  EXPECT_EQ(allocator->stats().largest_free_bytes, 0u);
}

TEST_F(VkSegAllocTest, NeighboursMergeOnlyWhenAdjacent) {
  auto allocator = make(256);
  VkSegAlloc::Block a = allocator->allocate(1000);
  VkSegAlloc::Block b = allocator->allocate(1000);
  VkSegAlloc::Block c = allocator->allocate(1000);
  // Takes all that the three 1024-byte blocks left, so that freeing c finds no free range after it
  // to merge with.
  VkSegAlloc::Block rest = allocator->allocate(kSegment - 3 * 1024);
  EXPECT_EQ(a.size, 1024u);
  EXPECT_EQ(c.offset, 2048u);
  allocator->free(a);
  allocator->free(c);
  EXPECT_EQ(a.segment->free_ranges.size(), 2u);
  allocator->free(b);
  // b lay between the free ranges at 0 and 2048, so its return joins all three into one of 3 *
  // 1024 bytes.
  EXPECT_EQ(a.segment->free_ranges, (std::map<std::size_t, std::size_t>{{0, 3072}}));
  allocator->free(rest);
}

// Random allocations and frees against a model of intervals: live blocks never overlap, and once all are
// freed every segment is one free range again.
TEST_F(VkSegAllocTest, RandomUseNeverOverlapsAndMergesBack) {
  auto allocator = make(64);
  std::mt19937 random(7);
  std::vector<VkSegAlloc::Block> live;
  for (int step = 0; step < 2000; ++step) {
    // Two steps in three allocate on average, so the live set grows and frees hit blocks of mixed
    // ages.
    if (live.empty() || random() % 3 != 0) {
      live.push_back(allocator->allocate(1 + random() % (3 * 1024 * 1024)));
    } else {
      const std::size_t i = random() % live.size();
      allocator->free(live[i]);
      live.erase(live.begin() + static_cast<long>(i));
    }
    if (step % 100 != 0) continue;
    // Sorted by segment, then offset, so each block need only be compared with the one before it
    // in the same segment.
    std::map<std::pair<const void*, std::size_t>, std::size_t> intervals;
    std::size_t used = 0;
    for (const auto& block : live) {
      intervals[{block.segment.get(), block.offset}] = block.size;
      used += block.size;
    }
    const void* segment = nullptr;
    std::size_t end = 0;
    for (const auto& [key, size] : intervals) {
      if (key.first == segment) {
        ASSERT_LE(end, key.second) << "blocks overlap";
      }
      segment = key.first;
      end = key.second + size;
    }
    ASSERT_EQ(allocator->stats().used_bytes, used);
  }
  // Raw pointers stay valid below because the blocks in live still hold their segments after being
  // freed.
  std::set<VkSegAlloc::Segment*> segments;
  for (const auto& block : live) {
    segments.insert(block.segment.get());
    allocator->free(block);
  }
  for (VkSegAlloc::Segment* segment : segments) {
    EXPECT_EQ(segment->free_ranges, (std::map<std::size_t, std::size_t>{{0, segment->size}}));
  }
  const VkSegAllocStats stats = allocator->stats();
  EXPECT_EQ(stats.used_bytes, 0u);
  EXPECT_EQ(stats.free_bytes, stats.committed_bytes);
}

}  // namespace
}  // namespace quorl::gpu::vulkan
