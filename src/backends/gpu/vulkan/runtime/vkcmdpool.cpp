/*
 * Hands out command buffers and descriptor sets from pools that grow when they run out and are
 * reset as a whole, never freed one by one.
 */
#include "backends/gpu/vulkan/runtime/vkcmdpool.h"

namespace quorl::gpu::vulkan {

VkCommandPool::VkCommandPool(vk::Device device, u32 queue_family)
    : device_(device),
      pool_(device.createCommandPoolUnique(
          vk::CommandPoolCreateInfo(vk::CommandPoolCreateFlagBits::eResetCommandBuffer, queue_family))) {
  allocate_new_batch(kBatch);
}

void VkCommandPool::allocate_new_batch(u32 count) {
  // Does nothing while buffers remain, so `get_command_buffer` can call it every time.
  if (next_ < buffers_.size()) return;
  const std::vector<vk::CommandBuffer> batch = device_.allocateCommandBuffers(
      vk::CommandBufferAllocateInfo(*pool_, vk::CommandBufferLevel::ePrimary, count));
  buffers_.insert(buffers_.end(), batch.begin(), batch.end());
}

vk::CommandBuffer VkCommandPool::get_command_buffer() {
  allocate_new_batch(kBatch);
  return buffers_[next_++];
}

// `next_` stays where it is: buffers already handed out still belong to their submits and must not
// be given out twice.
void VkCommandPool::reset() { device_.resetCommandPool(*pool_); }

VkDescriptorPool::VkDescriptorPool(vk::Device device) : device_(device) { pools_.push_back(create_pool()); }

vk::UniqueDescriptorPool VkDescriptorPool::create_pool() const {
  // Descriptors can run out before sets do: with 4 buffers per set, 1024 descriptors serve 256
  // sets.
  const vk::DescriptorPoolSize size(vk::DescriptorType::eStorageBuffer, kSetsPerPool);
  return device_.createDescriptorPoolUnique(vk::DescriptorPoolCreateInfo({}, kSetsPerPool, 1, &size));
}

vk::DescriptorSet VkDescriptorPool::allocate_descriptor_set(vk::DescriptorSetLayout layout) {
  for (;;) {
    vk::DescriptorSet set;
    const vk::DescriptorSetAllocateInfo info(*pools_[current_], 1, &layout);
    const vk::Result result = device_.allocateDescriptorSets(&info, &set);
    if (result == vk::Result::eSuccess) return set;
    if (result != vk::Result::eErrorOutOfPoolMemory && result != vk::Result::eErrorFragmentedPool) {
      throw_vk_error(result, "vk::Device::allocateDescriptorSets");
    }
    // A full pool: the next one, made when all are full.
    if (++current_ == pools_.size()) pools_.push_back(create_pool());
  }
}

void VkDescriptorPool::reset() {
  // The pools are kept and filled again from the first; every set allocated from them becomes
  // invalid here.
  current_ = 0;
  for (auto& pool : pools_) device_.resetDescriptorPool(*pool);
}

}  // namespace quorl::gpu::vulkan
