#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "backends/gpu/vulkan/runtime/vkcmdpool.h"
#include "backends/gpu/vulkan/runtime/vulkan.h"
#include "quorl/backends/gpu/vulkan/vkconsts.h"

namespace quorl::gpu::vulkan {

struct VkBufferTransition;

/// A compute pipeline for one SPIR-V module and one specialization block, with its layouts. Owned by its
/// device, which hands out weak handles.
class VkShader {
 public:
  /// `required_subgroup_size`: the subgroup size the pipeline demands, or 0 for none.
  VkShader(vk::Device device, const char* name, const std::vector<u32>& spirv, std::size_t n_buffers,
           const VkShaderConstantsDesc& push, const VkShaderConstants& spec, u32 required_subgroup_size);

  void rebuild_pipeline(const VkShaderConstants& spec);
  void bind_pipeline(vk::CommandBuffer command_buffer) const;
  /// A fresh descriptor set holding the transitions' buffers as bindings 0, 1, ... in order.
  void bind_buffers(vk::CommandBuffer command_buffer, VkDescriptorPool& pool,
                    const std::vector<VkBufferTransition>& transitions) const;
  /// Records the block as push constants; nothing for a shader without a push block.
  void push_constants(vk::CommandBuffer command_buffer, const VkShaderConstants& constants) const;

  std::string name() const { return name_; }
  std::size_t buffer_count() const { return n_buffers_; }
  std::size_t push_size() const { return push_size_; }

 private:
  vk::Device device_;
  std::string name_;
  std::size_t n_buffers_;
  std::size_t push_size_;
  u32 required_subgroup_size_;
  vk::UniqueShaderModule module_;
  vk::UniqueDescriptorSetLayout set_layout_;
  vk::UniquePipelineLayout pipeline_layout_;
  vk::UniquePipelineCache pipeline_cache_;
  vk::UniquePipeline pipeline_;
};

}  // namespace quorl::gpu::vulkan
