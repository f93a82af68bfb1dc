/*
 * Meets the interface's search for distinct elements by throwing, whichever extra results are
 * requested.
 */
#include "backends/gpu/vulkan/tensorimpl.h"
#include "quorl/exception.h"

namespace quorl::gpu::vulkan {

std::tuple<DeviceTensor::Ptr, DeviceTensor::Ptr, DeviceTensor::Ptr> TensorImpl::unique(bool, bool) const {
  QUORL_THROW("Vulkan unique is not implemented yet");
}

}  // namespace quorl::gpu::vulkan
