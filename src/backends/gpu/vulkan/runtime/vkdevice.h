#pragma once

#include <array>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backends/gpu/vulkan/runtime/vkbuffer.h"
#include "backends/gpu/vulkan/runtime/vkcmdpool.h"
#include "backends/gpu/vulkan/runtime/vksegalloc.h"
#include "backends/gpu/vulkan/runtime/vkshader.h"
#include "backends/gpu/vulkan/runtime/vkstaging.h"
#include "backends/gpu/vulkan/runtime/vksubmit.h"
#include "backends/gpu/vulkan/runtime/vktransition.h"
#include "quorl/dtype.h"
#include "quorl/gpu.h"
#include "quorl/tensor_props.h"

namespace quorl::gpu::vulkan {

class TensorImpl;

/// Features that a device leaves unused although it offers them, so that the paths without them also run
/// where the device has them all.
struct VkWithheldFeatures {
  bool timeline_semaphore = false;
  bool float64 = false;
};

/// One GPU: a logical device with one compute queue, its memory, staging buffers, pipelines and command
/// batches. Made by the manager and held through `shared_ptr`; used under the GPU lock (`VkLock`).
class VkDevice : public std::enable_shared_from_this<VkDevice> {
 public:
  static constexpr std::size_t kBatchSize = 16;
  static constexpr std::size_t kMaxInflight = 128;
  static constexpr std::size_t kReadFences = 16;
  static constexpr std::size_t kTensorGranule = 4096;

  /// `instance_version`: the API version of the instance, which bounds the device's.
  VkDevice(vk::PhysicalDevice physical_device, u32 instance_version, VkWithheldFeatures withheld = {});
  ~VkDevice();
  VkDevice(const VkDevice&) = delete;
  VkDevice& operator=(const VkDevice&) = delete;

  /// Capabilities.
  std::string get_info() const { return info_; }
  bool is_software() const { return software_; }
  bool has_float16() const { return float16_int8_.shaderFloat16; }
  bool has_float64() const { return features_.shaderFloat64; }
  bool has_int64() const { return false; }
  bool has_int8() const { return float16_int8_.shaderInt8; }
  bool has_timeline_semaphore() const { return timeline_enabled_; }
  /// Whether subgroup operations take 8-bit (and other non-32-bit) element types.
  bool has_subgroup_extended_types() const { return subgroup_extended_types_.shaderSubgroupExtendedTypes; }
  std::size_t get_subgroup_size() const { return subgroup_properties_.subgroupSize; }
  std::vector<std::size_t> get_max_group_count() const;
  std::vector<std::size_t> get_max_group_size() const;
  const vk::PhysicalDeviceLimits& limits() const { return limits_; }
  /// Throws unless the device computes with `dtype`.
  void check_type_supported(dtype_t dtype) const;
  /// As `check_type_supported`, for shaders that run subgroup operations on `dtype`.
  void check_subgroup_type_supported(dtype_t dtype) const;
  vk::Device handle() const { return *device_; }
  u32 queue_family() const { return queue_family_; }

  /// Memory.
  std::optional<u32> find_memory_type(u32 type_bits, vk::MemoryPropertyFlags wanted) const;
  /// A buffer with memory of its own; both null when no memory type has `properties`.
  std::pair<vk::UniqueBuffer, vk::UniqueDeviceMemory> create_buffer(std::size_t size,
                                                                    vk::BufferUsageFlags usage,
                                                                    vk::MemoryPropertyFlags properties) const;
  std::shared_ptr<VkBuffer> allocate(std::size_t size);
  /// The storage of a new tensor of `bytes`, rounded up to 4096.
  std::shared_ptr<VkBufferStorage> alloc_device_storage(std::size_t bytes);
  VkSegAllocStats device_memory_stats() const;
  void release_empty_segments();
  std::pair<u32, std::size_t> device_memory_params() const;

  /// Tensors. A new tensor is row-major from offset 0 whatever the strides and offset of `props`; an empty
  /// shape or an element type the device does not compute with throws.
  std::shared_ptr<TensorImpl> make_empty_tensor(const TensorProperties& props);
  /// A new tensor holding `props`' element count from `data`, uploaded without waiting.
  std::shared_ptr<TensorImpl> make_tensor_from_blob(const void* data, const TensorProperties& props);
  /// A dense copy of `src`.
  std::shared_ptr<TensorImpl> clone_tensor(const TensorImpl& src);
  /// Copies `src`'s elements in row-major order into `dst`, of the same element type and count: one buffer
  /// copy where both lie contiguously in their buffers.
  void copy_device2device(const TensorImpl& src, TensorImpl& dst);

