/*
 * Meets the interface's top-k selection by throwing; k, dimension and direction are ignored.
 */
#include "backends/gpu/vulkan/tensorimpl.h"
#include "quorl/exception.h"

namespace quorl::gpu::vulkan {

std::tuple<DeviceTensor::Ptr, DeviceTensor::Ptr> TensorImpl::topk(long, long, bool) const {
  QUORL_THROW("Vulkan topk is not implemented yet");
}

}  // namespace quorl::gpu::vulkan
