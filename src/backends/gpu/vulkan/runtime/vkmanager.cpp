#include "backends/gpu/vulkan/runtime/vkmanager.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>

#include "backends/gpu/vulkan/ops/create.h"
#include "backends/gpu/vulkan/runtime/vkfork.h"
#include "backends/gpu/vulkan/runtime/vklock.h"
#include "backends/gpu/vulkan/shaders/stamp.h"
#include "backends/gpu/vulkan/tensorimpl.h"
#include "backends/gpu/vulkan/vulkan_helpers.h"
#include "process_end.h"
#include "quorl/exception.h"
#include "quorl/tensor.h"

namespace quorl::gpu::vulkan {
namespace detail {
namespace {

std::uint64_t combine(std::uint64_t seed, std::uint64_t value) {
  return seed ^ (value + 2654435769u + (seed << 6) + (seed >> 2));
}

}  // namespace

VkShaderCacheItem::VkShaderCacheItem(long device, const std::vector<u32>* spirv,
                                     std::shared_ptr<const VkShaderConstants> spec,
                                     std::weak_ptr<VkShader> shader)
    : device(device), spirv(spirv), spec(std::move(spec)), shader(std::move(shader)) {}

VkShaderCacheItem::VkShaderCacheItem(const VkShaderCacheItem& other)
    : device(other.device),
      spirv(other.spirv),
      spec(other.spec ? std::make_shared<const VkShaderConstants>(*other.spec) : nullptr),
      shader(other.shader) {}

VkShaderCacheItem& VkShaderCacheItem::operator=(const VkShaderCacheItem& other) {
  if (this != &other) *this = VkShaderCacheItem(other);
  return *this;
}

bool VkShaderCacheItem::operator==(const VkShaderCacheItem& other) const {
  return device == other.device && spirv == other.spirv && spec->desc() == other.spec->desc() &&
         spec->data() == other.spec->data();
}

std::size_t VkShaderCacheHash::operator()(const VkShaderCacheItem& item) const {
  std::uint64_t hash = combine(0, static_cast<std::uint64_t>(item.device));
  hash = combine(hash, reinterpret_cast<std::uintptr_t>(item.spirv));
  std::uint64_t fnv = 2166136261u;
  for (std::uint8_t byte : item.spec->data()) fnv = (fnv ^ byte) * 16777619u;
  return combine(hash, fnv);
}

VkShaderCacheItem make_shader_search_item(long device, const std::vector<u32>* spirv,
                                          const VkShaderConstants& spec) {
  return VkShaderCacheItem(device, spirv,
                           std::shared_ptr<const VkShaderConstants>(&spec, [](const auto*) {}));
}

}  // namespace detail

namespace {

constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

u32 instance_api_version() {
  auto enumerate = reinterpret_cast<PFN_vkEnumerateInstanceVersion>(
      vkGetInstanceProcAddr(nullptr, "vkEnumerateInstanceVersion"));
  if (enumerate == nullptr) return VK_API_VERSION_1_1;
  u32 version = VK_API_VERSION_1_1;
  enumerate(&version);
  return std::clamp<u32>(version, VK_API_VERSION_1_1, VK_API_VERSION_1_3);
}

#ifdef QUORL_VULKAN_SOFTWARE_DEVICE
constexpr bool kAcceptSoftwareDevice = true;
#else
constexpr bool kAcceptSoftwareDevice = false;
#endif

// The manager of `instance`, once made.
std::atomic<VkManager*> process_manager{nullptr};

// The end of the process releases the devices once the call in progress, if any, has ended.
bool release_at_process_end() {
  VkManager::release_process_devices();
  return !devices_abandoned();
}

// Ends the GPU's set-up however `finish_setup` ends.
struct SetupEnd {
  SetupEnd() = default;
  SetupEnd(const SetupEnd&) = delete;
  SetupEnd& operator=(const SetupEnd&) = delete;
  ~SetupEnd() { end_gpu_setup(); }
};

// Begins the set-up, which `finish_setup` ends.
VkManager& make_process_manager(bool validation, VkWithheldFeatures withheld) {
  if (!begin_gpu_setup()) throw_released_at_exit(__FILE__, __LINE__);
  try {
    auto manager = std::make_unique<VkManager>(validation, withheld);
    process_manager.store(manager.get());
    // Never destroyed: during static destruction the driver's own statics may be gone already.
    return *manager.release();
  } catch (...) {
    end_gpu_setup();
    throw;
  }
}

// The software driver's compiler registers exit handlers of its own at its first compile, on the driver's
// thread; registered after the GPU's release at the process's end, they would run first and tear the
// compiler down under a call still in progress. So the set-up runs one small shader that the driver's cache
// cannot hold, which the driver compiles, and only then registers the handlers that must run before the
// driver's: a forked child's end, and the GPU's release.
void finish_setup(VkManager& manager) {
  const SetupEnd ends_setup;
  if (manager.is_available()) {
    const VkLock lock;
    const Tensor stamp = make_empty_tensor(TensorProperties(Shape{1}, device_t::GPU, dtype_t::Int32));
    const VkShaderConstants spec(1, std::random_device{}());
    launch(0, {"STAMP_SPV", STAMP_SPV, dtype_t::Int32, VkShaderConstants(1), spec, {1, 1, 1}, {1, 1, 1}},
           {shader_write(impl_of(stamp).storage())});
    manager.sync_all();
  }
  end_forked_children_before_driver();
  release_gpu_at_process_end(release_at_process_end);
}

// Made on each thread's first GPU call. A thread's thread-local objects are destroyed when it ends, before
// the exit handlers if it ends the process, so the driver is still whole then. A thread other than the main
// one finishes the work it recorded, which a program that returns from main without a sync would leave to
// the driver's teardown; the main thread's end is the process's, whose handler releases the devices.
struct ThreadExitGuard {
  ThreadExitGuard() = default;
  ThreadExitGuard(const ThreadExitGuard&) = delete;
  ThreadExitGuard& operator=(const ThreadExitGuard&) = delete;
  ~ThreadExitGuard() {
    VkManager* manager = process_manager.load();
    if (gettid() == getpid() || manager == nullptr || forked_after_setup() || !devices_live()) return;
    try {
      manager->sync_all();
    } catch (...) {
      // The devices went away meanwhile, or failed: nothing is left to finish.
    }
  }
};

const ThreadExitGuard& thread_exit_guard() {
  static thread_local const ThreadExitGuard guard;
  return guard;
}

}  // namespace

VkManager& VkManager::instance(bool validation, VkWithheldFeatures withheld) {
  check_not_forked();
  static VkManager& manager = make_process_manager(validation, withheld);
  // Set only once the manager is made: the set-up's own calls come back here.
  static std::atomic<bool> set_up{false};
  if (!set_up.load(std::memory_order_acquire) && !set_up.exchange(true)) finish_setup(manager);
  thread_exit_guard();
  return manager;
}

void VkManager::release_process_devices() {
  if (forked_after_setup() || !devices_live()) return;
  stop_gpu_calls();
  if (!lock_for_release()) {
    mark_abandoned();
    return;
  }
  if (devices_live()) {
    // Marked after: the work that the devices finish gives its buffers back while they are still there.
    if (VkManager* manager = process_manager.load()) manager->release_devices();
    mark_released();
  }
  unlock_after_release();
}

void VkManager::abandon_process_devices() {
  if (!forked_after_setup()) mark_abandoned();
}

void VkManager::release_devices() {
  // Each device finishes its work as it goes. A device that something still holds is kept, and the instance
  // with it, rather than destroyed under it.
  std::vector<std::weak_ptr<VkDevice>> released(devices_.begin(), devices_.end());
  devices_.clear();
  shader_cache_.clear();
  const bool all_gone =
      std::all_of(released.begin(), released.end(), [](const auto& d) { return d.expired(); });
  if (all_gone) instance_.reset();
}

void VkManager::sync_all() {
  const VkLock lock;
  for (const std::shared_ptr<VkDevice>& device : devices_) device->sync();
}

VkManager::VkManager(bool validation, VkWithheldFeatures withheld) {
  const u32 version = instance_api_version();
  const vk::ApplicationInfo application("QuorlVulkanCompute", 1, nullptr, 0, version);
  std::vector<const char*> layers;
  if (validation) {
    const auto available = vk::enumerateInstanceLayerProperties();
    if (std::any_of(available.begin(), available.end(), [](const vk::LayerProperties& p) {
          return std::strcmp(p.layerName, kValidationLayer) == 0;
        })) {
      layers.push_back(kValidationLayer);
    }
  }
  validation_enabled_ = !layers.empty();
  try {
    instance_ = vk::createInstanceUnique(vk::InstanceCreateInfo({}, &application, layers));
  } catch (const vk::IncompatibleDriverError&) {
    // No Vulkan driver at all: a manager without devices.
    return;
  }
  const std::vector<vk::PhysicalDevice> physical = instance_->enumeratePhysicalDevices();
  auto add_devices = [&](bool software) {
    for (const vk::PhysicalDevice& device : physical) {
      if ((device.getProperties().deviceType == vk::PhysicalDeviceType::eCpu) != software) continue;
      try {
        devices_.push_back(std::make_shared<VkDevice>(device, version, withheld));
      } catch (const std::exception&) {
        // A device that cannot be set up is simply absent.
      }
    }
  };
  add_devices(false);
  // A software device serves only where the build accepts one and there is no other.
  if (kAcceptSoftwareDevice && devices_.empty()) add_devices(true);
  std::stable_partition(devices_.begin(), devices_.end(), [](const auto& d) { return d->has_float64(); });
}

VkManager::~VkManager() {
  devices_.clear();
  instance_.reset();
}

namespace {

std::string bad_device_index(auto index, std::size_t count) {
  return args_to_string("Device index out of range: ", index, " with ", count,
                        count == 1 ? " device" : " devices");
}

}  // namespace

std::string VkManager::get_device_name(long index) const {
  const VkLock lock;
  return device(index)->get_info();
}

const std::shared_ptr<VkDevice>& VkManager::device(long index) const {
  if (!devices_live()) throw_released_at_exit(__FILE__, __LINE__);
  if (index < 0 || static_cast<std::size_t>(index) >= devices_.size()) {
    throw std::out_of_range(bad_device_index(index, devices_.size()));
  }
  return devices_[static_cast<std::size_t>(index)];
}

void VkManager::copy(long index, const TensorImpl& src, TensorImpl& dst) const {
  const VkLock lock;
  const std::shared_ptr<VkDevice> held = device(index);
  held->copy_device2device(src, dst);
}

std::shared_ptr<TensorImpl> VkManager::make_empty_tensor(const TensorProperties& props) const {
  const VkLock lock;
  const std::shared_ptr<VkDevice> held = device(props.device_id());
  return held->make_empty_tensor(props);
}

std::shared_ptr<TensorImpl> VkManager::make_tensor_from_blob(const void* data,
                                                             const TensorProperties& props) const {
  const VkLock lock;
  const std::shared_ptr<VkDevice> held = device(props.device_id());
  return held->make_tensor_from_blob(data, props);
}

std::shared_ptr<TensorImpl> VkManager::clone_tensor(const TensorImpl& src) const {
  const VkLock lock;
  const std::shared_ptr<VkDevice> held = device(src.properties().device_id());
  return held->clone_tensor(src);
}

std::weak_ptr<VkShader> VkManager::make_shader(const char* /*label*/, long device_index, const char* name,
                                               dtype_t dtype, ShaderAccessor spirv, std::size_t n_buffers,
                                               const VkShaderConstantsDesc& push,
                                               const VkShaderConstants& spec) {
  const VkLock lock;
  const std::shared_ptr<VkDevice>& device = this->device(device_index);
  const std::vector<u32>& table = spirv(dtype, *device);
  detail::VkShaderCacheItem key = detail::make_shader_search_item(device_index, &table, spec);
  if (auto it = shader_cache_.find(key); it != shader_cache_.end()) return it->shader;
  key.shader = device->make_shader(name, table, n_buffers, push, spec);
  note_pipeline_built();
  shader_cache_.insert(key);
  return key.shader;
}

namespace {

std::shared_ptr<VkShader> lock_shader(const std::weak_ptr<VkShader>& shader) {
  std::shared_ptr<VkShader> locked = shader.lock();
  QUORL_CHECK(locked, "VkShader is already destroyed!");
  return locked;
}

}  // namespace

void VkManager::launch(long device, const std::weak_ptr<VkShader>& shader,
                       const std::vector<VkBufferTransition>& transitions, const VkShaderConstants& push,
                       u32 gx, u32 gy, u32 gz) const {
  const VkLock lock;
  const auto locked = lock_shader(shader);
  this->device(device)->launch(*locked, transitions, push, gx, gy, gz);
}

void VkManager::bind_shader(long device, const std::weak_ptr<VkShader>& shader) const {
  const VkLock lock;
  const auto locked = lock_shader(shader);
  this->device(device)->bind_shader(*locked);
}

void VkManager::record_launch(long device, const std::weak_ptr<VkShader>& shader,
                              const VkShaderConstants& push, u32 gx, u32 gy, u32 gz) const {
  const VkLock lock;
  const auto locked = lock_shader(shader);
  this->device(device)->record_launch(*locked, push, gx, gy, gz);
}

void VkManager::record_buffers(long device, const std::weak_ptr<VkShader>& shader,
                               const std::vector<VkBufferTransition>& transitions) {
  const VkLock lock;
  const auto locked = lock_shader(shader);
  this->device(device)->record_buffers(*locked, transitions);
}

}  // namespace quorl::gpu::vulkan
