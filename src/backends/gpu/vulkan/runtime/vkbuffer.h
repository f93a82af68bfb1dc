#pragma once

#include <cstddef>
#include <memory>

#include "backends/gpu/vulkan/runtime/vksegalloc.h"
#include "backends/gpu/vulkan/runtime/vulkan.h"
#include "quorl/backends/memory.h"

namespace quorl::gpu::vulkan {

class VkDevice;
class VkStagingPool;

/// A GPU buffer. It remembers the access and stage of its last recorded use, from which the next use
/// records its barrier. It has no host pointer: data moves with `load` and `store`.
class VkBufferBase : public Buffer {
 public:
  void* ptr() const override { return nullptr; }

  /// Copies `size` bytes from the host to `offset`. `storage` is the one that owns this buffer: recorded work
  /// holds it until the device is done. A null `src` does nothing.
  virtual void load(std::shared_ptr<Storage> storage, std::size_t offset, std::size_t size,
                    const void* src) = 0;
  /// Copies `size` bytes at `offset` to the host, waiting for the device. A null `dst` does nothing.
  virtual void store(std::shared_ptr<Storage> storage, std::size_t offset, std::size_t size,
                     void* dst) const = 0;
  /// The Vulkan buffer, the offset of this buffer in it and the usable size.
  virtual const vk::DescriptorBufferInfo& descriptor_buffer_info() const = 0;
  /// The device whose memory this is.
  virtual const VkDevice* owner() const = 0;

  // The last recorded use; changed through const references, as every use of the buffer records one.
  mutable u32 access = kShaderRead;
  mutable u32 stage = kComputeStage;
};

/// A block of a device-local segment: the buffer of every GPU tensor.
class VkBuffer : public VkBufferBase {
 public:
  VkBuffer(std::weak_ptr<VkDevice> device, std::weak_ptr<VkSegAlloc> allocator, std::size_t size,
           VkSegAlloc::Block block);
  ~VkBuffer() override;

  std::size_t size() const override { return size_; }
  void load(std::shared_ptr<Storage> storage, std::size_t offset, std::size_t size, const void* src) override;
  void store(std::shared_ptr<Storage> storage, std::size_t offset, std::size_t size,
             void* dst) const override;
  const vk::DescriptorBufferInfo& descriptor_buffer_info() const override { return info_; }
  const VkDevice* owner() const override { return owner_; }

 private:
  std::shared_ptr<VkDevice> lock_device() const;

  std::weak_ptr<VkDevice> device_;
  const VkDevice* owner_;
  // Weak, so that a buffer that outlives its device frees nothing into a destroyed allocator.
  std::weak_ptr<VkSegAlloc> allocator_;
  std::size_t size_;
  VkSegAlloc::Block block_;
  vk::DescriptorBufferInfo info_;
};

/// The storage of a GPU tensor.
class VkBufferStorage : public Storage {
 public:
  explicit VkBufferStorage(std::shared_ptr<VkBufferBase> buffer) : buffer_(std::move(buffer)) {}

  Buffer* buffer() override { return buffer_.get(); }
  const Buffer* buffer() const override { return buffer_.get(); }

 private:
  std::shared_ptr<VkBufferBase> buffer_;
};

/// One host-visible, coherent staging buffer, mapped for its whole life. Its pool destroys the handles.
struct VkHostStagingBuffer {
  vk::Buffer buffer;
  vk::DeviceMemory memory;
  std::size_t size = 0;
  void* mapped = nullptr;
  std::size_t requested = 0;  // bytes the transfer that holds it asked for, rounded to the granule
};

/// Keeps a staging buffer out of its pool while recorded work uses it; gives it back when dropped.
class VkStagingStorage : public Storage {
 public:
  VkStagingStorage(std::weak_ptr<VkStagingPool> pool, std::shared_ptr<VkHostStagingBuffer> buffer)
      : pool_(std::move(pool)), buffer_(std::move(buffer)) {}
  ~VkStagingStorage() override;

  /// A staging buffer is no tensor buffer.
  Buffer* buffer() override { return nullptr; }
  const Buffer* buffer() const override { return nullptr; }
  const VkHostStagingBuffer& staging() const { return *buffer_; }

 private:
  std::weak_ptr<VkStagingPool> pool_;
  std::shared_ptr<VkHostStagingBuffer> buffer_;
};

/// Throws unless `offset` + `size` lies within `capacity`, computed without overflow.
void check_transfer_range(std::size_t offset, std::size_t size, std::size_t capacity, const char* message);

}  // namespace quorl::gpu::vulkan
