#include "backends/gpu/vulkan/runtime/vkmanager.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "backends/gpu/vulkan/runtime/vkfork.h"
#include "backends/gpu/vulkan/tensorimpl.h"
#include "quorl/exception.h"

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

VkManager& make_process_manager(bool validation, VkWithheldFeatures withheld) {
  auto manager = std::make_unique<VkManager>(validation, withheld);
  watch_forks();
  process_manager.store(manager.get());
  // Never destroyed: during static destruction the driver's own statics may be gone already.
  return *manager.release();
}

// The main thread's thread-local objects are destroyed when it calls exit, before any exit handler runs, so
// the driver is still whole then. Other threads end without touching the devices.
struct ReleaseAtMainThreadExit {
  ReleaseAtMainThreadExit() = default;
  ReleaseAtMainThreadExit(const ReleaseAtMainThreadExit&) = delete;
  ReleaseAtMainThreadExit& operator=(const ReleaseAtMainThreadExit&) = delete;
  ~ReleaseAtMainThreadExit() {
    if (gettid() == getpid()) VkManager::release_process_devices();
  }
};

}  // namespace

VkManager& VkManager::instance(bool validation, VkWithheldFeatures withheld) {
  check_not_forked();
  static VkManager& manager = make_process_manager(validation, withheld);
  static thread_local const ReleaseAtMainThreadExit release_at_exit;
  return manager;
}

void VkManager::release_process_devices() {
  VkManager* manager = process_manager.load();
  if (manager != nullptr && !forked_after_setup()) manager->release_devices();
}

void VkManager::abandon_process_devices() {
  if (VkManager* manager = process_manager.load()) manager->abandoned_ = true;
}

void VkManager::release_devices() {
  if (released_ || abandoned_) return;
  released_ = true;
  // Each device finishes its work as it goes.
  devices_.clear();
  shader_cache_.clear();
  instance_.reset();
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

std::string VkManager::get_device_name(long index) const { return device(index)->get_info(); }

const std::shared_ptr<VkDevice>& VkManager::device(long index) const {
  QUORL_CHECK(!released_, "The GPU devices were released at exit");
  if (index < 0 || static_cast<std::size_t>(index) >= devices_.size()) {
    throw std::out_of_range(bad_device_index(index, devices_.size()));
  }
  return devices_[static_cast<std::size_t>(index)];
}

void VkManager::copy(long index, const TensorImpl& src, TensorImpl& dst) const {
  const std::shared_ptr<VkDevice> held = device(index);
  held->copy_device2device(src, dst);
}

std::shared_ptr<TensorImpl> VkManager::make_empty_tensor(const TensorProperties& props) const {
  const std::shared_ptr<VkDevice> held = device(props.device_id());
  return held->make_empty_tensor(props);
}

std::shared_ptr<TensorImpl> VkManager::make_tensor_from_blob(const void* data,
                                                             const TensorProperties& props) const {
  const std::shared_ptr<VkDevice> held = device(props.device_id());
  return held->make_tensor_from_blob(data, props);
}

std::shared_ptr<TensorImpl> VkManager::clone_tensor(const TensorImpl& src) const {
  const std::shared_ptr<VkDevice> held = device(src.properties().device_id());
  return held->clone_tensor(src);
}

std::weak_ptr<VkShader> VkManager::make_shader(const char* /*label*/, long device_index, const char* name,
                                               dtype_t dtype, ShaderAccessor spirv, std::size_t n_buffers,
                                               const VkShaderConstantsDesc& push,
                                               const VkShaderConstants& spec) {
  const std::shared_ptr<VkDevice>& device = this->device(device_index);
  const std::vector<u32>& table = spirv(dtype, *device);
  detail::VkShaderCacheItem key = detail::make_shader_search_item(device_index, &table, spec);
  if (auto it = shader_cache_.find(key); it != shader_cache_.end()) return it->shader;
  key.shader = device->make_shader(name, table, n_buffers, push, spec);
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
  const auto locked = lock_shader(shader);
  this->device(device)->launch(*locked, transitions, push, gx, gy, gz);
}

void VkManager::bind_shader(long device, const std::weak_ptr<VkShader>& shader) const {
  const auto locked = lock_shader(shader);
  this->device(device)->bind_shader(*locked);
}

void VkManager::record_launch(long device, const std::weak_ptr<VkShader>& shader,
                              const VkShaderConstants& push, u32 gx, u32 gy, u32 gz) const {
  const auto locked = lock_shader(shader);
  this->device(device)->record_launch(*locked, push, gx, gy, gz);
}

void VkManager::record_buffers(long device, const std::weak_ptr<VkShader>& shader,
                               const std::vector<VkBufferTransition>& transitions) {
  const auto locked = lock_shader(shader);
  this->device(device)->record_buffers(*locked, transitions);
}

}  // namespace quorl::gpu::vulkan
