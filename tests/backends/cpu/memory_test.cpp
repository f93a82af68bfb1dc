#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quorl/backends/cpu/memory.h"
#include "quorl/backends/cpu/tensorimpl.h"
#include "quorl/tensor.h"
#include "support/errors.h"

namespace quorl {
namespace {

using cpu::MemoryManager;
using cpu::PooledMemoryManager;

TensorProperties bytes(long count) { return TensorProperties(Shape{count}, device_t::CPU, dtype_t::UInt8); }

bool aligned_to_128(const Storage& storage) {
  return reinterpret_cast<std::uintptr_t>(storage.buffer()->ptr()) % 128 == 0;
}

TEST(MemoryManager, GivesEachTensorItsOwnBufferOfExactlyItsElements) {
  MemoryManager& manager = MemoryManager::instance();
  const TensorProperties doubles(Shape{5}, device_t::CPU, dtype_t::Float64);
  const auto first = manager.empty(doubles);
  const auto second = manager.empty(doubles);
  EXPECT_NE(first->buffer()->ptr(), second->buffer()->ptr());
  EXPECT_EQ(first->buffer()->size(), 40U);
  EXPECT_EQ(manager.empty(TensorProperties(Shape{7}, device_t::CPU, dtype_t::Bool))->buffer()->size(), 7U);
  // Strides and offset do not enlarge the buffer.
  EXPECT_EQ(manager.empty(TensorProperties(Shape{2, 3}, {1, 2}, 5, device_t::CPU, dtype_t::Float32, 0))
                ->buffer()
                ->size(),
            24U);
  EXPECT_FALSE(first->buffer()->is_aligned());
  EXPECT_FALSE(first->buffer()->is_shared());

  std::vector<int> source = {1, 2, 3};
  const auto copy =
      manager.from_blob(source.data(), TensorProperties(Shape{3}, device_t::CPU, dtype_t::Int32));
  source.assign(3, 0);
  EXPECT_EQ(static_cast<const int*>(copy->buffer()->ptr())[2], 3);
}

TEST(MemoryManager, StartsALargeBufferOnALinePair) {
  MemoryManager& manager = MemoryManager::instance();
  // Fresh from the heap, and again from the idle blocks.
  for (int round = 0; round < 2; ++round) {
    for (const long count : {64L << 10, (16L << 20) + 3}) {
      EXPECT_TRUE(aligned_to_128(*manager.empty(bytes(count)))) << count << " bytes, round " << round;
    }
  }
}

// The rest of the first line that starts with `key` in the entry of /proc/self/smaps for the mapping that
// holds `address`.
std::string mapping_entry(const void* address, const std::string& key) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long begin = 0;
    unsigned long end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &begin, &end) == 2) {
      inside = begin <= at && at < end;
    } else if (inside && line.starts_with(key)) {
      return line.substr(key.size());
    }
  }
  return {};
}

std::vector<std::string> mapping_flags(const void* address) {
  std::istringstream words(mapping_entry(address, "VmFlags:"));
  std::vector<std::string> flags;
  for (std::string flag; words >> flag;) flags.push_back(flag);
  return flags;
}

TEST(MemoryManager, AsksForHugePagesUnderALargeBuffer) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage"))
    GTEST_SKIP() << "this kernel has no huge pages";
  const auto large = MemoryManager::instance().empty(bytes(8L << 20));
  const auto* start = static_cast<const std::byte*>(large->buffer()->ptr());
  // Within the whole pages of 2 MiB that the block holds.
  const std::vector<std::string> flags = mapping_flags(start + (4L << 20));
  ASSERT_FALSE(flags.empty());
  EXPECT_NE(std::find(flags.begin(), flags.end(), "hg"), flags.end());
}

