#pragma once

#include <memory>
#include <string>

#include "quorl/backends/cpu/memory.h"

namespace quorl::cpu {

/// Host memory in a named POSIX shared-memory segment, which other processes can open.
///
/// A segment holds a 64-byte header, whose first four bytes count the mappings of all processes, and then
/// the elements. The last release removes the name. A process's exit drops the counts of the mappings that
/// it still has, and a process's first share removes the segments that only ended processes held.
class SharedBuffer : public CPUBuffer {
 public:
  /// The segment's name, as `Tensor::from_shared_mem_file` takes it.
  virtual const std::string& filename() const = 0;
  /// Whether `other` maps this same segment, perhaps at another address, with its elements at the same
  /// offsets from `ptr()`.
  virtual bool same_segment(const SharedBuffer& other) const = 0;
  /// Changes the count by hand; neither maps, unmaps nor removes anything.
  virtual void incref() = 0;
  virtual void decref() = 0;
};

/// Moves elements into segments and opens them.
class SharedMemoryManager : public std::enable_shared_from_this<SharedMemoryManager> {
 public:
  /// Bytes before the elements of a segment.
  static constexpr std::size_t kHeaderBytes = 64;

  /// The process-wide manager.
  static const std::shared_ptr<SharedMemoryManager>& instance();

  SharedMemoryManager();

  /// A new segment holding a copy of `nbytes` bytes from `data`. Throws for 0 bytes.
  std::shared_ptr<Storage> move_into_shared(const void* data, std::size_t nbytes);
  /// Maps the existing segment `name` for the elements that `props` addresses. Throws, before the count
  /// changes, when the segment is missing or too small for them.
  std::shared_ptr<Storage> from_file(const std::string& name, const TensorProperties& props);
  /// Releases one mapping: lowers the count, removes the name at the last one, unmaps.
  void free(std::shared_ptr<Buffer>&& buffer);

 private:
  std::shared_ptr<Allocator> allocator_;
};

}  // namespace quorl::cpu
