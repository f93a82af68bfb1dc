#include "quorl/backends/cpu/memory.h"

#include <hwy/aligned_allocator.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <new>
#include <utility>

namespace quorl::cpu {
namespace {

// The widest vector loads want this; Highway's own allocation promises only 64.
constexpr std::size_t kAlignment = 128;

// The first address of `block` on a boundary of `alignment`.
template <class Byte>
Byte* first_aligned(Byte* block, std::size_t alignment = kAlignment) {
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  return block + (alignment - address % alignment) % alignment;
}

// The whole pages of `page` bytes within a block: where they start, and their bytes (0 where none fits).
std::pair<std::byte*, std::size_t> whole_pages(std::byte* block, std::size_t bytes, std::size_t page) {
  std::byte* first = first_aligned(block, page);
  const auto skip = static_cast<std::size_t>(first - block);
  if (bytes < skip + page) return {block, 0};
  return {first, (bytes - skip) / page * page};
}

// Asks for pages of 2 MiB over the whole such pages within a block, where the kernel gives them only on
// request. A walk down the columns of a large tensor reads a page a row with pages of 4 KiB, and their
// entries in the translation caches then cost more than the reads: a 2048² `sum(0)` took 0.09 to 0.11 ms
// on pages of 2 MiB against 0.13 to 0.16 ms. A kernel without them refuses, and the block keeps small pages.
void ask_for_huge_pages(std::byte* block, std::size_t bytes) {
  const auto [first, length] = whole_pages(block, bytes, std::size_t{2} << 20);
  if (length > 0) madvise(first, length, MADV_HUGEPAGE);
}

// Lets the kernel take back the whole pages within a block whenever it needs memory, without writing them
// anywhere; a page that it has not taken keeps its frame, and a later write to it costs no fault. Where the
// kernel has no such advice it refuses, and the block is freed instead.
bool offer_pages(std::byte* block, std::size_t bytes) {
  // Whole pages only: the heap's own record of the block lies just before it, on its first page.
  const auto [first, length] = whole_pages(block, bytes, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
  return length > 0 && madvise(first, length, MADV_FREE) == 0;
}

// Idle blocks of the sizes that recur, as the same shapes do in every training step, kept for the next
// request of that size: a large block taken afresh costs a page fault per page. Blocks below the floor are
// left to the heap, which is quick for them; the idle total stays under a bound.
//
// One block past that bound, the latest, is kept as well, but with its pages offered back to the kernel.
// A new block of 1 GiB costs the kernel a zeroed page per page, 45 ms on 15 threads of the EPYC against
// 3.4 ms for the pages of an offered block that it had not taken, and a loop that makes such a result each
// time, `a + b` at 16384², spent more of its time there than in the addition. The kernel takes offered pages
// first when memory runs short, so the block holds nothing that another program needs; until then they
// still count in the process's resident size.
class BlockCache {
 public:
  static constexpr std::size_t kSmallest = std::size_t{64} << 10;
  static constexpr std::size_t kIdleBytes = std::size_t{96} << 20;

  // Heap bytes, and where the buffer starts in them. A large buffer starts on a pair of cache lines: the C
  // library starts a large block 16 bytes into a page, and each row of a strided walk would then straddle one
  // more line than it spans. The slack is taken with the block, since the C library's aligned blocks leave
  // gaps in the heap that a training run's later blocks do not fill.
  struct Block {
    std::unique_ptr<std::byte[]> held;
    std::byte* start = nullptr;
  };

  // Never destroyed: other threads take and free blocks while the process exits.
  static BlockCache& instance() {
    static BlockCache& cache = []() -> BlockCache& {
      auto* made = new BlockCache;
      // A fork waits until no thread holds the cache: a child has the forking thread alone, and would wait
      // for good on a lock that another thread held.
      pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                     [] { instance().mutex_.unlock(); });
      return *made;
    }();
    return cache;
  }

  Block take(std::size_t bytes) {
    if (bytes > kIdleBytes) {
      std::lock_guard lock(mutex_);
      if (offered_bytes_ == bytes) {
        offered_bytes_ = 0;
        return std::move(offered_);
      }
    } else if (bytes >= kSmallest) {
      std::lock_guard lock(mutex_);
      const auto found =
          std::find_if(idle_.rbegin(), idle_.rend(), [&](const Idle& idle) { return idle.bytes == bytes; });
      if (found != idle_.rend()) {
        Block block = std::move(found->block);
        idle_.erase(std::next(found).base());
        idle_bytes_ -= bytes;
        return block;
      }
    }
    const std::size_t slack = bytes < kSmallest ? 0 : kAlignment - __STDCPP_DEFAULT_NEW_ALIGNMENT__;
    if (bytes > std::numeric_limits<std::size_t>::max() - slack) throw std::bad_alloc();
    Block block{std::make_unique_for_overwrite<std::byte[]>(bytes + slack)};
    block.start = slack == 0 ? block.held.get() : first_aligned(block.held.get());
    if (bytes >= kSmallest) ask_for_huge_pages(block.held.get(), bytes + slack);
    return block;
  }

  void give_back(Block block, std::size_t bytes) {
    if (bytes < kSmallest) return;
    if (bytes > kIdleBytes) {
      if (!offer_pages(block.start, bytes)) return;
      std::lock_guard lock(mutex_);
      // The one offered before is freed as `block` leaves, after the lock.
      std::swap(offered_, block);
      offered_bytes_ = bytes;
      return;
    }
    std::lock_guard lock(mutex_);
    // The longest idle make room.
    while (idle_bytes_ + bytes > kIdleBytes) {
      idle_bytes_ -= idle_.front().bytes;
      idle_.pop_front();
    }
    idle_.push_back({bytes, std::move(block)});
    idle_bytes_ += bytes;
  }

 private:
  struct Idle {
    std::size_t bytes;
    Block block;
  };

  std::mutex mutex_;
  // Front: idle the longest.
  std::list<Idle> idle_;
  std::size_t idle_bytes_ = 0;
  // Past the bound, with its pages offered; its size is 0 while there is none.
  Block offered_;
  std::size_t offered_bytes_ = 0;
};

template <class T>
class MemBuffer final : public CPUBuffer {
 public:
  explicit MemBuffer(std::size_t count)
      : bytes_(checked_bytes(count)), block_(BlockCache::instance().take(bytes_)) {}
  MemBuffer(const MemBuffer&) = delete;
  MemBuffer& operator=(const MemBuffer&) = delete;
  ~MemBuffer() override { BlockCache::instance().give_back(std::move(block_), bytes_); }

