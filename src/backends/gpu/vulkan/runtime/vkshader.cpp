/*
 * Builds a compute pipeline from SPIR-V and records its use into command buffers. The constructor
 * makes the shader module, both layouts and the pipeline cache once, then calls rebuild_pipeline,
 * which can run again later with other specialization constants against those same objects.
 * Pipeline, buffers and push constants may be bound in whichever order before a dispatch, since
 * they share one pipeline layout.
 */
#include "backends/gpu/vulkan/runtime/vkshader.h"

#include "backends/gpu/vulkan/runtime/vktransition.h"
#include "quorl/exception.h"

namespace quorl::gpu::vulkan {

VkShader::VkShader(vk::Device device, const char* name, const std::vector<u32>& spirv, std::size_t n_buffers,
                   const VkShaderConstantsDesc& push, const VkShaderConstants& spec,
                   u32 required_subgroup_size)
    : device_(device),
      name_(name),
      n_buffers_(n_buffers),
      push_size_(push.block_size()),
      required_subgroup_size_(required_subgroup_size) {
  module_ = device_.createShaderModuleUnique(
      vk::ShaderModuleCreateInfo({}, spirv.size() * sizeof(u32), spirv.data()));
  std::vector<vk::DescriptorSetLayoutBinding> bindings;
  for (u32 i = 0; i < n_buffers; ++i) {
    bindings.emplace_back(i, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute);
  }
  set_layout_ = device_.createDescriptorSetLayoutUnique(vk::DescriptorSetLayoutCreateInfo({}, bindings));
  const vk::PushConstantRange range(vk::ShaderStageFlagBits::eCompute, 0, static_cast<u32>(push_size_));
  const vk::DescriptorSetLayout set_layout = *set_layout_;
  // Vulkan does not allow a push-constant range of size zero, so an empty push block passes a
  // count of 0 and `range` goes unread.
  pipeline_layout_ = device_.createPipelineLayoutUnique(
      vk::PipelineLayoutCreateInfo({}, 1, &set_layout, push_size_ > 0 ? 1 : 0, &range));
  pipeline_cache_ = device_.createPipelineCacheUnique(vk::PipelineCacheCreateInfo());
  rebuild_pipeline(spec);
}

void VkShader::rebuild_pipeline(const VkShaderConstants& spec) {
  // The old pipeline is destroyed at once, so work that uses it must have finished. If creation
  // throws below, the shader has no pipeline until a later rebuild succeeds.
  pipeline_.reset();
  std::vector<vk::SpecializationMapEntry> entries;
  for (u32 i = 0; i < spec.desc().sizes.size(); ++i) {
    // Entry i feeds the shader's constant_id i, so the order of the block must match those ids.
    entries.emplace_back(i, static_cast<u32>(spec.desc().offset_to(i)), spec.desc().sizes[i]);
  }
  const vk::SpecializationInfo info(static_cast<u32>(entries.size()), entries.data(), spec.data().size(),
                                    spec.data().data());
  vk::PipelineShaderStageCreateInfo stage({}, vk::ShaderStageFlagBits::eCompute, *module_, "main", &info);
  vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup(required_subgroup_size_);
  // The driver follows pNext during creation, so `subgroup` has to live until the call below
  // returns.
  if (required_subgroup_size_ != 0) stage.pNext = &subgroup;
  auto [result, pipeline] = device_.createComputePipelineUnique(
      *pipeline_cache_, vk::ComputePipelineCreateInfo({}, stage, *pipeline_layout_));
  if (result != vk::Result::eSuccess && result != vk::Result::ePipelineCompileRequired) {
    throw_vk_error(result, "vk::Device::createComputePipeline");
  }
  pipeline_ = std::move(pipeline);
}

void VkShader::bind_pipeline(vk::CommandBuffer command_buffer) const {
  command_buffer.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline_);
}

void VkShader::bind_buffers(vk::CommandBuffer command_buffer, VkDescriptorPool& pool,
                            const std::vector<VkBufferTransition>& transitions) const {
  const vk::DescriptorSet set = pool.allocate_descriptor_set(*set_layout_);
  // One update call for all bindings.
  std::vector<vk::WriteDescriptorSet> writes;
  writes.reserve(transitions.size());
  for (u32 i = 0; i < transitions.size(); ++i) {
    // The write keeps the pointer `info`, which must stay valid until updateDescriptorSets
    // returns.
    writes.emplace_back(set, i, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, transitions[i].info);
  }
  device_.updateDescriptorSets(writes, {});
  command_buffer.bindDescriptorSets(vk::PipelineBindPoint::eCompute, *pipeline_layout_, 0, set, {});
}

void VkShader::push_constants(vk::CommandBuffer command_buffer, const VkShaderConstants& constants) const {
  // Vulkan forbids a push of zero bytes, and such a shader's layout has no range to receive one.
  if (constants.desc().sizes.empty()) return;
  command_buffer.pushConstants(*pipeline_layout_, vk::ShaderStageFlagBits::eCompute, 0,
                               static_cast<u32>(constants.desc().block_size()), constants.data().data());
}

}  // namespace quorl::gpu::vulkan
