#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace quorl {

/// A block of raw memory on some device.
class Buffer {
 public:
  virtual ~Buffer() = default;

  /// The usable size in bytes.
  virtual std::size_t size() const = 0;
  /// Whether the memory lives in a named shared-memory segment.
  virtual bool is_shared() const { return false; }
  /// Whether the memory is promised to start on a 128-byte boundary.
  virtual bool is_aligned() const { return false; }
  /// The first usable byte.
  virtual void* ptr() const = 0;
};

/// Makes and releases buffers for one element type.
class Allocator {
 public:
  virtual ~Allocator() = default;

  /// A buffer for `count` elements, not initialised.
  virtual std::shared_ptr<Buffer> allocate(std::size_t count) = 0;
  /// Gives a buffer back and leaves the argument empty.
  virtual void free(std::shared_ptr<Buffer>&& buffer) = 0;
  /// The bytes that `count` elements take.
  virtual std::size_t to_mem_size(std::size_t count) = 0;
};

/// Owns the buffer of a tensor. All views of the same elements share one storage.
class Storage {
 public:
  virtual ~Storage() = default;

  virtual Buffer* buffer() = 0;
  virtual const Buffer* buffer() const = 0;

  /// How many `StorageHandle`s hold this storage now: the tensors over it. Other holders, such as work still
  /// queued on a device, do not count.
  long tensor_count() const { return tensors_.load(std::memory_order_relaxed); }

 private:
  friend class StorageHandle;

  std::atomic<long> tensors_{0};
};

/// A tensor's hold on its storage: shares ownership as a `shared_ptr` does, and counts in the storage's
/// `tensor_count` for as long as it holds it. A copy counts again, a move hands the count over, and an
/// empty handle counts nowhere.
class StorageHandle {
 public:
  StorageHandle() = default;
  explicit StorageHandle(std::shared_ptr<Storage> storage) : storage_(std::move(storage)) { take(); }
  StorageHandle(const StorageHandle& other) : storage_(other.storage_) { take(); }
  StorageHandle(StorageHandle&& other) noexcept = default;
  StorageHandle& operator=(StorageHandle other) noexcept {
    storage_.swap(other.storage_);
    return *this;
  }
  ~StorageHandle() {
    if (storage_) storage_->tensors_.fetch_sub(1, std::memory_order_relaxed);
  }

  const std::shared_ptr<Storage>& get() const { return storage_; }
  // Implicit, as the storage is passed on as a `shared_ptr` wherever another holder keeps it alive, such
  // as a queued launch.
  operator const std::shared_ptr<Storage>&() const { return storage_; }
  Storage* operator->() const { return storage_.get(); }
  Storage& operator*() const { return *storage_; }
  explicit operator bool() const { return storage_ != nullptr; }
  friend bool operator==(const StorageHandle& a, const StorageHandle& b) { return a.storage_ == b.storage_; }

 private:
  void take() {
    if (storage_) storage_->tensors_.fetch_add(1, std::memory_order_relaxed);
  }

  std::shared_ptr<Storage> storage_;
};

/// A thread-safe cache of buffers over an allocator: a request takes the smallest idle buffer that is large
/// enough and at most `tolerance` times the request larger, or a new one. Must be owned by a `shared_ptr`.
class MemoryPool : public std::enable_shared_from_this<MemoryPool> {
 public:
  /// A miss evicts the least recently freed buffers while `max_cached` or more are idle.
  MemoryPool(std::shared_ptr<Allocator> allocator, std::size_t max_cached, float tolerance);
  virtual ~MemoryPool();

  /// A storage for `count` elements that gives its buffer back to this pool. A reused buffer is not cleared.
  std::shared_ptr<Storage> allocate(std::size_t count);
  /// Takes back a buffer that this pool lent out; throws for any other.
  void free(std::shared_ptr<Buffer>&& buffer);

  std::size_t buffers_in_use() const;
  std::size_t buffers_in_cache() const;

 private:
  using CacheList = std::list<std::shared_ptr<Buffer>>;

  void evict_locked();

  mutable std::mutex mutex_;
  std::shared_ptr<Allocator> allocator_;
  std::size_t max_cached_;
  float tolerance_;
  // Equal sizes keep their order of insertion, so the earliest freed is found first.
  std::multimap<std::size_t, CacheList::iterator> index_;
  // Front: the most recently freed.
  CacheList cache_;
  std::unordered_map<const Buffer*, std::shared_ptr<Buffer>> in_use_;
};

/// The storage that a `MemoryPool` lends out. Its buffer returns to the pool, or is freed once the pool is
/// gone.
class PoolStorage : public Storage {
 public:
  PoolStorage(std::shared_ptr<Buffer> buffer, std::weak_ptr<MemoryPool> pool);
  ~PoolStorage() override;

  Buffer* buffer() override { return buffer_.get(); }
  const Buffer* buffer() const override { return buffer_.get(); }

 private:
  std::shared_ptr<Buffer> buffer_;
  std::weak_ptr<MemoryPool> pool_;
};

}  // namespace quorl
