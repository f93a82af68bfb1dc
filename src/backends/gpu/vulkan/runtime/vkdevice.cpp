/*
 * Records copies, barriers and shader launches for one Vulkan device into an open batch and
 * submits batches to a single compute queue. Each operation is bracketed by `start_record` and
 * `end_record`, and the latter leaves the batch open until it is full or a caller has to wait. A
 * batch moves from `current_` to `inflight_` and, once completed, to `free_`, from where it is
 * opened again; a synchronous submit goes straight to `free_`. Barriers come from the last use
 * that each buffer remembers, so transitions must be recorded in the order they are made, under
 * the GPU lock.
 */
#include "backends/gpu/vulkan/runtime/vkdevice.h"

#include <algorithm>
#include <cstring>

#include "backends/gpu/vulkan/runtime/vklock.h"
#include "backends/gpu/vulkan/tensorimpl.h"
#include "quorl/exception.h"

namespace quorl::gpu::vulkan {
namespace {

// Size of the buffer that `device_memory_params` creates only to ask for its requirements; no
// memory is bound to it.
constexpr std::size_t kProbeSize = 16 * 1024 * 1024;

// Two reads of the same kind cannot conflict, so they need no barrier. A change from shader read
// to transfer read is not covered: an earlier write has to be made visible to the new kind of
// access too. The match is exact, so a state that also contains a write gets its barrier.
bool is_read_after_same_read(const VkBufferTransition& t) {
  return (t.src_access == kShaderRead && t.dst_access == kShaderRead) ||
         (t.src_access == kTransferRead && t.dst_access == kTransferRead);
}

}  // namespace

VkDevice::VkDevice(vk::PhysicalDevice physical_device, u32 instance_version, VkWithheldFeatures withheld)
    : physical_device_(physical_device) {
  const vk::PhysicalDeviceProperties properties = physical_device_.getProperties();
  software_ = properties.deviceType == vk::PhysicalDeviceType::eCpu;
  // The limits never change; launches read them without asking the driver.
  limits_ = properties.limits;
  const u32 version = properties.apiVersion;
  // The version packs major, minor and patch as 10, 10 and 12 bits: 0x403000 gives 1, 3 and 0.
  info_ = args_to_string("Device Name    : ", properties.deviceName.data(), "\n",
                         "Vulkan Version : ", version >> 22, ".", (version >> 12) & 0x3ff, ".",
                         version & 0xfff, "\n");

  // A compute family without graphics is preferred; any family with compute is the fallback.
  std::optional<u32> family = find_compute_queue_index(true);
  if (!family) family = find_compute_queue_index(false);
  QUORL_CHECK(family, "VkDevice doesn't have compute queue!", info_);
  queue_family_ = *family;

  const float priority = 1.0f;
  const vk::DeviceQueueCreateInfo queue_request({}, queue_family_, 1, &priority);
  vk::DeviceCreateInfo request({}, queue_request);
  // The usable version is the lower of the two: a 1.3 device under a 1.1 instance is treated as
  // 1.1. The call leaves pointers to members in `request`, so those must stay unchanged until the
  // device is created.
  enable_device_features(request, std::min(instance_version, version), withheld);
  device_ = physical_device_.createDeviceUnique(request);
  queue_ = device_->getQueue(queue_family_, 0);
  command_pool_ = std::make_unique<VkCommandPool>(*device_, queue_family_);
  submit_fence_ = device_->createFenceUnique({});
  for (std::size_t i = 0; i < kReadFences; ++i) read_fences_.push_back(device_->createFenceUnique({}));
  // Needs the logical device and `queue_family_`, so the allocator can only be set up after both.
  const auto [memory_type, alignment] = device_memory_params();
  allocator_ = std::make_shared<VkSegAlloc>(*device_, memory_type, alignment, kStorageUsage, queue_family_);
  staging_ = std::make_shared<VkStagingPool>(*this);
}

VkDevice::~VkDevice() {
  // A failure here has nowhere to go; the rest is released all the same, but only once the queue is idle,
  // so that the driver's threads never run work whose buffers, pipelines or batches are gone.
  try {
    // Submits a batch that is still open and waits for it. The wait below is repeated because this
    // may throw before the queue is idle.
    sync();
  } catch (...) {
  }
  wait_until_idle();
  // Batches go before the allocator and the staging pool, so that the buffers they hold can still
  // be given back. The device goes last, since all the other handles were created from it.
  current_.reset();
  inflight_.clear();
  free_.clear();
  shaders_.clear();
  allocator_.reset();
  staging_.reset();
  read_fences_.clear();
  submit_fence_.reset();
  command_pool_.reset();
  device_.reset();
}

std::optional<u32> VkDevice::find_compute_queue_index(bool dedicated) const {
  const auto families = physical_device_.getQueueFamilyProperties();
  for (u32 i = 0; i < families.size(); ++i) {
    const vk::QueueFlags flags = families[i].queueFlags;
    if (!(flags & vk::QueueFlagBits::eCompute)) continue;
    // In the dedicated pass a family that also does graphics is skipped. With families {graphics +
    // compute, compute} that pass gives 1, the general one 0.
    if (dedicated && (flags & vk::QueueFlagBits::eGraphics)) continue;
    return i;
  }
  return std::nullopt;
}

void VkDevice::enable_device_features(vk::DeviceCreateInfo& request, u32 api_version,
                                      VkWithheldFeatures withheld) {
  const auto available = physical_device_.enumerateDeviceExtensionProperties();
  auto offered = [&](const char* name) {
    return std::any_of(available.begin(), available.end(), [&](const vk::ExtensionProperties& e) {
      return std::strcmp(e.extensionName, name) == 0;
    });
  };
  const bool v12 = api_version >= VK_API_VERSION_1_2;
  const bool v13 = api_version >= VK_API_VERSION_1_3;
  // A structure is chained only where the version or an offered extension defines it.
  const bool use_8bit = v12 || offered(VK_KHR_8BIT_STORAGE_EXTENSION_NAME);
  const bool use_float16_int8 = v12 || offered(VK_KHR_SHADER_FLOAT16_INT8_EXTENSION_NAME);
  const bool use_extended_types = v12 || offered(VK_KHR_SHADER_SUBGROUP_EXTENDED_TYPES_EXTENSION_NAME);
  const bool use_size_control = v13 || offered(VK_EXT_SUBGROUP_SIZE_CONTROL_EXTENSION_NAME);
  // The semaphore calls are the core ones of 1.2.
  const bool use_timeline = v12 && !withheld.timeline_semaphore;

  vk::PhysicalDeviceProperties2 properties;
  properties.pNext = &subgroup_properties_;
  // Chained only where size control is known to the device. Both structures are members because
  // `make_shader` reads the sizes later; the links serve this one query and are cut afterwards.
  if (use_size_control) subgroup_properties_.pNext = &subgroup_size_properties_;
  physical_device_.getProperties2(&properties);
  subgroup_properties_.pNext = nullptr;
  subgroup_size_properties_.pNext = nullptr;

  // Starts from all features off, so 64-bit floats are the only core feature that can be enabled,
  // and only if not withheld.
  features_ = vk::PhysicalDeviceFeatures();
  features_.shaderFloat64 = physical_device_.getFeatures().shaderFloat64 && !withheld.float64;
  request.pEnabledFeatures = &features_;

  // Every feature of these structures that the device offers is enabled, in one chain.
  vk::PhysicalDeviceFeatures2 features;
  // `tail` points at the last `pNext` of the chain. Linking size control and then the timeline
  // gives features → size control → timeline, and structures left out leave no gap.
  void** tail = &features.pNext;
  auto link = [&](auto& structure) {
    *tail = &structure;
    tail = &structure.pNext;
  };
  if (use_size_control) link(subgroup_size_control_);
  if (use_timeline) link(timeline_);
  if (use_float16_int8) link(float16_int8_);
  if (use_8bit) link(storage_8bit_);
  if (use_extended_types) link(subgroup_extended_types_);
  // Fills each linked structure with what the device supports. The same structures then serve as
  // the request, which enables exactly that.
  physical_device_.getFeatures2(&features);
  // The chain is passed without its head: Vulkan does not allow a `PhysicalDeviceFeatures2` there
  // together with `pEnabledFeatures`. The head is also a local, while the structures behind it are
  // members that outlive this call.
  request.pNext = features.pNext;

  // A known structure does not mean that the feature is there, so the flag the driver filled in is
  // needed as well.
  timeline_enabled_ = use_timeline && timeline_.timelineSemaphore;
  subgroup_size_control_enabled_ = use_size_control && subgroup_size_control_.subgroupSizeControl;
  auto enable = [&](const char* name, bool wanted) {
    if (wanted && offered(name)) extensions_.push_back(name);
  };
  enable(VK_KHR_TIMELINE_SEMAPHORE_EXTENSION_NAME, timeline_enabled_);
  // Below 1.3 the chained structure is defined by the extension alone, so the extension is named
  // even when the feature turned out to be off. The `!v12` conditions below follow the same rule
  // for what 1.2 made core.
  enable(VK_EXT_SUBGROUP_SIZE_CONTROL_EXTENSION_NAME,
         use_size_control && (subgroup_size_control_enabled_ || !v13));
  enable(VK_KHR_SHADER_FLOAT16_INT8_EXTENSION_NAME,
         use_float16_int8 && (has_float16() || has_int8() || !v12));
  enable(VK_KHR_8BIT_STORAGE_EXTENSION_NAME, use_8bit && !v12);
  enable(VK_KHR_SHADER_SUBGROUP_EXTENDED_TYPES_EXTENSION_NAME, use_extended_types && !v12);
  // Stores a pointer to the elements of `extensions_`, so nothing may be added to it between here
  // and the creation of the device.
  request.setPEnabledExtensionNames(extensions_);
}

std::vector<std::size_t> VkDevice::get_max_group_count() const {
  return {limits_.maxComputeWorkGroupCount[0], limits_.maxComputeWorkGroupCount[1],
          limits_.maxComputeWorkGroupCount[2]};
}

std::vector<std::size_t> VkDevice::get_max_group_size() const {
  return {limits_.maxComputeWorkGroupSize[0], limits_.maxComputeWorkGroupSize[1],
          limits_.maxComputeWorkGroupSize[2]};
}

void VkDevice::check_type_supported(dtype_t dtype) const {
  // Only 64-bit and 8-bit types depend on optional features; other types pass without a test. Bool
  // is treated as an 8-bit type.
  if (dtype == dtype_t::Float64) {
    QUORL_CHECK(has_float64(), "Vulkan device\n", info_, " doesn't support float64 type!");
  } else if (dtype == dtype_t::Int8 || dtype == dtype_t::UInt8 || dtype == dtype_t::Bool) {
    // The 8-bit shaders need the arithmetic, 8-bit buffers and 8-bit push constants.
    QUORL_CHECK(has_int8() && storage_8bit_.storageBuffer8BitAccess && storage_8bit_.storagePushConstant8,
                "Vulkan device\n", info_, " doesn't support int8 type!");
  }
}

void VkDevice::check_subgroup_type_supported(dtype_t dtype) const {
  check_type_supported(dtype);
  if (dtype == dtype_t::Int8 || dtype == dtype_t::UInt8 || dtype == dtype_t::Bool) {
    // Subgroup operations on 8-bit values need a feature beyond those for plain 8-bit arithmetic
    // and storage, hence the second check.
    QUORL_CHECK(has_subgroup_extended_types(), "Vulkan device\n", info_, " doesn't support int8 type!");
  }
}

std::shared_ptr<TensorImpl> VkDevice::make_empty_tensor(const TensorProperties& props) {
  // Shape and type are checked before anything is allocated, so a refused tensor takes no memory.
  QUORL_CHECK(props.shape().rang() > 0 && props.shape().numel() > 0, "Can't create tensor with empty shape ",
              props);
  element_count(props.shape());
  check_type_supported(props.dtype());
  // A new tensor owns its block alone, so it is row-major from the block's start whatever `props` were.
  const TensorProperties dense = props.dense();
  std::shared_ptr<Storage> storage =
      alloc_device_storage(static_cast<std::size_t>(dense.shape().numel()) * element_size(dense.dtype()));
  return std::make_shared<TensorImpl>(dense, std::move(storage));
}

std::shared_ptr<TensorImpl> VkDevice::make_tensor_from_blob(const void* data, const TensorProperties& props) {
  // The new tensor is dense, so any offset or strides in `props` are dropped before the data is
  // copied in.
  std::shared_ptr<TensorImpl> tensor = make_empty_tensor(props);
  tensor->copy_from(data);
  return tensor;
}

std::shared_ptr<TensorImpl> VkDevice::clone_tensor(const TensorImpl& src) {
  check_type_supported(src.properties().dtype());
  // A strided source is gathered by `contiguous`, and its result is cast without a run-time test,
  // so it must be a `TensorImpl`. The other sources take the plain buffer copy.
  if (!src.is_contiguous()) return std::static_pointer_cast<TensorImpl>(src.contiguous());
  std::shared_ptr<TensorImpl> copy = make_empty_tensor(src.properties());
  copy_device2device(src, *copy);
  return copy;
}

void VkDevice::copy_device2device(const TensorImpl& src, TensorImpl& dst) {
  if (!dst.properties().contiguous()) {
    // Writing into a strided view keeps the rank limit of copy_from.
    dst.copy_from(src);
    return;
  }
  // Reached with a contiguous target only, which `assign_from` then fills from the strided source.
  if (!src.properties().contiguous()) {
    dst.assign_from(src);
    return;
  }
  // Flagged layouts lie contiguously from their offsets, so one buffer copy serves.
  const std::size_t size = element_size(src.properties().dtype());
  QUORL_CHECK(size != 0, "src.properties().dtype() is not supported in currect context");
  // A count of 0 is raised to 1. For a 2×3 Float32 source at element offset 4, the copy below
  // reads 24 bytes from byte 16. The length comes from the source alone, so the target must have
  // the same element size and count; `copy_buffer` checks only against the buffers' ends.
  const std::size_t count = static_cast<std::size_t>(std::max<long>(src.properties().shape().numel(), 1));
  copy_buffer(src.storage(), static_cast<std::size_t>(src.properties().offset()) * size, dst.storage(),
              static_cast<std::size_t>(dst.properties().offset()) * size, count * size);
}

std::optional<u32> VkDevice::find_memory_type(u32 type_bits, vk::MemoryPropertyFlags wanted) const {
  const vk::PhysicalDeviceMemoryProperties memory = physical_device_.getMemoryProperties();
  for (u32 i = 0; i < memory.memoryTypeCount; ++i) {
    // Bit i of `type_bits` allows memory type i: 0b0110 rules out type 0. All wanted flags must be
    // present, extra ones do no harm, and the first match wins.
    if ((type_bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
  }
  return std::nullopt;
}

std::pair<vk::UniqueBuffer, vk::UniqueDeviceMemory> VkDevice::create_buffer(
    std::size_t size, vk::BufferUsageFlags usage, vk::MemoryPropertyFlags properties) const {
  park_if_abandoned();
  vk::UniqueBuffer buffer = device_->createBufferUnique(
      vk::BufferCreateInfo({}, size, usage, vk::SharingMode::eExclusive, 1, &queue_family_));
  const vk::MemoryRequirements requirements = device_->getBufferMemoryRequirements(*buffer);
  const std::optional<u32> type = find_memory_type(requirements.memoryTypeBits, properties);
  // An empty pair tells the caller that no memory type fits; the buffer just created is destroyed
  // on return. Failures of the Vulkan calls throw instead.
  if (!type) return {};
  // The driver's size is used, not `size`, as it may be larger for alignment.
  vk::UniqueDeviceMemory memory =
      device_->allocateMemoryUnique(vk::MemoryAllocateInfo(requirements.size, *type));
  device_->bindBufferMemory(*buffer, *memory, 0);
  return {std::move(buffer), std::move(memory)};
}

std::pair<u32, std::size_t> VkDevice::device_memory_params() const {
  vk::UniqueBuffer probe = device_->createBufferUnique(
      vk::BufferCreateInfo({}, kProbeSize, kStorageUsage, vk::SharingMode::eExclusive, 1, &queue_family_));
  const vk::MemoryRequirements requirements = device_->getBufferMemoryRequirements(*probe);
  const std::optional<u32> type =
      find_memory_type(requirements.memoryTypeBits, vk::MemoryPropertyFlagBits::eDeviceLocal);
  QUORL_CHECK(type, "No suitable device-local memory type for segmented buffers", info_);
  return {*type, requirements.alignment};
}

std::shared_ptr<VkBuffer> VkDevice::allocate(std::size_t size) {
  // The cheap attempt comes first; completed batches are looked through only when it finds no
  // block.
  std::optional<VkSegAlloc::Block> block = allocator_->try_allocate(size);
  if (!block) {
    park_if_abandoned();
    // Finished batches may still hold enough memory to spare a new segment.
    recycle_completed();
    block = allocator_->allocate(size);
  }
  // `weak_from_this` needs a device that is held by a `shared_ptr`; without one the buffer would
  // have neither device nor owner.
  return std::make_shared<VkBuffer>(weak_from_this(), allocator_, size, std::move(*block));
}

std::shared_ptr<VkBufferStorage> VkDevice::alloc_device_storage(std::size_t bytes) {
  // The rounded size becomes the buffer's size, so range checks and descriptor ranges include the
  // padding behind the tensor's last element.
  return std::make_shared<VkBufferStorage>(allocate(align_up(bytes, kTensorGranule)));
}

VkSegAllocStats VkDevice::device_memory_stats() const {
  // Without an allocator the alignment is reported as 1, so the field is not zero.
  VkSegAllocStats stats = allocator_ ? allocator_->stats() : VkSegAllocStats{.alignment = 1};
  if (staging_) stats.staging_idle_bytes = staging_->idle_bytes();
  return stats;
}

void VkDevice::release_empty_segments() {
  allocator_->release_empty_segments();
  staging_->release_idle();
}

std::shared_ptr<VkStagingStorage> VkDevice::acquire_staging(std::size_t size) {
  park_if_abandoned();
  return staging_->acquire(size);
}

void VkDevice::copy_staging2device(vk::Buffer staging, const VkBufferBase& dst, std::size_t dst_offset,
                                   std::shared_ptr<Storage> dst_storage, std::size_t size,
                                   std::shared_ptr<Storage> staging_storage) {
  start_record();
  VkSubmit& submit = current();
  // The staging buffer returns to its pool only once the copy has run.
  if (staging_storage) submit.add_storage(std::move(staging_storage));
  // Makes the bytes the host wrote to the staging buffer visible to the copy. The target gets its
  // own barrier, built from its last recorded use.
  const vk::BufferMemoryBarrier host_write(vk::AccessFlagBits::eHostWrite, vk::AccessFlagBits::eTransferRead,
                                           VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, staging, 0,
                                           size);
  submit.command_buffer().pipelineBarrier(vk::PipelineStageFlagBits::eHost,
                                          vk::PipelineStageFlagBits::eTransfer, {}, {}, host_write, {});
  record_buffer_memory_barriers(
      {make_transition(std::move(dst_storage), dst, kTransferWrite, kTransferStage)});
  const vk::DescriptorBufferInfo& info = dst.descriptor_buffer_info();
  // The tensor's buffer is a block inside a larger Vulkan buffer, so both offsets add up: a block
  // at 4096 with `dst_offset` 16 is written from 4112.
  submit.command_buffer().copyBuffer(staging, info.buffer, vk::BufferCopy(0, info.offset + dst_offset, size));
  end_record(false);
}

void VkDevice::copy_device2staging(const VkBufferBase& src, std::size_t src_offset,
                                   std::shared_ptr<Storage> src_storage, vk::Buffer staging,
                                   std::size_t size) {
  start_record();
  VkSubmit& submit = current();
  record_buffer_memory_barriers(
      {make_transition(std::move(src_storage), src, kTransferRead, kTransferStage)});
  const vk::DescriptorBufferInfo& info = src.descriptor_buffer_info();
  submit.command_buffer().copyBuffer(info.buffer, staging, vk::BufferCopy(info.offset + src_offset, 0, size));
  // Makes the copied bytes visible to the host; waiting for the fence alone would not do that.
  const vk::BufferMemoryBarrier host_read(vk::AccessFlagBits::eTransferWrite, vk::AccessFlagBits::eHostRead,
                                          VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, staging, 0, size);
  submit.command_buffer().pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                                          vk::PipelineStageFlagBits::eHost, {}, {}, host_read, {});
  // Submits the whole open batch, including launches recorded before this copy, and waits, so the
  // caller can read the staging memory on return.
  end_record_sync_with_fence(next_read_fence());
}

void VkDevice::host_barrier(const VkBufferBase& buffer, std::shared_ptr<Storage> storage, u32 access,
                            u32 stage, bool wait) {
  start_record();
  // Takes the old access and stage before the two lines below overwrite them; in the other order
  // the barrier would lose what it has to wait for.
  VkBufferTransition transition{
      std::move(storage), &buffer.descriptor_buffer_info(), buffer.access, access, buffer.stage, stage};
  buffer.access = access;
  buffer.stage = stage;
  record_buffer_memory_barriers({transition});
  end_record(wait);
}

void VkDevice::barrier_before_host_write(const VkBufferBase& buffer, std::shared_ptr<Storage> storage) {
  // Waits, because the host may write only once the device has finished with the buffer. The
  // remembered host write is then what `barrier_after_host_write` waits on, so the two calls have
  // to enclose the write in this order.
  host_barrier(buffer, std::move(storage), kHostWrite, kHostStage, true);
}

void VkDevice::barrier_after_host_write(const VkBufferBase& buffer, std::shared_ptr<Storage> storage) {
  host_barrier(buffer, std::move(storage), kShaderRead | kShaderWrite, kComputeStage, false);
}

void VkDevice::barrier_before_host_read(const VkBufferBase& buffer, std::shared_ptr<Storage> storage) {
  host_barrier(buffer, std::move(storage), kHostRead, kHostStage, true);
}

void VkDevice::barrier_after_host_read(const VkBufferBase& buffer, std::shared_ptr<Storage> storage) {
  // The next device use is not known here, so the buffer is opened for shader reads and writes
  // alike. No wait is needed: later launches are ordered by the barrier.
  host_barrier(buffer, std::move(storage), kShaderRead | kShaderWrite, kComputeStage, false);
}

void VkDevice::copy_buffer(const std::shared_ptr<Storage>& src, std::size_t src_offset,
                           const std::shared_ptr<Storage>& dst, std::size_t dst_offset, std::size_t size) {
  const VkBufferBase& from = gpu_buffer_of(*src);
  const VkBufferBase& to = gpu_buffer_of(*dst);
  QUORL_CHECK(from.owner() == this && to.owner() == this,
              "VkDevice::copy_buffer of a buffer of another device");
  // The ranges are checked before the early return, so a copy of 0 bytes from beyond the end still
  // throws. Vulkan itself does not accept a region of size 0.
  check_transfer_range(src_offset, size, from.size(), "VkDevice::copy_buffer source range out of bounds");
  check_transfer_range(dst_offset, size, to.size(), "VkDevice::copy_buffer destination range out of bounds");
  if (size == 0) return;
  if (&from == &to) {
    if (src_offset == dst_offset) return;
    const std::size_t low = std::min(src_offset, dst_offset);
    const std::size_t high = std::max(src_offset, dst_offset);
    // Ranges in one buffer overlap when their starts are closer than `size`: offsets 0 and 64 with
    // 100 bytes do, offsets 0 and 100 do not. The temporary is a different buffer, so the two
    // nested calls do not come back here.
    if (high - low < size) {
      // One copy command over overlapping ranges is undefined.
      const std::shared_ptr<Storage> temporary = alloc_device_storage(size);
      copy_buffer(src, src_offset, temporary, 0, size);
      copy_buffer(temporary, 0, dst, dst_offset, size);
      return;
    }
  }
  start_record();
  std::vector<VkBufferTransition> transitions;
  // Within one buffer the second transition starts from the state the first one set;
  // `record_buffer_memory_barriers` merges the two into one barrier.
  transitions.push_back(make_transition(src, kTransferRead, kTransferStage));
  transitions.push_back(make_transition(dst, kTransferWrite, kTransferStage));
  record_buffer_memory_barriers(transitions);
  const vk::DescriptorBufferInfo& a = from.descriptor_buffer_info();
  const vk::DescriptorBufferInfo& b = to.descriptor_buffer_info();
  current().command_buffer().copyBuffer(a.buffer, b.buffer,
                                        vk::BufferCopy(a.offset + src_offset, b.offset + dst_offset, size));
  end_record(false);
}

VkSubmit& VkDevice::current() {
  QUORL_CHECK(lock_held(), "GPU work recorded outside the GPU lock");
  QUORL_CHECK(current_ && current_->is_started(), "VkDevice records without an open submit");
  return *current_;
}

void VkDevice::start_record() {
  QUORL_CHECK(lock_held(), "GPU work recorded outside the GPU lock");
  // An open batch is joined, so many operations share one submit and a nested bracket needs no
  // special care.
  if (current_) return;
  if (!free_.empty()) {
    current_ = std::move(free_.front());
    free_.pop_front();
  } else {
    current_ = std::make_unique<VkSubmit>(*device_, command_pool_->get_command_buffer(), timeline_enabled_,
                                          software_);
  }
  try {
    current_->start();
  } catch (...) {
    // Leaves no batch in `current_` that was never started, which the next call would otherwise
    // take for an open one.
    discard_current();
    throw;
  }
}

void VkDevice::wait_until_idle() noexcept {
  park_if_abandoned();
  try {
    // An error, such as a lost device, is swallowed: the callers are cleaning up and go on either
    // way.
    device_->waitIdle();
  } catch (...) {
  }
}

void VkDevice::discard_current() {
  // The batch may have reached the queue before the failure: it is released only once the queue is done.
  wait_until_idle();
  current_.reset();
  // The count belongs to the batch just dropped, so the next one starts from zero.
  launch_count_ = 0;
}

void VkDevice::submit_sync(vk::Fence fence) {
  park_if_abandoned();
  // A fence must be unsignaled when it is submitted, and this one may still be signaled from its
  // last use.
  device_->resetFences(fence);
  // A named local, because `SubmitInfo` keeps a pointer to it until the submit.
  const vk::CommandBuffer command_buffer = current_->command_buffer();
  queue_.submit(vk::SubmitInfo({}, {}, command_buffer), fence);
  ++submits_made_;
  const vk::Result result = device_->waitForFences(fence, VK_TRUE, UINT64_MAX);
  QUORL_CHECK(result == vk::Result::eSuccess, vk::to_string(result));
  current_->reset();
  // Leaves `current_` null, so the next `start_record` opens another batch.
  free_.push_back(std::move(current_));
}

void VkDevice::end_record(bool sync) {
  ++launch_count_;
  // Without timeline semaphores there is no way here to ask later whether a batch has completed,
  // so every operation is submitted and waited for at once.
  if (!timeline_enabled_) {
    sync = true;
  } else if (launch_count_ < kBatchSize && !sync) {
    return;
  }
  if (!current_ || !current_->is_started()) {
    discard_current();
    QUORL_THROW("VkDevice tries to end record submit that was not started");
  }
  try {
    current_->end();
    if (sync) {
      submit_sync(*submit_fence_);
    } else {
      park_if_abandoned();
      const vk::CommandBuffer command_buffer = current_->command_buffer();
      const vk::Semaphore semaphore = current_->semaphore();
      vk::SubmitInfo info({}, {}, command_buffer, semaphore);
      // The chained structure carries the value the timeline semaphore takes when the batch
      // completes.
      info.pNext = &current_->submit_info();
      queue_.submit(info);
      ++submits_made_;
      // Appended at the back, so the front is always the oldest batch.
      inflight_.push_back(std::move(current_));
    }
  } catch (...) {
    discard_current();
    throw;
  }
  // Too much queued: wait for the oldest batch, which frees the most.
  if (inflight_.size() > kMaxInflight) inflight_.front()->wait();
  recycle_completed();
  launch_count_ = 0;
}

// Differs from `end_record` in that it never leaves the batch open, whatever the count, and waits
// on the caller's fence.
void VkDevice::end_record_sync_with_fence(vk::Fence fence) {
  ++launch_count_;
  if (!current_ || !current_->is_started()) {
    discard_current();
    QUORL_THROW("VkDevice tries to end record submit that was not started");
  }
  try {
    current_->end();
    submit_sync(fence);
  } catch (...) {
    discard_current();
    throw;
  }
  launch_count_ = 0;
  recycle_completed();
}

void VkDevice::recycle_completed() {
  // Looks at every batch and does not stop at the first unfinished one. `erase` returns the next
  // position, so the iterator advances only where nothing is removed.
  for (auto it = inflight_.begin(); it != inflight_.end();) {
    if (!(*it)->is_completed()) {
      ++it;
      continue;
    }
    (*it)->reset();
    free_.push_back(std::move(*it));
    it = inflight_.erase(it);
  }
}

void VkDevice::sync() {
  // Also a submit left open by an error inside a recording bracket.
  if (current_ && current_->is_started()) end_record(true);
  park_if_abandoned();
  queue_.waitIdle();
  recycle_completed();
  // Vulkan forbids resetting a pool while one of its command buffers is pending, so this waits
  // until no batch is open or in flight. Batches in `free_` keep their command buffers and record
  // them anew.
  if (!current_ && inflight_.empty()) command_pool_->reset();
}

vk::Fence VkDevice::next_read_fence() {
  // Takes the fences in turn and goes back to index 0 after the last. The vector keeps ownership;
  // callers get the bare handle.
  read_fence_index_ = (read_fence_index_ + 1) % read_fences_.size();
  return *read_fences_[read_fence_index_];
}

std::weak_ptr<VkShader> VkDevice::make_shader(const char* name, const std::vector<u32>& spirv,
                                              std::size_t n_buffers, const VkShaderConstantsDesc& push,
                                              const VkShaderConstants& spec) {
  park_if_abandoned();
  // A required subgroup size is valid only where the size can vary, for compute, and for a workgroup that
  // fits the device's subgroups.
  u32 required = 0;
  // The first specialization constant is read as the workgroup's width, so shaders that have
  // constants must put it there. Without any, the width counts as 1.
  const std::size_t width = spec.desc().sizes.empty() ? 1 : spec.get<u32>(0);
  const auto& sizes = subgroup_size_properties_;
  // With a subgroup size of 32 and at most 64 subgroups, widths up to 2048 get the fixed size.
  // Where minimum and maximum are equal there is nothing to fix, and `required` stays 0. The
  // product is taken in `size_t`, so it does not wrap at 32 bits.
  if (subgroup_size_control_enabled_ && sizes.minSubgroupSize != sizes.maxSubgroupSize &&
      (sizes.requiredSubgroupSizeStages & vk::ShaderStageFlagBits::eCompute) &&
      width <= std::size_t{subgroup_properties_.subgroupSize} * sizes.maxComputeWorkgroupSubgroups) {
    required = subgroup_properties_.subgroupSize;
  }
  // The device owns the shader until its destructor runs; callers get a weak pointer, which cannot
  // keep a pipeline alive beyond the device.
  shaders_.push_back(std::make_shared<VkShader>(*device_, name, spirv, n_buffers, push, spec, required));
  return shaders_.back();
}

void VkDevice::check_bindings(const VkShader& shader,
                              const std::vector<VkBufferTransition>& transitions) const {
  QUORL_CHECK(transitions.size() == shader.buffer_count(), "Shader ", shader.name(), " binds ",
              shader.buffer_count(), " buffers, not ", transitions.size());
  for (std::size_t i = 0; i < transitions.size(); ++i) {
    // The range is that of the whole buffer, not of the part a tensor view uses, so a small view
    // into a very large buffer is refused as well.
    QUORL_CHECK(transitions[i].info->range <= limits_.maxStorageBufferRange, "Binding ", i, " of shader ",
                shader.name(), " holds ", transitions[i].info->range,
                " bytes, more than the device's storage-buffer range of ", limits_.maxStorageBufferRange);
  }
}

void VkDevice::launch(VkShader& shader, const std::vector<VkBufferTransition>& transitions,
                      const VkShaderConstants& push, u32 gx, u32 gy, u32 gz) {
  // Checked before a batch is opened, so a wrong binding or constant block leaves nothing half
  // recorded.
  check_bindings(shader, transitions);
  QUORL_CHECK(push.desc().block_size() == shader.push_size(), "Shader ", shader.name(), " takes ",
              shader.push_size(), " bytes of push constants, not ", push.desc().block_size());
  start_record();
  record_buffers(shader, transitions);
  bind_shader(shader);
  record_launch(shader, push, gx, gy, gz);
  end_record(false);
}

void VkDevice::bind_shader(VkShader& shader) { shader.bind_pipeline(current().command_buffer()); }

void VkDevice::record_buffers(VkShader& shader, const std::vector<VkBufferTransition>& transitions) {
  // Repeated here because callers may use the recording steps one by one, without `launch`.
  check_bindings(shader, transitions);
  record_buffer_memory_barriers(transitions);
  VkSubmit& submit = current();
  shader.bind_buffers(submit.command_buffer(), submit.descriptor_pool(), transitions);
}

void VkDevice::record_launch(VkShader& shader, const VkShaderConstants& push, u32 gx, u32 gy, u32 gz) {
  const vk::CommandBuffer command_buffer = current().command_buffer();
  // A dispatch uses the constants set before it, so they are pushed first; several launches can
  // then follow one binding. The counts are workgroups, not elements, and must stay within the
  // device's limits.
  shader.push_constants(command_buffer, push);
  command_buffer.dispatch(gx, gy, gz);
}

void VkDevice::record_buffer_memory_barriers(const std::vector<VkBufferTransition>& transitions) {
  VkSubmit& submit = current();
  // A buffer that appears more than once gets one barrier from all its states to all its coming uses:
  // barriers of one command are unordered, and transitions made as arguments of one call are made in no
  // particular order, so a chain over the same range would not hold. The buffer then records every use.
  std::vector<VkBufferTransition> merged;
  std::vector<bool> repeated;
  merged.reserve(transitions.size());
  for (const VkBufferTransition& t : transitions) {
    // The batch holds the storage from here on, even where no barrier turns out to be needed, so
    // the buffer outlives the recorded work.
    submit.add_storage(t.storage);
    auto same = std::find_if(merged.begin(), merged.end(), [&](const VkBufferTransition& m) {
      // Blocks of one segment share the Vulkan buffer, so only buffer and offset together identify
      // a block.
      return m.info->buffer == t.info->buffer && m.info->offset == t.info->offset;
    });
    if (same == merged.end()) {
      merged.push_back(t);
      repeated.push_back(false);
      continue;
    }
    // For an in-place shader on a buffer last written, the transitions write → read and read →
    // write become one barrier from write | read to read | write.
    same->src_access |= t.src_access;
    same->dst_access |= t.dst_access;
    same->src_stage |= t.src_stage;
    same->dst_stage |= t.dst_stage;
    repeated[static_cast<std::size_t>(same - merged.begin())] = true;
  }
  for (std::size_t i = 0; i < merged.size(); ++i) {
    if (!repeated[i]) continue;
    const VkBufferBase& buffer = gpu_buffer_of(*merged[i].storage);
    // Each transition overwrote the remembered state, so the buffer knows only one of its uses;
    // the union makes the next barrier wait for all of them.
    buffer.access = merged[i].dst_access;
    buffer.stage = merged[i].dst_stage;
  }
  std::vector<vk::BufferMemoryBarrier> barriers;
  u32 src_stages = 0;
  u32 dst_stages = 0;
  for (const VkBufferTransition& t : merged) {
    if (is_read_after_same_read(t)) continue;
    barriers.emplace_back(vk::AccessFlags(t.src_access), vk::AccessFlags(t.dst_access),
                          VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, t.info->buffer, t.info->offset,
                          t.info->range);
    src_stages |= t.src_stage;
    dst_stages |= t.dst_stage;
  }
  // When all uses repeat the same read, both stage masks are still 0, and there is nothing to
  // record.
  if (barriers.empty()) return;
  submit.command_buffer().pipelineBarrier(vk::PipelineStageFlags(src_stages),
                                          vk::PipelineStageFlags(dst_stages), {}, {}, barriers, {});
}

VkBufferBase& gpu_buffer_of(const Storage& storage) {
  // A storage without a GPU buffer, such as a staging storage whose `buffer()` is null, gives a
  // null pointer here and throws.
  auto* buffer = dynamic_cast<const VkBufferBase*>(storage.buffer());
  QUORL_CHECK(buffer != nullptr, "The storage holds no GPU buffer");
  return const_cast<VkBufferBase&>(*buffer);
}

VkBufferTransition make_transition(const std::shared_ptr<Storage>& storage, u32 access, u32 stage) {
  return make_transition(storage, gpu_buffer_of(*storage), access, stage);
}

VkBufferTransition make_transition(std::shared_ptr<Storage> storage, const VkBufferBase& buffer, u32 access,
                                   u32 stage) {
  // `info` points into the buffer, which stays valid because the transition itself holds the
  // storage. The old state is copied before it is replaced, so each transition must be recorded:
  // dropping one would leave the buffer remembering a use that never happened.
  VkBufferTransition transition{
      std::move(storage), &buffer.descriptor_buffer_info(), buffer.access, access, buffer.stage, stage};
  buffer.access = access;
  buffer.stage = stage;
  return transition;
}

}  // namespace quorl::gpu::vulkan
