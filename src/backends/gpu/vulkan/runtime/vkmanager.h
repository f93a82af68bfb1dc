#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "backends/gpu/vulkan/runtime/shader_library.h"
#include "backends/gpu/vulkan/runtime/vkdevice.h"
#include "backends/gpu/vulkan/runtime/vklock.h"
#include "process_end.h"

namespace quorl::gpu::vulkan {
namespace detail {

/// One pipeline of the cache, and the key to find it: device, module table and specialization block.
struct VkShaderCacheItem {
  long device = 0;
  const std::vector<u32>* spirv = nullptr;
  std::shared_ptr<const VkShaderConstants> spec;
  std::weak_ptr<VkShader> shader;

  VkShaderCacheItem() = default;
  VkShaderCacheItem(long device, const std::vector<u32>* spirv, std::shared_ptr<const VkShaderConstants> spec,
                    std::weak_ptr<VkShader> shader = {});
  /// A copy owns a copy of the constants.
  VkShaderCacheItem(const VkShaderCacheItem& other);
  VkShaderCacheItem& operator=(const VkShaderCacheItem& other);
  bool operator==(const VkShaderCacheItem& other) const;
};

struct VkShaderCacheHash {
  std::size_t operator()(const VkShaderCacheItem& item) const;
};

/// A key that borrows `spec` without copying it.
VkShaderCacheItem make_shader_search_item(long device, const std::vector<u32>* spirv,
                                          const VkShaderConstants& spec);

}  // namespace detail

/// The process-wide Vulkan context: the instance, one `VkDevice` per usable GPU, and the pipeline cache.
/// Its calls take the GPU lock (`VkLock`); what they hand out by reference is for use under that lock.
class VkManager {
 public:
  /// The manager, made on the first call with `validation` asking for the validation layer and its devices
  /// leaving `withheld` unused; later calls ignore both. It is never destroyed: its devices finish their work
  /// and are released when the process ends (or by `release_process_devices`); any other thread that used it
  /// finishes its work when it ends. Throws in a process forked after it was made.
  static VkManager& instance(bool validation = false, VkWithheldFeatures withheld = {});
  /// Stops GPU calls, so that every one that another thread begins from now on throws, waits for the GPU
  /// call in progress on another thread within the budget of the library's waits, then finishes the work of
  /// the process's devices and releases them; GPU calls then throw on every thread. If the call goes on past
  /// the budget, abandons the devices instead. Does nothing after a release or an abandon, or in a process
  /// forked after the GPU was set up.
  static void release_process_devices();
  /// Leaves the process's devices as they are to the end of the process: no thread enters the driver again,
  /// and the exit ends before the exit handlers registered until now.
  static void abandon_process_devices();

  explicit VkManager(bool validation, VkWithheldFeatures withheld = {});
  ~VkManager();
  VkManager(const VkManager&) = delete;
  VkManager& operator=(const VkManager&) = delete;

  bool is_available() const { return !devices_.empty(); }
  std::size_t device_count() const { return devices_.size(); }
  /// Finishes each device's work, then releases the devices and the instance; under the lock, once.
  void release_devices();
  /// Submits each device's recorded work and waits for it.
  void sync_all();
  /// The device's two-line description; a bad index throws `std::out_of_range`, as every call by index does.
  std::string get_device_name(long index) const;
  bool validation_enabled() const { return validation_enabled_; }

  /// The device of an index; `std::out_of_range` naming the index and the device count for a bad one. The
  /// reference is for use under the lock, which a release waits for.
  const std::shared_ptr<VkDevice>& device(long index) const;
  VkSegAllocStats device_memory_stats(long index) const {
    const VkLock lock;
    return device(index)->device_memory_stats();
  }
  void release_empty_segments(long index) {
    const VkLock lock;
    device(index)->release_empty_segments();
  }
  /// The device's features and limits, fixed when it was made, read under the lock all the same: a release on
  /// another thread empties the list of devices that `device` reads.
  std::size_t get_subgroup_size(long index) const { return on_device<&VkDevice::get_subgroup_size>(index); }
  std::vector<std::size_t> get_max_group_count(long index) const {
    return on_device<&VkDevice::get_max_group_count>(index);
  }
  std::vector<std::size_t> get_max_group_size(long index) const {
    return on_device<&VkDevice::get_max_group_size>(index);
  }
  bool has_float64(long index) const { return on_device<&VkDevice::has_float64>(index); }
  bool has_int64(long index) const { return on_device<&VkDevice::has_int64>(index); }
  bool has_int8(long index) const { return on_device<&VkDevice::has_int8>(index); }
  void check_type_supported(long index, dtype_t dtype) const {
    on_device<&VkDevice::check_type_supported>(index, dtype);
  }
  void check_subgroup_type_supported(long index, dtype_t dtype) const {
    on_device<&VkDevice::check_subgroup_type_supported>(index, dtype);
  }
  /// Copies `src`'s elements into `dst` on device `index`; see `VkDevice::copy_device2device`.
  void copy(long index, const TensorImpl& src, TensorImpl& dst) const;
  void start_record(long index) {
    const VkLock lock;
    device(index)->start_record();
  }
  void end_record(long index) {
    const VkLock lock;
    device(index)->end_record(false);
  }
  void sync(long index) {
    const VkLock lock;
    device(index)->sync();
  }

  /// Tensor creation on the device that `props` (or `src`) names.
  std::shared_ptr<TensorImpl> make_empty_tensor(const TensorProperties& props) const;
  std::shared_ptr<TensorImpl> make_tensor_from_blob(const void* data, const TensorProperties& props) const;
  std::shared_ptr<TensorImpl> clone_tensor(const TensorImpl& src) const;

  /// The cached pipeline of a shader variant and specialization block, built on the first request. `label`
  /// names the call site; `name`, `n_buffers` and `push` go to a new pipeline and are not part of the key.
  std::weak_ptr<VkShader> make_shader(const char* label, long device, const char* name, dtype_t dtype,
                                      ShaderAccessor spirv, std::size_t n_buffers,
                                      const VkShaderConstantsDesc& push, const VkShaderConstants& spec);
  std::size_t shader_cache_size() const { return shader_cache_.size(); }

  /// Recording by device index; an expired shader throws "VkShader is already destroyed!".
  void launch(long device, const std::weak_ptr<VkShader>& shader,
              const std::vector<VkBufferTransition>& transitions, const VkShaderConstants& push, u32 gx,
              u32 gy, u32 gz) const;
  void bind_shader(long device, const std::weak_ptr<VkShader>& shader) const;
  void record_launch(long device, const std::weak_ptr<VkShader>& shader, const VkShaderConstants& push,
                     u32 gx, u32 gy, u32 gz) const;
  void record_buffers(long device, const std::weak_ptr<VkShader>& shader,
                      const std::vector<VkBufferTransition>& transitions);

 private:
  // Calls `Method` of the device of `index` under the lock.
  template <auto Method, class... Args>
  std::invoke_result_t<decltype(Method), const VkDevice&, Args...> on_device(long index, Args... args) const {
    const VkLock lock;
    return (*device(index).*Method)(args...);
  }

  vk::UniqueInstance instance_;
  std::vector<std::shared_ptr<VkDevice>> devices_;
  std::unordered_set<detail::VkShaderCacheItem, detail::VkShaderCacheHash> shader_cache_;
  bool validation_enabled_ = false;
};

}  // namespace quorl::gpu::vulkan