// Past the bound of the idle blocks, the latest block freed is kept for the next request of its size, with
// its pages for the kernel to take back meanwhile.
TEST(MemoryManager, KeepsTheLatestLargeBlockWithItsPagesOffered) {
  MemoryManager& manager = MemoryManager::instance();
  constexpr long kLarge = 128L << 20;
  constexpr long kOther = kLarge + 4096;
  auto large = manager.empty(bytes(kLarge));
  std::memset(large->buffer()->ptr(), 7, kLarge);
  const void* large_at = large->buffer()->ptr();
  large.reset();
  // Within its pages of 2 MiB: the asking for them splits the mapping at their edges.
  const std::string lazy = mapping_entry(static_cast<const std::byte*>(large_at) + kLarge / 2, "LazyFree:");
  ASSERT_FALSE(lazy.empty()) << "the block was not kept";
  EXPECT_GT(std::stol(lazy), 100L << 10) << "kB offered";  // of 128 MiB

  // Another size leaves it; its own size takes it, held again whatever of it the kernel took.
  auto other = manager.empty(bytes(kOther));
  const void* other_at = other->buffer()->ptr();
  EXPECT_NE(other_at, large_at);
  auto taken = manager.empty(bytes(kLarge));
  EXPECT_EQ(taken->buffer()->ptr(), large_at);
  std::memset(taken->buffer()->ptr(), 1, kLarge);
  EXPECT_EQ(static_cast<const unsigned char*>(taken->buffer()->ptr())[kLarge - 1], 1);

  // The latest freed is the one kept.
  taken.reset();
  other.reset();
  EXPECT_EQ(manager.empty(bytes(kOther))->buffer()->ptr(), other_at);
}

TEST(MemoryManager, RefusesWhatNoTensorCanBeMadeOf) {
  for (MemoryManager& manager : {std::ref(MemoryManager::instance())}) {
    EXPECT_ERROR(manager.empty(TensorProperties(Shape{})), "Can't create tensor with empty shape shape:[]");
    EXPECT_ERROR(manager.from_blob(nullptr, TensorProperties(Shape{})),
                 "Can't create tensor with empty shape ");
    EXPECT_ERROR(
        manager.empty(TensorProperties(Shape{-2, -3}, {-3, -1}, 0, device_t::CPU, dtype_t::Float32, 0)),
        "TensorProperties can't be constructed with unreal shape [-2, -3]");
    EXPECT_ERROR(manager.empty(TensorProperties(Shape{2}, device_t::CPU, dtype_t{9})),
                 "props.dtype() is not supported in currect context");
  }
  PooledMemoryManager pooled;
  EXPECT_ERROR(pooled.empty(TensorProperties(Shape{})), "Can't create tensor with empty shape ");
  EXPECT_ERROR(pooled.from_blob(nullptr, TensorProperties(Shape{2}, device_t::CPU, dtype_t{9})),
               "props.dtype() is not supported in currect context");
}

TEST(PooledMemoryManager, ReusesABufferAtMostTheToleranceLargerAndAlignsEveryOne) {
  PooledMemoryManager manager;
  struct Case {
    long cached;
    long asked;
    bool reused;
  };
  for (const Case c : {Case{1300, 1000, true}, Case{1301, 1000, false}, Case{1000, 1000, true},
                       Case{4, 3, false}, Case{999, 1000, false}}) {
    SCOPED_TRACE(testing::Message() << c.cached << " cached for " << c.asked);
    auto cached = manager.empty(bytes(c.cached));
    const void* address = cached->buffer()->ptr();
    EXPECT_TRUE(aligned_to_128(*cached));
    cached.reset();
    const auto taken = manager.empty(bytes(c.asked));
    EXPECT_TRUE(aligned_to_128(*taken));
    EXPECT_TRUE(taken->buffer()->is_aligned());
    EXPECT_EQ(taken->buffer()->ptr() == address, c.reused);
  }
}

// Counts what it makes and what it is given back.
class CountingAllocator : public Allocator {
 public:
  struct Plain : Buffer {
    explicit Plain(std::size_t size) : bytes(size) {}
    std::size_t size() const override { return bytes.size(); }
    void* ptr() const override { return const_cast<char*>(bytes.data()); }
    std::vector<char> bytes;
  };

  std::shared_ptr<Buffer> allocate(std::size_t count) override {
    ++made;
    return std::make_shared<Plain>(count);
  }
  void free(std::shared_ptr<Buffer>&& buffer) override {
    ++freed;
    buffer.reset();
  }
  std::size_t to_mem_size(std::size_t count) override { return count; }