  /// Staging and host transfers.
  std::shared_ptr<VkStagingStorage> acquire_staging(std::size_t size);
  const VkStagingPool& staging_pool() const { return *staging_; }
  void copy_staging2device(vk::Buffer staging, const VkBufferBase& dst, std::size_t dst_offset,
                           std::shared_ptr<Storage> dst_storage, std::size_t size,
                           std::shared_ptr<Storage> staging_storage);
  void copy_device2staging(const VkBufferBase& src, std::size_t src_offset,
                           std::shared_ptr<Storage> src_storage, vk::Buffer staging, std::size_t size);
  /// Frame direct host access to a mapped buffer: the barriers before it wait until the device is done with
  /// the buffer; those after it make it ready for shaders again, under the batching rule.
  void barrier_before_host_write(const VkBufferBase& buffer, std::shared_ptr<Storage> storage);
  void barrier_after_host_write(const VkBufferBase& buffer, std::shared_ptr<Storage> storage);
  void barrier_before_host_read(const VkBufferBase& buffer, std::shared_ptr<Storage> storage);
  void barrier_after_host_read(const VkBufferBase& buffer, std::shared_ptr<Storage> storage);
  /// Copies `size` bytes between two storages of this device. Identical ranges copy nothing; other overlaps
  /// go through a temporary.
  void copy_buffer(const std::shared_ptr<Storage>& src, std::size_t src_offset,
                   const std::shared_ptr<Storage>& dst, std::size_t dst_offset, std::size_t size);

  /// Recording and submission.
  void start_record();
  void end_record(bool sync);
  void end_record_sync_with_fence(vk::Fence fence);
  /// Submits everything recorded, waits for the queue and recycles every finished batch.
  void sync();
  vk::Fence next_read_fence();
  std::size_t launch_count() const { return launch_count_; }
  std::size_t inflight_count() const { return inflight_.size(); }
  std::size_t submit_count() const { return submits_made_; }

  /// Pipelines and launches.
  std::weak_ptr<VkShader> make_shader(const char* name, const std::vector<u32>& spirv, std::size_t n_buffers,
                                      const VkShaderConstantsDesc& push, const VkShaderConstants& spec);
  /// Throws before anything is recorded when a binding exceeds the device's storage-buffer range.
  void check_bindings(const VkShader& shader, const std::vector<VkBufferTransition>& transitions) const;
  void launch(VkShader& shader, const std::vector<VkBufferTransition>& transitions,
              const VkShaderConstants& push, u32 gx, u32 gy, u32 gz);
  void bind_shader(VkShader& shader);
  void record_buffers(VkShader& shader, const std::vector<VkBufferTransition>& transitions);
  void record_launch(VkShader& shader, const VkShaderConstants& push, u32 gx, u32 gy, u32 gz);
  void record_buffer_memory_barriers(const std::vector<VkBufferTransition>& transitions);

 private:
  std::optional<u32> find_compute_queue_index(bool dedicated) const;
  void enable_device_features(vk::DeviceCreateInfo& request, u32 api_version, VkWithheldFeatures withheld);
  void host_barrier(const VkBufferBase& buffer, std::shared_ptr<Storage> storage, u32 access, u32 stage,
                    bool wait);
  void submit_sync(vk::Fence fence);
  /// Waits until the queue has run everything given to it; a failure has nowhere to go.
  void wait_until_idle() noexcept;
  void discard_current();
  void recycle_completed();
  VkSubmit& current();

  vk::PhysicalDevice physical_device_;
  bool software_ = false;
  std::string info_;
  u32 queue_family_ = 0;
  vk::PhysicalDeviceLimits limits_;
  vk::PhysicalDeviceFeatures features_;
  vk::PhysicalDevice8BitStorageFeatures storage_8bit_;
  vk::PhysicalDeviceShaderFloat16Int8Features float16_int8_;
  vk::PhysicalDeviceSubgroupSizeControlFeatures subgroup_size_control_;
  vk::PhysicalDeviceTimelineSemaphoreFeatures timeline_;
  vk::PhysicalDeviceShaderSubgroupExtendedTypesFeatures subgroup_extended_types_;
  vk::PhysicalDeviceSubgroupProperties subgroup_properties_;
  vk::PhysicalDeviceSubgroupSizeControlProperties subgroup_size_properties_;
  bool timeline_enabled_ = false;
  bool subgroup_size_control_enabled_ = false;
  std::vector<const char*> extensions_;

  // Declared first among the owners, so destroyed after them.
  vk::UniqueDevice device_;
  vk::Queue queue_;
  std::unique_ptr<VkCommandPool> command_pool_;
  std::shared_ptr<VkSegAlloc> allocator_;
  std::shared_ptr<VkStagingPool> staging_;
  vk::UniqueFence submit_fence_;
  std::vector<vk::UniqueFence> read_fences_;
  std::size_t read_fence_index_ = 0;
  std::vector<std::shared_ptr<VkShader>> shaders_;
  std::size_t launch_count_ = 0;
  std::size_t submits_made_ = 0;
  std::unique_ptr<VkSubmit> current_;
  std::list<std::unique_ptr<VkSubmit>> free_;
  std::list<std::unique_ptr<VkSubmit>> inflight_;
};

}  // namespace quorl::gpu::vulkan