  std::size_t size() const override { return bytes_; }
  void* ptr() const override { return block_.start; }

 private:
  static std::size_t checked_bytes(std::size_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    return count * sizeof(T);
  }

  std::size_t bytes_;
  BlockCache::Block block_;
};

template <class T>
class AlignedBuffer final : public CPUBuffer {
 public:
  explicit AlignedBuffer(std::size_t count) : bytes_(count * sizeof(T)) {
    constexpr std::size_t kSlack = kAlignment - 1;
    if (count > (std::numeric_limits<std::size_t>::max() - kSlack) / sizeof(T)) throw std::bad_alloc();
    block_ = hwy::AllocateAlignedBytes(bytes_ + kSlack, nullptr, nullptr);
    if (block_ == nullptr) throw std::bad_alloc();
    start_ = first_aligned(static_cast<char*>(block_));
  }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  ~AlignedBuffer() override { hwy::FreeAlignedBytes(block_, nullptr, nullptr); }

  std::size_t size() const override { return bytes_; }
  bool is_aligned() const override { return true; }
  void* ptr() const override { return start_; }

 private:
  void* block_ = nullptr;
  void* start_ = nullptr;
  std::size_t bytes_;
};

// Stateless: a buffer frees itself when its last owner goes.
template <class Made, class T>
class BufferAllocator final : public Allocator {
 public:
  std::shared_ptr<Buffer> allocate(std::size_t count) override { return std::make_shared<Made>(count); }
  void free(std::shared_ptr<Buffer>&& buffer) override { buffer.reset(); }
  std::size_t to_mem_size(std::size_t count) override { return count * sizeof(T); }
};

template <class T>
using MemAllocator = BufferAllocator<MemBuffer<T>, T>;
template <class T>
using AlignedAllocator = BufferAllocator<AlignedBuffer<T>, T>;

// Refuses what no tensor can be made of, before anything is allocated.
void check_creatable(const TensorProperties& props) {
  QUORL_CHECK(!props.shape().empty(), "Can't create tensor with empty shape ", props);
  check_real_shape(props.shape());
  QUORL_CHECK(element_size(props.dtype()) != 0, "props.dtype() is not supported in currect context");
}

std::size_t count_of(const TensorProperties& props) {
  return static_cast<std::size_t>(props.shape().numel());
}

void copy_in(Storage& storage, const void* data, const TensorProperties& props) {
  std::memcpy(storage.buffer()->ptr(), data, count_of(props) * element_size(props.dtype()));
}

// Calls `add.operator()<S>(dtype)` with the stored type S of every element type.
template <class Add>
void for_each_stored_type(const Add& add) {
  [&]<dtype_t... dtypes>(DtypeSet<dtypes...>) { (add.template operator()<stored_t<dtypes>>(dtypes), ...); }
  (AllTypes{});
}

}  // namespace

MemoryManager& MemoryManager::instance() {
  // Never destroyed: other threads make tensors while the process exits.
  static MemoryManager& manager = *new MemoryManager;
  return manager;
}

namespace {

// Both made as the library loads, before any thread can call it: a child forked while another thread was
// making a function-local static would wait on it for good.
[[maybe_unused]] const BlockCache& cache_at_load = BlockCache::instance();
[[maybe_unused]] const MemoryManager& manager_at_load = MemoryManager::instance();

}  // namespace

MemoryManager::MemoryManager() {
  const auto add = [this]<class T>(dtype_t dtype) {
    allocators_.emplace(dtype, std::make_unique<MemAllocator<T>>());
  };
  for_each_stored_type(add);
}

MemoryManager::~MemoryManager() = default;

std::shared_ptr<Storage> MemoryManager::empty(const TensorProperties& props) {
  check_creatable(props);
  return std::make_shared<MemStorage>(allocators_.at(props.dtype())->allocate(count_of(props)));
}

std::shared_ptr<Storage> MemoryManager::from_blob(const void* data, const TensorProperties& props) {
  std::shared_ptr<Storage> storage = empty(props);
  copy_in(*storage, data, props);
  return storage;
}

PooledMemoryManager::PooledMemoryManager() {
  const auto add = [this]<class T>(dtype_t dtype) {
    pools_.emplace(
        dtype, std::make_shared<MemoryPool>(std::make_shared<AlignedAllocator<T>>(), kMaxCached, kTolerance));
  };
  for_each_stored_type(add);
}

std::shared_ptr<Storage> PooledMemoryManager::empty(const TensorProperties& props) {
  check_creatable(props);
  return pools_.at(props.dtype())->allocate(count_of(props));
}

std::shared_ptr<Storage> PooledMemoryManager::from_blob(const void* data, const TensorProperties& props) {
  std::shared_ptr<Storage> storage = empty(props);
  copy_in(*storage, data, props);
  return storage;
}

}  // namespace quorl::cpu