  int made = 0;
  int freed = 0;
};

TEST(MemoryPool, ReusesTheEarliestFreedAndEvictsTheLeastRecentlyFreed) {
  const auto allocator = std::make_shared<CountingAllocator>();
  auto pool = std::make_shared<MemoryPool>(allocator, 3, 0.0F);
  auto a = pool->allocate(10);
  auto b = pool->allocate(10);
  auto c = pool->allocate(20);
  const void* first = a->buffer()->ptr();
  EXPECT_EQ(pool->buffers_in_use(), 3U);
  a.reset();
  b.reset();
  c.reset();
  EXPECT_EQ(pool->buffers_in_cache(), 3U);
  EXPECT_EQ(pool->allocate(10)->buffer()->ptr(), first);  // given back at once

  // A miss on a full cache evicts the least recently freed, the 10 freed second, and allocates.
  auto d = pool->allocate(30);
  EXPECT_EQ(allocator->freed, 1);
  EXPECT_EQ(allocator->made, 4);
  EXPECT_EQ(pool->buffers_in_cache(), 2U);

  std::shared_ptr<Buffer> foreign = allocator->allocate(5);
  EXPECT_ERROR(pool->free(std::move(foreign)), "MemoryPool::free failed: undeclared buffer");

  // Destroying the pool frees each cached buffer once; a storage that outlives it frees its own.
  const int freed_before = allocator->freed;
  pool.reset();
  EXPECT_EQ(allocator->freed, freed_before + 2);
  d.reset();
  EXPECT_EQ(allocator->freed, freed_before + 2);
}

TEST(MemoryPool, RefusesToLendWithoutASharedOwner) {
  MemoryPool pool(std::make_shared<CountingAllocator>(), 1, 0.0F);
  EXPECT_ERROR(pool.allocate(1), "owned by a std::shared_ptr");
}

// Each handle counts once for as long as it holds its storage, however it came by it.
TEST(StorageHandle, CountsEachHolderOnceThroughCopiesMovesAndAssignments) {
  const std::shared_ptr<Storage> storage = MemoryManager::instance().empty(bytes(4));
  const std::shared_ptr<Storage> spare = MemoryManager::instance().empty(bytes(4));
  {
    StorageHandle first(storage);
    StorageHandle copy = first;
    EXPECT_EQ(storage->tensor_count(), 2);
    StorageHandle moved = std::move(first);
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): a moved handle is empty and counts nowhere
    EXPECT_EQ(storage->tensor_count(), 2);
    const StorageHandle& same = copy;
    copy = same;
    copy = moved;
    EXPECT_EQ(storage->tensor_count(), 2);
    StorageHandle other(spare);
    other = std::move(copy);
    EXPECT_EQ(spare->tensor_count(), 0);
    EXPECT_EQ(storage->tensor_count(), 2);
    EXPECT_TRUE(other == moved);
    other = StorageHandle();
    EXPECT_EQ(storage->tensor_count(), 1);
  }
  EXPECT_EQ(storage->tensor_count(), 0);
}

// Views count in their storage, and sharing moves a tensor's count to the segment.
TEST(StorageHandle, TensorsCountTheirViewsAndSharingMovesTheCount) {
  Tensor t = Tensor::zeros(TensorProperties(Shape{6}));
  const auto storage_of = [](const Tensor& tensor) {
    return static_cast<const cpu::TensorImpl&>(*tensor.impl()).storage();
  };
  const std::shared_ptr<Storage> own = storage_of(t);
  EXPECT_EQ(own->tensor_count(), 1);
  EXPECT_FALSE(t.impl()->shares_elements());
  {
    const Tensor view = t.index({indexing::Slice{1, 4}});
    EXPECT_EQ(own->tensor_count(), 2);
    EXPECT_TRUE(t.impl()->shares_elements());
  }
  EXPECT_EQ(own->tensor_count(), 1);
  t.share_memory();
  EXPECT_EQ(own->tensor_count(), 0);
  EXPECT_EQ(storage_of(t)->tensor_count(), 1);
}

}  // namespace
}  // namespace quorl
