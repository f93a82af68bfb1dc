/*
 * Checks and records compute shader launches and computes the sizes they run with. A launch goes
 * through checked_shader first, which compares the work with the device limits and fetches the
 * pipeline; only then are buffer transitions made and commands recorded. The sizing helpers turn
 * element counts and device limits into workgroup widths and group counts, and the dense helpers
 * copy an operand only when its layout requires it.
 */
#include "backends/gpu/vulkan/vulkan_helpers.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "backends/gpu/vulkan/tensorimpl.h"
#include "quorl/math_utils.h"
#include "quorl/tensor.h"

namespace quorl::gpu::vulkan {
namespace {

// Upper bound on the workgroup width of elementwise launches, even where the device allows more.
constexpr std::size_t kMaxWidth = 1024;
// Elements per block in block_count, before the device's group limit is applied.
constexpr long kBlock = 1024;

// Throws unless `work` and its operands fit the device; returns the pipeline.
std::shared_ptr<VkShader> checked_shader(long device_index, const VkLaunch& work,
                                         const std::vector<VkOperand>& operands) {
  VkManager& manager = VkManager::instance();
  const std::shared_ptr<VkDevice>& device = manager.device(device_index);
  const vk::PhysicalDeviceLimits& limits = device->limits();
  for (int axis = 0; axis < 3; ++axis) {
    QUORL_CHECK(work.groups[axis] <= limits.maxComputeWorkGroupCount[axis], work.name, ": ",
                work.groups[axis], " groups on axis ", axis, " exceed the device's limit of ",
                limits.maxComputeWorkGroupCount[axis]);
    QUORL_CHECK(work.local[axis] >= 1 && work.local[axis] <= limits.maxComputeWorkGroupSize[axis], work.name,
                ": a workgroup size of ", work.local[axis], " on axis ", axis,
                " is outside the device's limit of ", limits.maxComputeWorkGroupSize[axis]);
  }
  // The product needs its own check because each axis can be within its limit while the total is
  // not. Widening the first factor keeps the multiplication out of 32 bits, where 65536 * 65536
  // would wrap to 0.
  const std::size_t invocations = std::size_t{work.local[0]} * work.local[1] * work.local[2];
  QUORL_CHECK(invocations <= limits.maxComputeWorkGroupInvocations, work.name, ": a workgroup of ",
              invocations, " invocations exceeds the device's limit of ",
              limits.maxComputeWorkGroupInvocations);
  for (std::size_t i = 0; i < operands.size(); ++i) {
    const VkBufferBase& buffer = gpu_buffer_of(*operands[i].storage);
    QUORL_CHECK(buffer.owner() == device.get(), work.name, ": operand ", i, " is not on device ",
                device_index);
    QUORL_CHECK(buffer.size() <= limits.maxStorageBufferRange, work.name, ": operand ", i, " of ",
                buffer.size(), " bytes exceeds the device's storage-buffer range of ",
                limits.maxStorageBufferRange);
  }
  // The manager hands out a weak reference; locking it keeps the pipeline alive while the caller
  // records with it.
  std::shared_ptr<VkShader> shader =
      manager
          .make_shader(work.name, device_index, work.name, work.dtype, work.spirv, operands.size(),
                       work.push.desc(), work.spec)
          .lock();
  QUORL_CHECK(shader, "VkShader is already destroyed!");
  // The cache ignores the binding count and push layout, so an equal key may come from another caller.
  QUORL_CHECK(shader->buffer_count() == operands.size(), "Shader ", shader->name(), " binds ",
              shader->buffer_count(), " buffers, not ", operands.size());
  QUORL_CHECK(shader->push_size() == work.push.desc().block_size(), "Shader ", shader->name(), " takes ",
              shader->push_size(), " bytes of push constants, not ", work.push.desc().block_size());
  return shader;
}

std::vector<VkBufferTransition> transitions_of(const std::vector<VkOperand>& operands) {
  std::vector<VkBufferTransition> transitions;
  transitions.reserve(operands.size());
  for (const VkOperand& operand : operands) {
    // Making a transition updates the buffer's recorded state, so the list has to be built in
    // recording order and after the checks.
    transitions.push_back(make_transition(operand.storage, operand.access, operand.stage));
  }
  return transitions;
}

}  // namespace

void launch(long device_index, const VkLaunch& work, const std::vector<VkOperand>& operands) {
  const std::shared_ptr<VkShader> shader = checked_shader(device_index, work, operands);
  VkManager::instance()
      .device(device_index)
      ->launch(*shader, transitions_of(operands), work.push, work.groups[0], work.groups[1], work.groups[2]);
}

// Every dispatch is checked before recording starts, so one that breaks a limit throws with
// nothing recorded and no transition made.
void launch_all(long device_index, const std::vector<VkDispatch>& dispatches) {
  if (dispatches.empty()) return;
  std::vector<std::shared_ptr<VkShader>> shaders;
  shaders.reserve(dispatches.size());
  for (const VkDispatch& dispatch : dispatches) {
    shaders.push_back(checked_shader(device_index, dispatch.work, dispatch.operands));
  }
  VkDevice& device = *VkManager::instance().device(device_index);
  device.start_record();
  for (std::size_t i = 0; i < dispatches.size(); ++i) {
    const VkLaunch& work = dispatches[i].work;
    // Transitions are made inside the loop so that each starts from the state the previous
    // dispatch left. If dispatch 0 writes a buffer that dispatch 1 reads, the second transition
    // has to see that write.
    device.record_buffers(*shaders[i], transitions_of(dispatches[i].operands));
    device.bind_shader(*shaders[i]);
    device.record_launch(*shaders[i], work.push, work.groups[0], work.groups[1], work.groups[2]);
  }
  device.end_record(false);
}

ElementwiseGrid elementwise_grid(long device_index, std::size_t n) {
  const vk::PhysicalDeviceLimits& limits = VkManager::instance().device(device_index)->limits();
  const std::size_t local = std::min<std::size_t>(
      {limits.maxComputeWorkGroupInvocations, limits.maxComputeWorkGroupSize[0], kMaxWidth});
  // With a width of 1024, 5000 elements take 5 groups. At a limit of 65535 groups the grid stops
  // at 67107840 invocations, so a larger n has more elements than invocations.
  const std::size_t groups = std::min<std::size_t>(ceil_div(n, local), limits.maxComputeWorkGroupCount[0]);
  return {static_cast<u32>(local), static_cast<u32>(groups)};
}

// The width goes in twice, as specialisation constant and as local size for the limit checks; the
// two must agree.
VkLaunch elementwise_launch(const char* name, ShaderAccessor spirv, dtype_t dtype, VkShaderConstants push,
                            const ElementwiseGrid& grid) {
  return {name,
          spirv,
          dtype,
          std::move(push),
          VkShaderConstants(grid.local),
          {grid.local, 1, 1},
          {grid.groups, 1, 1}};
}

// Going through int caps the count at 2147483647 although the result is unsigned; a larger one
// throws instead of being cut.
u32 launch_count_of(long numel) { return static_cast<u32>(safe_downcast<int>(numel)); }

void check_shader_type(ShaderAccessor spirv, const Tensor& tensor) {
  // The shader code is looked up and dropped, so that a type the accessor refuses fails before any
  // work.
  spirv(tensor.dtype(), *VkManager::instance().device(tensor.properties().device_id()));
}

// A dense tensor comes back as it is, so the result may share its elements with the argument: use
// it for reading.
Tensor dense_operand(const Tensor& tensor) { return tensor.is_contiguous() ? tensor : tensor.contiguous(); }

std::shared_ptr<const TensorImpl> dense_impl(const Tensor& tensor) {
  const TensorImpl& impl = impl_of(tensor);
  // The returned pointer owns the copy, if one was made. The cast of the tensor's own pointer
  // cannot give null, since impl_of has already thrown for a foreign tensor.
  return std::dynamic_pointer_cast<const TensorImpl>(impl.is_contiguous() ? tensor.impl()
                                                                          : impl.contiguous());
}

u32 widest_group(const vk::PhysicalDeviceLimits& limits, std::size_t lane_bytes, u32 cap) {
  // Each lane needs lane_bytes of shared memory: 32768 bytes at 64 per lane allow 512 lanes, even
  // if the cap is 1024. lane_bytes must not be 0.
  return static_cast<u32>(
      std::min<std::size_t>({cap, limits.maxComputeWorkGroupInvocations, limits.maxComputeWorkGroupSize[0],
                             limits.maxComputeSharedMemorySize / lane_bytes}));
}

// Rounds down to a power of two: 100 gives 64, and 0 gives 1.
u32 floor_pow2(u32 v) {
  u32 p = 1;
  while (p * 2 <= v) p *= 2;
  return p;
}

u32 covering_width(long narrowest, long widest, long per_invocation, long length, long factor) {
  // From 32 with factor 2, 4 elements per invocation and length 500, the width grows to 64 and
  // then 128, as 128 * 4 covers 500. The last step can pass `widest`, hence the final min. The
  // factor must exceed 1 for the loop to advance.
  long width = narrowest;
  while (width < widest && width * per_invocation < length) width *= factor;
  return static_cast<u32>(std::min(width, widest));
}

long rows_within_budget(long items, long columns) {
  // Solves items * (rows * (columns + 1) + kItemSteps) <= kLoopBudget for rows, rounding down. The
  // result is zero or negative when the fixed steps use up an item's share, which callers must
  // expect.
  return (kLoopBudget / items - kItemSteps) / (columns + 1);
}

u32 block_count(long device_index, long n) {
  // Rounds up without forming n + kBlock: 1024 elements give 1 block and 1025 give 2. Division
  // truncates toward zero, so n = 0 still gives 1.
  const long blocks = (n - 1) / kBlock + 1;
  QUORL_CHECK(blocks <= INT_MAX, "Can't schedule too many blocks on device");
  const long limit = VkManager::instance().device(device_index)->limits().maxComputeWorkGroupCount[0];
  // When the device limit is the smaller value, that many blocks of kBlock elements no longer
  // cover n, so the caller has to spread the elements over larger ones.
  return safe_downcast<u32>(std::min(blocks, limit));
}

}  // namespace quorl::gpu::vulkan
