/*
 * Defines the Vulkan tensor's comparisons, selections and masked fill as functions that throw an
 * exception naming the operation.
 */
#include "backends/gpu/vulkan/tensorimpl.h"
#include "quorl/exception.h"

namespace quorl::gpu::vulkan {

// No return statement follows the throw, so a caller gets the exception and not a null pointer to
// test for.
DeviceTensor::Ptr TensorImpl::eq(const DeviceTensor&) const {
  QUORL_THROW("Vulkan eq is not implemented yet");
}
DeviceTensor::Ptr TensorImpl::ne(const DeviceTensor&) const {
  QUORL_THROW("Vulkan ne is not implemented yet");
}
DeviceTensor::Ptr TensorImpl::gt(const Scalar&) const { QUORL_THROW("Vulkan gt is not implemented yet"); }
DeviceTensor::Ptr TensorImpl::ge(const Scalar&) const { QUORL_THROW("Vulkan ge is not implemented yet"); }
DeviceTensor::Ptr TensorImpl::lt(const Scalar&) const { QUORL_THROW("Vulkan lt is not implemented yet"); }
DeviceTensor::Ptr TensorImpl::le(const Scalar&) const { QUORL_THROW("Vulkan le is not implemented yet"); }
DeviceTensor::Ptr TensorImpl::minimum(const DeviceTensor&) const {
  QUORL_THROW("Vulkan minimum is not implemented yet");
}
DeviceTensor::Ptr TensorImpl::maximum(const DeviceTensor&) const {
  QUORL_THROW("Vulkan maximum is not implemented yet");
}
DeviceTensor::Ptr TensorImpl::where(const DeviceTensor&, const DeviceTensor&) const {
  QUORL_THROW("Vulkan where is not implemented yet");
}
// Unlike the const functions above, this one is declared to work in place; it throws before any
// element changes, so the tensor is as it was if the exception is caught.
void TensorImpl::masked_fill_(const DeviceTensor&, const Scalar&) {
  QUORL_THROW("Vulkan masked_fill_ is not implemented yet");
}

}  // namespace quorl::gpu::vulkan
