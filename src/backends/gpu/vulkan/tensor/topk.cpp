#include <algorithm>
#include <cstddef>

#include "backends/common/select_checks.h"
#include "backends/gpu/vulkan/shaders/topk.h"
#include "backends/gpu/vulkan/tensorimpl.h"
#include "backends/gpu/vulkan/vulkan_helpers.h"
#include "quorl/exception.h"
#include "quorl/math_utils.h"

namespace quorl::gpu::vulkan {
namespace {

constexpr std::size_t kMaxWidth = 1024;
// Shared memory per subgroup slot: a two-word key and a position.
constexpr std::size_t kSlotBytes = 12;

// The workgroup width for a line of `size`: the line rounded up to whole subgroups, within the device's
// limits and its shared memory.
u32 line_width(const VkDevice& device, long size) {
  const vk::PhysicalDeviceLimits& limits = device.limits();
  const std::size_t subgroup = device.get_subgroup_size();
  std::size_t limit = std::min<std::size_t>({kMaxWidth, limits.maxComputeWorkGroupInvocations,
                                             limits.maxComputeWorkGroupSize[0],
                                             limits.maxComputeSharedMemorySize / kSlotBytes - 1});
  if (limit >= subgroup) limit -= limit % subgroup;
  const std::size_t wanted = ceil_div(static_cast<std::size_t>(size), subgroup) * subgroup;
  return static_cast<u32>(std::min(wanted, limit));
}

}  // namespace

std::tuple<DeviceTensor::Ptr, DeviceTensor::Ptr> TensorImpl::topk(Locked, long k, long dim,
                                                                  bool largest) const {
  dim = check_topk(props_, k, dim);
  // Named as the CPU names it, before anything is made.
  DTYPE_SWITCH_AS("cont_input->properties().dtype()", props_.dtype(), NumericTypes, [&]<class>() {});
  const std::shared_ptr<DeviceTensor> dense = is_contiguous() ? nullptr : contiguous();
  const TensorImpl& x = dense ? impl_of(*dense) : *this;
  const Shape& shape = x.props_.shape();
  const long rank = shape.rang();
  const long size = shape.dim(dim);

  long inner = 1;
  for (long d = dim + 1; d < rank; ++d) inner *= shape.dim(d);
  const u32 lines = launch_count_of(shape.numel() / size);
  Shape kept = shape;
  kept.update_dim(dim, k);
  const std::shared_ptr<TensorImpl> values = detail::make_empty_tensor(x.props_.dense(kept));
  const std::shared_ptr<TensorImpl> indices = detail::make_empty_tensor(x.props_.dense(kept, dtype_t::Int32));

  const long device_id = x.device_id();
  const VkDevice& device = *VkManager::instance().device(device_id);
  const vk::PhysicalDeviceLimits& limits = device.limits();
  const u32 width = line_width(device, size);
  // A pass costs one step per element held, one per subgroup slot that the first subgroup combines, and
  // the pass itself.
  const long subgroup = static_cast<long>(device.get_subgroup_size());
  const long pass_cost =
      ceil_div(size, long{width}) + ceil_div(ceil_div(long{width}, subgroup), subgroup) + 2;
  QUORL_CHECK(pass_cost <= kLoopBudget, "topk_fwd: a line of ", size, " elements is too long for the device");
  const long passes_per_launch = kLoopBudget / pass_cost;

  // Lines beyond one axis's group limit continue on the second axis.
  const u32 groups_x = std::min<u32>(lines, limits.maxComputeWorkGroupCount[0]);
  const u32 groups_y = static_cast<u32>(ceil_div(long{lines}, long{groups_x}));
  for (long first = 0; first < k; first += passes_per_launch) {
    VkShaderConstants push = make_uniform_shader_consts<7, u32>();
    push.set(0, lines);
    push.set(1, launch_count_of(size));
    push.set(2, launch_count_of(inner));
    push.set(3, launch_count_of(k));
    push.set(4, u32{largest});
    push.set(5, static_cast<u32>(first));
    push.set(6, static_cast<u32>(std::min(k, first + passes_per_launch)));
    // A later launch resumes after the last result of the one before.
    const auto output = first == 0 ? shader_write : shader_readwrite;
    launch(device_id,
           {"TOPK_SPV",
            TOPK_SPV,
            x.props_.dtype(),
            std::move(push),
            VkShaderConstants(width),
            {width, 1, 1},
            {groups_x, groups_y, 1}},
           {shader_read(x.storage_), output(values->storage_), output(indices->storage_)});
  }
  return {values, indices};
}

}  // namespace quorl::gpu::vulkan
