#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "backends/gpu/vulkan/runtime/vkcmdpool.h"
#include "backends/gpu/vulkan/runtime/vulkan.h"
#include "quorl/backends/memory.h"

namespace quorl::gpu::vulkan {

/// One batch of recorded work: a command buffer, its descriptor sets, a timeline semaphore that tells when it
/// has finished, and the storages it uses, held until then. Never moves: `submit_info` points into it.
class VkSubmit {
 public:
  static constexpr std::uint64_t kWaitTimeout = 15'000'000'000;

  /// `retry_timeouts`: a semaphore wait that times out is repeated, for drivers on which a batch can be slow.
  VkSubmit(vk::Device device, vk::CommandBuffer command_buffer, bool use_timeline,
           bool retry_timeouts = false);
  VkSubmit(const VkSubmit&) = delete;
  VkSubmit& operator=(const VkSubmit&) = delete;

  void start();
  void end();
  /// Back to idle: command buffer and descriptor pools reset, storages released, next signal value.
  void reset();
  bool is_completed() const;
  /// Waits for the semaphore; throws "VkSubmit wait semaphore failed" on a time-out.
  void wait() const;
  void add_storage(std::shared_ptr<Storage> storage) { storages_.push_back(std::move(storage)); }
  vk::UniqueSemaphore create_sumbit_semaphore() const;

  bool is_started() const { return started_; }
  vk::CommandBuffer command_buffer() const { return command_buffer_; }
  VkDescriptorPool& descriptor_pool() { return descriptor_pool_; }
  vk::Semaphore semaphore() const { return *semaphore_; }
  const vk::TimelineSemaphoreSubmitInfo& submit_info() const { return submit_info_; }
  vk::DescriptorSet allocate_descriptor_set(vk::DescriptorSetLayout layout) {
    return descriptor_pool_.allocate_descriptor_set(layout);
  }

 private:
  bool started_ = false;
  bool use_timeline_;
  bool retry_timeouts_;
  vk::Device device_;
  vk::CommandBuffer command_buffer_;
  VkDescriptorPool descriptor_pool_;
  vk::UniqueSemaphore semaphore_;
  std::vector<std::shared_ptr<Storage>> storages_;
  vk::TimelineSemaphoreSubmitInfo submit_info_;
  std::uint64_t signal_value_ = 1;
};

}  // namespace quorl::gpu::vulkan
