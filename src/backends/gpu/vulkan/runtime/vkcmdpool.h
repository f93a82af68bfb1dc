#pragma once

#include <cstddef>
#include <vector>

#include "backends/gpu/vulkan/runtime/vulkan.h"

namespace quorl::gpu::vulkan {

/// Command buffers, allocated 1024 at a time. A buffer handed out belongs to its submit for good.
class VkCommandPool {
 public:
  static constexpr u32 kBatch = 1024;

  VkCommandPool(vk::Device device, u32 queue_family);

  vk::CommandBuffer get_command_buffer();
  /// Resets every buffer to its initial state. Buffers not yet handed out stay available.
  void reset();

 private:
  void allocate_new_batch(u32 count);

  vk::Device device_;
  vk::UniqueCommandPool pool_;
  std::vector<vk::CommandBuffer> buffers_;
  std::size_t next_ = 0;
};

/// Descriptor sets for one submit, from pools of 1024 storage-buffer descriptors that are reset wholesale.
class VkDescriptorPool {
 public:
  static constexpr u32 kSetsPerPool = 1024;

  explicit VkDescriptorPool(vk::Device device);

  vk::DescriptorSet allocate_descriptor_set(vk::DescriptorSetLayout layout);
  void reset();

 private:
  vk::UniqueDescriptorPool create_pool() const;

  vk::Device device_;
  std::vector<vk::UniqueDescriptorPool> pools_;
  std::size_t current_ = 0;
};

}  // namespace quorl::gpu::vulkan
