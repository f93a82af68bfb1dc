/*
 * Refuses index_put, scatter and scatter_add on Vulkan tensors: each throws at once with a message
 * naming the operation, before it looks at its arguments, so neither the tensor nor the operands
 * are changed.
 */
#include "backends/gpu/vulkan/tensorimpl.h"
#include "quorl/exception.h"

namespace quorl::gpu::vulkan {

void TensorImpl::index_put(const std::vector<long>&, const std::vector<std::optional<long>>&,
                           const std::vector<std::optional<long>>&, const std::vector<long>&,
                           const DeviceTensor&) {
  QUORL_THROW("Vulkan index_put is not implemented yet");
}
void TensorImpl::scatter(long, const DeviceTensor&, const DeviceTensor&) {
  QUORL_THROW("Vulkan scatter is not implemented yet");
}
void TensorImpl::scatter_add(long, const DeviceTensor&, const DeviceTensor&) {
  QUORL_THROW("Vulkan scatter_add is not implemented yet");
}

}  // namespace quorl::gpu::vulkan
