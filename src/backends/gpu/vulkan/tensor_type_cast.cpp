/*
 * Meets the interface's element type conversion by throwing; the requested type is ignored.
 */
#include "backends/gpu/vulkan/tensorimpl.h"
#include "quorl/exception.h"

namespace quorl::gpu::vulkan {

DeviceTensor::Ptr TensorImpl::type_cast(dtype_t) const {
  QUORL_THROW("Vulkan type_cast is not implemented yet");
}

}  // namespace quorl::gpu::vulkan
