#include <algorithm>
#include <cstddef>
#include <vector>

#include "backends/common/select_checks.h"
#include "backends/gpu/vulkan/shaders/unique_init.h"
#include "backends/gpu/vulkan/shaders/unique_scan.h"
#include "backends/gpu/vulkan/shaders/unique_scatter.h"
#include "backends/gpu/vulkan/shaders/unique_sort_global.h"
#include "backends/gpu/vulkan/shaders/unique_sort_local.h"
#include "backends/gpu/vulkan/tensorimpl.h"
#include "backends/gpu/vulkan/vulkan_helpers.h"
#include "quorl/exception.h"
#include "quorl/math_utils.h"
#include "quorl/tensor.h"

namespace quorl::gpu::vulkan {
namespace {

constexpr std::size_t kMaxWidth = 1024;
// Shared memory per element of a sorted block: a two-word key and a position.
constexpr std::size_t kSortedBytes = 12;
// The keys are two 32-bit words per element.
constexpr long kKeyWords = 2;
// The shaders that see only keys exist in the Int32 variant.
constexpr dtype_t kKeyType = dtype_t::Int32;

// The workgroup width of the sort and the scan: a power of two within the device's limits, whose block of
// twice as many elements fits the shared memory.
u32 block_width(const VkDevice& device) {
  return floor_pow2(widest_group(device.limits(), 2 * kSortedBytes, kMaxWidth));
}

std::shared_ptr<TensorImpl> int32_tensor(const TensorProperties& like, long n) {
  return detail::make_empty_tensor(like.dense(Shape{n}, dtype_t::Int32));
}

}  // namespace

std::tuple<DeviceTensor::Ptr, DeviceTensor::Ptr, DeviceTensor::Ptr> TensorImpl::unique(
    Locked, bool return_inverse, bool return_counts) const {
  check_unique(props_);
  const std::shared_ptr<DeviceTensor> dense = is_contiguous() ? nullptr : contiguous();
  const TensorImpl& x = dense ? impl_of(*dense) : *this;
  const long n = x.props_.shape().numel();
  const u32 count = launch_count_of(n);
  const dtype_t dtype = bytes_type(x.props_.dtype());
  const u32 nan_apart = FloatTypes::contains(dtype) ? 1 : 0;

  const long device_id = x.device_id();
  const VkDevice& device = *VkManager::instance().device(device_id);
  const u32 width = block_width(device);
  const u32 blocks_limit = device.limits().maxComputeWorkGroupCount[0];
  // Padding to whole sorted blocks costs at most one block.
  const long span = 2L * width;
  long padded = span;
  while (padded < n) padded *= 2;
  const u32 padded_count = launch_count_of(padded);
  const std::shared_ptr<TensorImpl> keys = int32_tensor(x.props_, kKeyWords * padded);
  const std::shared_ptr<TensorImpl> idxs = int32_tensor(x.props_, padded);
  const auto run = [&](const char* name, ShaderAccessor spirv, dtype_t type, VkShaderConstants push,
                       u32 local, u32 groups, const std::vector<VkOperand>& operands) {
    launch(device_id,
           {name, spirv, type, std::move(push), VkShaderConstants(local), {local, 1, 1}, {groups, 1, 1}},
           operands);
  };
  const ElementwiseGrid padded_grid = elementwise_grid(device_id, padded_count);
  run("UNIQUE_INIT_SPV", UNIQUE_INIT_SPV, dtype, VkShaderConstants(count, padded_count), padded_grid.local,
      padded_grid.groups,
      {shader_read(x.storage_), shader_write(keys->storage_), shader_write(idxs->storage_)});

  const auto sort_blocks = [&](u32 stage) {
    const u32 groups = static_cast<u32>(std::min<long>(padded / span, blocks_limit));
    run("UNIQUE_SORT_LOCAL_SPV", UNIQUE_SORT_LOCAL_SPV, kKeyType, VkShaderConstants(padded_count, stage),
        width, groups, {shader_readwrite(keys->storage_), shader_readwrite(idxs->storage_)});
  };
  sort_blocks(0);
  const ElementwiseGrid pair_grid = elementwise_grid(device_id, padded_count / 2);
  for (long stage = 2 * span; stage <= padded; stage *= 2) {
    for (long substage = stage / 2; substage >= span; substage /= 2) {
      run("UNIQUE_SORT_GLOBAL_SPV", UNIQUE_SORT_GLOBAL_SPV, kKeyType,
          VkShaderConstants(padded_count, static_cast<u32>(stage), static_cast<u32>(substage)),
          pair_grid.local, pair_grid.groups,
          {shader_readwrite(keys->storage_), shader_readwrite(idxs->storage_)});
    }
    sort_blocks(static_cast<u32>(stage));
  }

  const long blocks = ceil_div(n, long{width});
  const std::shared_ptr<TensorImpl> offsets = int32_tensor(x.props_, n);
  const std::shared_ptr<TensorImpl> totals = int32_tensor(x.props_, blocks);
  run("UNIQUE_SCAN_SPV", UNIQUE_SCAN_SPV, kKeyType, VkShaderConstants(count, nan_apart), width,
      static_cast<u32>(std::min<long>(blocks, blocks_limit)),
      {shader_read(keys->storage_), shader_write(offsets->storage_), shader_write(totals->storage_)});

  // The one wait: the number of distinct values sizes the results.
  std::vector<int> starts(static_cast<std::size_t>(blocks));
  totals->copy_to(starts.data());
  long distinct = 0;
  for (int& start : starts) {
    const int runs = start;
    start = static_cast<int>(distinct);
    distinct += runs;
  }
  const std::shared_ptr<TensorImpl> block_offsets = int32_tensor(x.props_, blocks);
  block_offsets->copy_from(starts.data());

  const std::shared_ptr<TensorImpl> values = detail::make_empty_tensor(x.props_.dense(Shape{distinct}));
  // Unrequested results are bound to a spare element that the shader leaves alone.
  const std::shared_ptr<TensorImpl> spare =
      return_counts && return_inverse ? nullptr : int32_tensor(x.props_, 1);
  std::shared_ptr<DeviceTensor> counts;
  if (return_counts) counts = Tensor::zeros(x.props_.dense(Shape{distinct}, dtype_t::Int32)).impl();
  // Made flat, as a tensor of rank 0 cannot be, and given the input's shape on return.
  const std::shared_ptr<TensorImpl> inverse = return_inverse ? int32_tensor(x.props_, n) : nullptr;
  const u32 mode = (return_inverse ? 2 : 0) | (return_counts ? 1 : 0);
  VkShaderConstants push = make_uniform_shader_consts<4, u32>();
  push.set(0, count);
  push.set(1, width);
  push.set(2, mode);
  push.set(3, nan_apart);
  const ElementwiseGrid grid = elementwise_grid(device_id, count);
  run("UNIQUE_SCATTER_SPV", UNIQUE_SCATTER_SPV, dtype, std::move(push), grid.local, grid.groups,
      {shader_read(x.storage_), shader_read(keys->storage_), shader_read(idxs->storage_),
       shader_read(offsets->storage_), shader_read(block_offsets->storage_), shader_write(values->storage_),
       shader_readwrite(counts ? impl_of(*counts).storage_ : spare->storage_),
       shader_write(inverse ? inverse->storage_ : spare->storage_)});
  return {values, inverse ? inverse->reshape(x.props_.shape()) : nullptr, counts};
}

}  // namespace quorl::gpu::vulkan
