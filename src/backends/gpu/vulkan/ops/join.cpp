#include "backends/gpu/vulkan/ops/join.h"

#include <memory>
#include <vector>

#include "backends/common/join_checks.h"
#include "backends/gpu/vulkan/shaders/copy.h"
#include "backends/gpu/vulkan/shaders/scatter.h"
#include "backends/gpu/vulkan/tensorimpl.h"
#include "backends/gpu/vulkan/vulkan_helpers.h"
#include "quorl/exception.h"
#include "quorl/math_utils.h"
#include "quorl/tensor.h"

// Concatenation allocates the result once and writes each entry into its slab of it, one launch per entry
// wherever the entry's layout allows.
namespace quorl::gpu::vulkan {
namespace {

// Off dimension 0 the slabs are strided, and the strided copies take four dimensions.
constexpr long kMaxStridedRank = 4;

// A dense entry as one flat block of the result from element `offset`.
void copy_block(const TensorImpl& entry, dtype_t dtype, const TensorImpl& result, long offset) {
  const long device = result.device_id();
  const u32 n = launch_count_of(entry.properties().shape().numel());
  const ElementwiseGrid grid = elementwise_grid(device, n);
  launch(device,
         elementwise_launch("COPY_SPV", COPY_SPV, dtype, VkShaderConstants(n, launch_count_of(offset)), grid),
         {shader_read(entry.storage()), shader_write(result.storage())});
}

// The copy along dimension 0 and the strided scatter elsewhere have a body for every numeric type.
void check_kernel_type(long dim, const Tensor& reference) {
  check_shader_type(dim == 0 ? COPY_SPV : SCATTER_SPV, reference);
}

}  // namespace

Tensor cat_tensors(const std::vector<Tensor>& tensors, long dim) {
  if (tensors.empty()) return Tensor();
  const CatPlan plan = check_cat(check_kernel_type, tensors, dim);
  const TensorProperties& props = plan.result;
  const long rank = props.shape().rang();
  QUORL_CHECK(plan.dim == 0 || rank <= kMaxStridedRank,
              "cat failed: Vulkan cat supports up to 4D tensors, got rang=", rank);
  for (const Tensor& tensor : tensors) {
    QUORL_CHECK(!tensor.defined() || tensor.properties().device_id() == props.device_id(),
                "cat failed: tensor on GPU device ", tensor.properties().device_id(), " ~ ",
                props.device_id());
  }

  const std::shared_ptr<TensorImpl> result = detail::make_empty_tensor(props);
  const std::vector<long>& strides = props.strides();
  const dtype_t dtype = bytes_type(props.dtype());
  long start = 0;
  for (const Tensor& tensor : tensors) {
    if (!tensor.defined()) continue;
    const TensorImpl& entry = impl_of(tensor);
    const Shape& shape = tensor.shape();
    const long offset = start * strides[static_cast<std::size_t>(plan.dim)];
    if (plan.dim == 0 && tensor.is_contiguous() && tensor.storage_offset() == 0) {
      copy_block(entry, dtype, *result, offset);
    } else {
      TensorImpl slab(props.clone().with_shape(shape).with_strides(strides).with_offset(offset),
                      result->storage());
      slab.assign_from(entry);
    }
    start += shape.dim(plan.dim);
  }
  return Tensor(result);
}

Tensor stack_tensors(const std::vector<Tensor>& tensors, long dim) {
  if (tensors.empty()) return Tensor();
  dim = check_stack(tensors, dim);
  std::vector<Tensor> widened;
  widened.reserve(tensors.size());
  for (const Tensor& tensor : tensors) widened.push_back(tensor.unsqueeze(dim));
  return cat_tensors(widened, dim);
}

}  // namespace quorl::gpu::vulkan
