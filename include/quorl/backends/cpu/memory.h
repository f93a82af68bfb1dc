#pragma once

#include <memory>
#include <unordered_map>

#include "quorl/backends/memory.h"
#include "quorl/tensor_props.h"

namespace quorl::cpu {

/// The root of every buffer in host memory.
class CPUBuffer : public Buffer {};

/// Where CPU tensors get their elements: a new heap block per tensor, never cleared.
class MemoryManager {
 public:
  /// The storage of one tensor's buffer.
  class MemStorage : public Storage {
   public:
    explicit MemStorage(std::shared_ptr<Buffer> buffer) : buffer_(std::move(buffer)) {}

    Buffer* buffer() override { return buffer_.get(); }
    const Buffer* buffer() const override { return buffer_.get(); }

   private:
    std::shared_ptr<Buffer> buffer_;
  };

  /// The process-wide manager.
  static MemoryManager& instance();

  MemoryManager();
  ~MemoryManager();

  /// Room for the elements of `props`' shape, whatever its strides and offset. Throws for an empty shape, a
  /// size below 1 and an unknown element type.
  std::shared_ptr<Storage> empty(const TensorProperties& props);
  /// As `empty`, holding a copy of packed row-major elements from `data`.
  std::shared_ptr<Storage> from_blob(const void* data, const TensorProperties& props);

 private:
  std::unordered_map<dtype_t, std::unique_ptr<Allocator>> allocators_;
};

/// A manager like `MemoryManager` whose buffers start on 128-byte boundaries and are recycled through one
/// `MemoryPool` per element type.
class PooledMemoryManager {
 public:
  /// Idle buffers kept per pool before the least recently freed go.
  static constexpr std::size_t kMaxCached = 10000;
  /// How much larger than asked a reused buffer may be.
  static constexpr float kTolerance = 0.3F;

  PooledMemoryManager();

  std::shared_ptr<Storage> empty(const TensorProperties& props);
  std::shared_ptr<Storage> from_blob(const void* data, const TensorProperties& props);

 private:
  std::unordered_map<dtype_t, std::shared_ptr<MemoryPool>> pools_;
};

}  // namespace quorl::cpu
