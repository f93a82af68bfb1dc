/*
 * Defines the reductions of the Vulkan `TensorImpl`, each of which throws an exception that names
 * the operation. These are ordinary strong definitions, unlike weak ones, so a second definition
 * in another source file is a duplicate symbol at link time: a body has to be replaced here.
 */
#include "backends/gpu/vulkan/tensorimpl.h"
#include "quorl/exception.h"

namespace quorl::gpu::vulkan {

DeviceTensor::Ptr TensorImpl::max() const { QUORL_THROW("Vulkan max is not implemented yet"); }
DeviceTensor::Ptr TensorImpl::min() const { QUORL_THROW("Vulkan min is not implemented yet"); }
DeviceTensor::Ptr TensorImpl::sum() const { QUORL_THROW("Vulkan sum is not implemented yet"); }
// Overloads share one text, so the message does not tell whether the whole-tensor or the
// per-dimension form was called.
DeviceTensor::Ptr TensorImpl::sum(long) const { QUORL_THROW("Vulkan sum is not implemented yet"); }
DeviceTensor::Ptr TensorImpl::amax(long) const { QUORL_THROW("Vulkan amax is not implemented yet"); }
DeviceTensor::Ptr TensorImpl::amin(long) const { QUORL_THROW("Vulkan amin is not implemented yet"); }
DeviceTensor::Ptr TensorImpl::argmax(long) const { QUORL_THROW("Vulkan argmax is not implemented yet"); }
DeviceTensor::Ptr TensorImpl::argmin(long) const { QUORL_THROW("Vulkan argmin is not implemented yet"); }
std::tuple<DeviceTensor::Ptr, DeviceTensor::Ptr> TensorImpl::max(long) const {
  QUORL_THROW("Vulkan max is not implemented yet");
}
std::tuple<DeviceTensor::Ptr, DeviceTensor::Ptr> TensorImpl::min(long) const {
  QUORL_THROW("Vulkan min is not implemented yet");
}
std::tuple<DeviceTensor::Ptr, DeviceTensor::Ptr> TensorImpl::max_last_dim() const {
  QUORL_THROW("Vulkan max_last_dim is not implemented yet");
}
DeviceTensor::Ptr TensorImpl::mean() const { QUORL_THROW("Vulkan mean is not implemented yet"); }

}  // namespace quorl::gpu::vulkan
