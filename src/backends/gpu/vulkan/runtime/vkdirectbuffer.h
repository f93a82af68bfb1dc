#pragma once

#include <cstddef>
#include <memory>

#include "backends/gpu/vulkan/runtime/vkbuffer.h"

namespace quorl::gpu::vulkan {

/// A host-visible, coherent buffer mapped for its whole life. Transfers are plain memory copies between host
/// barriers, without staging. The library makes none itself.
class VkDirectBuffer : public VkBufferBase {
 public:
  /// Maps `memory` and takes both handles over once the mapping has succeeded.
  VkDirectBuffer(std::weak_ptr<VkDevice> device, std::size_t size, vk::Buffer buffer,
                 vk::DeviceMemory memory);
  ~VkDirectBuffer() override;
  VkDirectBuffer(const VkDirectBuffer&) = delete;
  VkDirectBuffer& operator=(const VkDirectBuffer&) = delete;

  /// A new buffer of `size` bytes in host-visible, coherent memory of `device`.
  static std::shared_ptr<VkDirectBuffer> create(const std::shared_ptr<VkDevice>& device, std::size_t size);

  std::size_t size() const override { return size_; }
  void load(std::shared_ptr<Storage> storage, std::size_t offset, std::size_t size, const void* src) override;
  void store(std::shared_ptr<Storage> storage, std::size_t offset, std::size_t size,
             void* dst) const override;
  const vk::DescriptorBufferInfo& descriptor_buffer_info() const override { return info_; }
  const VkDevice* owner() const override { return owner_; }
  /// The host address of byte 0.
  void* mapped() const { return mapped_; }

 private:
  std::shared_ptr<VkDevice> lock_device() const;

  std::weak_ptr<VkDevice> device_;
  const VkDevice* owner_;
  // The logical device, reached only while `device_` still lives.
  vk::Device handle_;
  std::size_t size_;
  void* mapped_ = nullptr;
  vk::Buffer buffer_;
  vk::DeviceMemory memory_;
  vk::DescriptorBufferInfo info_;
};

}  // namespace quorl::gpu::vulkan
