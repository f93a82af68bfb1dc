#include "backends/gpu/vulkan/ops/select.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "backends/common/select_checks.h"
#include "backends/gpu/vulkan/shaders/gatherfwd.h"
#include "backends/gpu/vulkan/shaders/masked_compact.h"
#include "backends/gpu/vulkan/shaders/masked_scan.h"
#include "backends/gpu/vulkan/shaders/masked_scatterbwd.h"
#include "backends/gpu/vulkan/tensorimpl.h"
#include "backends/gpu/vulkan/vulkan_helpers.h"
#include "quorl/exception.h"
#include "quorl/math_utils.h"
#include "quorl/tensor.h"

// Gather reads both operands through their own strides, one invocation per output element. Masked selection
// is a stream compaction: a block-wise scan of the mask on the device, the block starts prefixed on the host
// (which must learn the result's size anyway), then one launch that moves every selected element.
namespace quorl::gpu::vulkan {
namespace {

constexpr long kMaxGatherRank = 4;
constexpr long kMaxScanBlock = 1024;

// A position or size as the shaders' 32-bit unsigned index.
u32 index_of(long value) { return safe_downcast<u32>(value); }

// A stride, perhaps negative, by its bit pattern: the shaders' positions wrap modulo 2^32 and end in range.
u32 stride_of(long stride) { return static_cast<u32>(safe_downcast<int>(stride)); }

// ---- masked selection

// The result of scanning a mask: each element's number among the set ones of its block, where each block
// starts among all of them, and their count.
struct ScanResult {
  std::shared_ptr<TensorImpl> offsets;
  std::vector<int> block_offsets;
  long total = 0;
  long block_size = 1;
};

// min(n, 1024) raised to a whole number of subgroups, within the device's workgroup limit.
long scan_block_size(long device, long n) {
  const long subgroup = static_cast<long>(VkManager::instance().get_subgroup_size(device));
  const long widest = std::min<long>(kMaxScanBlock, elementwise_grid(device, 1).local);
  const long block = ceil_div(std::min(n, widest), subgroup) * subgroup;
  return block <= widest ? block : std::max(widest / subgroup * subgroup, 1L);
}

// `mask` is a dense Bool tensor. Waits for the device: the block counts are read back.
ScanResult masked_scan(const TensorImpl& mask, long device) {
  const long n = mask.properties().shape().numel();
  const u32 count = launch_count_of(n);
  const long block = scan_block_size(device, n);
  const long blocks = ceil_div(n, block);
  // One workgroup per block; blocks past the first axis's limit continue on the second.
  const long columns =
      std::min<long>(blocks, VkManager::instance().device(device)->limits().maxComputeWorkGroupCount[0]);
  const long rows = ceil_div(blocks, columns);

  const std::shared_ptr<TensorImpl> offsets =
      detail::make_empty_tensor(TensorProperties(Shape{n}, device_t::GPU, dtype_t::Int32, device));
  const std::shared_ptr<TensorImpl> totals =
      detail::make_empty_tensor(TensorProperties(Shape{blocks}, device_t::GPU, dtype_t::Int32, device));
  launch(device,
         {"MASKED_SCAN_SPV",
          MASKED_SCAN_SPV,
          dtype_t::Int32,
          VkShaderConstants(count),
          VkShaderConstants(index_of(block), index_of(block)),
          {index_of(block), 1, 1},
          {index_of(columns), index_of(rows), 1}},
         {shader_read(mask.storage()), shader_write(offsets->storage()), shader_write(totals->storage())});

  std::vector<int> counts(static_cast<std::size_t>(blocks), 0);
  totals->copy_to(counts.data());
  ScanResult scan{offsets, std::vector<int>(counts.size()), 0, block};
  for (std::size_t b = 0; b < counts.size(); ++b) {
    scan.block_offsets[b] = static_cast<int>(scan.total);
    scan.total += counts[b];
  }
  return scan;
}

std::shared_ptr<TensorImpl> upload_block_offsets(const std::vector<int>& offsets, long device) {
  std::shared_ptr<TensorImpl> tensor = detail::make_empty_tensor(
      TensorProperties(Shape{std::ssize(offsets)}, device_t::GPU, dtype_t::Int32, device));
  tensor->copy_from(offsets.data());
  return tensor;
}

// Runs MASKED_COMPACT or MASKED_SCATTERBWD over the mask's n elements, from `from` into `to`.
void move_selected(const char* name, ShaderAccessor spirv, dtype_t dtype, long device, const TensorImpl& from,
                   const TensorImpl& mask, const ScanResult& scan, const TensorImpl& to) {
  const u32 n = launch_count_of(mask.properties().shape().numel());
  const std::shared_ptr<TensorImpl> starts = upload_block_offsets(scan.block_offsets, device);
  const ElementwiseGrid grid = elementwise_grid(device, n);
  launch(device,
         elementwise_launch(name, spirv, dtype, VkShaderConstants(n, index_of(scan.block_size)), grid),
         {shader_read(from.storage()), shader_read(mask.storage()), shader_read(scan.offsets->storage()),
          shader_read(starts->storage()), shader_write(to.storage())});
}

}  // namespace

Tensor gather_fwd(const Tensor& input, long dim, const Tensor& index) {
  QUORL_CHECK(index.dtype() == dtype_t::Int32, "gather failed: Vulkan backend requires Int32 index, got ",
              index.dtype());
  dim = check_gather(input, dim, index, [](long rank) {
    QUORL_CHECK(rank <= kMaxGatherRank, "gather failed: Vulkan backend doesn't support ranks > 4, got ",
                rank);
  });
  const long rank = input.shape().rang();

  const TensorProperties& in = input.properties();
  const TensorProperties& at = index.properties();
  const long device = in.device_id();
  const std::shared_ptr<TensorImpl> out = detail::make_empty_tensor(in.dense(at.shape()));
  const u32 n = launch_count_of(at.shape().numel());
  VkShaderConstants push(VkShaderConstantsDesc{std::vector<std::size_t>(18, 4)});
  push.set(0, n);
  push.set(1, index_of(dim));
  push.set(2, index_of(rank));
  push.set(3, index_of(in.shape().dim(dim)));
  push.set(4, index_of(in.offset()));
  push.set(5, index_of(at.offset()));
  for (long d = 0; d < rank; ++d) {
    const auto i = static_cast<std::size_t>(d);
    push.set(6 + i, index_of(at.shape().dim(d)));
    push.set(10 + i, stride_of(in.strides()[i]));
    push.set(14 + i, stride_of(at.strides()[i]));
  }
  const ElementwiseGrid grid = elementwise_grid(device, n);
  launch(device, elementwise_launch("GATHERFWD_SPV", GATHERFWD_SPV, in.dtype(), std::move(push), grid),
         {shader_read(impl_of(index).storage()), shader_read(impl_of(input).storage()),
          shader_write(out->storage())});
  return Tensor(out);
}

Tensor masked_select_fwd(const Tensor& x, const Tensor& mask) {
  const Tensor flags = materialize_mask(x, mask);
  const Tensor data = x.contiguous();
  const long device = x.properties().device_id();
  const ScanResult scan = masked_scan(impl_of(flags), device);
  QUORL_CHECK(scan.total > 0, "masked_select failed: mask has no true elements, result is empty");
  const std::shared_ptr<TensorImpl> out = detail::make_empty_tensor(x.properties().dense(Shape{scan.total}));
  move_selected("MASKED_COMPACT_SPV", MASKED_COMPACT_SPV, x.dtype(), device, impl_of(data), impl_of(flags),
                scan, *out);
  return Tensor(out);
}

Tensor masked_select_bwd(const Tensor& mask, const Tensor& grad) {
  QUORL_CHECK(mask.dtype() == dtype_t::Bool, "masked_select failed: mask must have Bool dtype, got ",
              mask.dtype());
  const Tensor flags = mask.contiguous();
  const Tensor packed = grad.contiguous();
  const long device = mask.properties().device_id();
  const ScanResult scan = masked_scan(impl_of(flags), device);
  QUORL_CHECK(scan.total > 0, "masked_select failed: mask has no true elements, result is empty");
  QUORL_CHECK(packed.shape().numel() >= scan.total, "masked_select_bwd: grad holds ", packed.shape().numel(),
              " elements, fewer than the mask's ", scan.total, " true ones");
  // The scatter writes every element, zeros where the mask is not set.
  const std::shared_ptr<TensorImpl> out =
      detail::make_empty_tensor(mask.properties().dense(mask.shape(), grad.dtype()));
  move_selected("MASKED_SCATTERBWD_SPV", MASKED_SCATTERBWD_SPV, grad.dtype(), device, impl_of(packed),
                impl_of(flags), scan, *out);
  return Tensor(out);
}

}  // namespace quorl::gpu::vulkan
