/*
 * Lends buffers and takes them back for reuse. Idle buffers sit in a list, newest first, with an
 * index from byte size to list position; lent ones are recorded in a separate map, and one mutex
 * guards all three. PoolStorage hands its buffer back when destroyed, through a weak pointer, so a
 * storage can outlive its pool.
 */
#include "quorl/backends/memory.h"

#include "quorl/exception.h"

namespace quorl {

MemoryPool::MemoryPool(std::shared_ptr<Allocator> allocator, std::size_t max_cached, float tolerance)
    : allocator_(std::move(allocator)), max_cached_(max_cached), tolerance_(tolerance) {}

MemoryPool::~MemoryPool() {
  for (auto& buffer : cache_) allocator_->free(std::move(buffer));
}

std::shared_ptr<Storage> MemoryPool::allocate(std::size_t count) {
  std::weak_ptr<MemoryPool> self = weak_from_this();
  QUORL_CHECK(!self.expired(), "MemoryPool::allocate failed: the pool must be owned by a std::shared_ptr");
  const std::size_t bytes = allocator_->to_mem_size(count);
  // The waste allowed in a reused buffer: with a tolerance of 0.25, a request for 1000 bytes
  // accepts a cached 1200 but not 1300.
  const auto slack = static_cast<std::size_t>(static_cast<float>(bytes) * tolerance_);

  std::unique_lock lock(mutex_);
  std::shared_ptr<Buffer> buffer;
  const auto found = index_.lower_bound(bytes);
  // lower_bound finds no size below `bytes`, so the unsigned subtraction cannot wrap.
  if (found != index_.end() && found->first - bytes <= slack) {
    buffer = std::move(*found->second);
    // The list node goes first, because its position is read from the index entry erased next.
    cache_.erase(found->second);
    index_.erase(found);
  } else {
    // The cache is trimmed only on a miss; free() may let it grow past the limit until then. The
    // lock is dropped so that other threads can use the pool during the allocation.
    evict_locked();
    lock.unlock();
    buffer = allocator_->allocate(count);
    lock.lock();
  }
  in_use_.emplace(buffer.get(), buffer);
  return std::make_shared<PoolStorage>(std::move(buffer), std::move(self));
}

void MemoryPool::evict_locked() {
  while (!cache_.empty() && cache_.size() >= max_cached_) {
    const auto last = std::prev(cache_.end());
    // Several buffers may share a size, so the entry to erase is the one that points at this very
    // node.
    auto [first, end] = index_.equal_range((*last)->size());
    while (first != end && first->second != last) ++first;
    if (first != end) index_.erase(first);
    allocator_->free(std::move(*last));
    cache_.erase(last);
  }
}

void MemoryPool::free(std::shared_ptr<Buffer>&& buffer) {
  const std::lock_guard lock(mutex_);
  std::shared_ptr<Buffer> returned = std::move(buffer);
  // A null buffer, one from elsewhere or one already returned is not in the map, and throws.
  const auto lent = in_use_.find(returned.get());
  QUORL_CHECK(returned && lent != in_use_.end(), "MemoryPool::free failed: undeclared buffer");
  // The size is read before the move below empties `returned`.
  const std::size_t bytes = returned->size();
  cache_.push_front(std::move(returned));
  index_.emplace(bytes, cache_.begin());
  in_use_.erase(lent);
}

std::size_t MemoryPool::buffers_in_use() const {
  const std::lock_guard lock(mutex_);
  return in_use_.size();
}

std::size_t MemoryPool::buffers_in_cache() const {
  const std::lock_guard lock(mutex_);
  return cache_.size();
}

PoolStorage::PoolStorage(std::shared_ptr<Buffer> buffer, std::weak_ptr<MemoryPool> pool)
    : buffer_(std::move(buffer)), pool_(std::move(pool)) {}

PoolStorage::~PoolStorage() {
  if (const std::shared_ptr<MemoryPool> pool = pool_.lock()) {
    try {
      pool->free(std::move(buffer_));
    } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor lets nothing out
    }
  }
}

}  // namespace quorl
