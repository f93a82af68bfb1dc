#pragma once

#include <cstddef>
#include <memory>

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
};

}  // namespace quorl
