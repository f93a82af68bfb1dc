/*
 * Meets the tensor interface's matrix product by throwing, so a caller gets an exception.
 */
#include "backends/gpu/vulkan/tensorimpl.h"
#include "quorl/exception.h"

namespace quorl::gpu::vulkan {

DeviceTensor::Ptr TensorImpl::matmul(const DeviceTensor&) const {
  QUORL_THROW("Vulkan matmul is not implemented yet");
}

}  // namespace quorl::gpu::vulkan
