/*
 * Defines the Vulkan tensor's arithmetic and elementwise math as functions that throw an exception
 * naming the operation.
 */
#include "backends/gpu/vulkan/tensorimpl.h"
#include "quorl/exception.h"

namespace quorl::gpu::vulkan {

// The operand is unnamed because it is not read: the call throws whatever its shape, type or
// device.
void TensorImpl::add(const DeviceTensor&) { QUORL_THROW("Vulkan add is not implemented yet"); }
void TensorImpl::add(const Scalar&) { QUORL_THROW("Vulkan add is not implemented yet"); }
void TensorImpl::sub(const DeviceTensor&) { QUORL_THROW("Vulkan sub is not implemented yet"); }
void TensorImpl::sub(const Scalar&) { QUORL_THROW("Vulkan sub is not implemented yet"); }
void TensorImpl::mul(const DeviceTensor&) { QUORL_THROW("Vulkan mul is not implemented yet"); }
void TensorImpl::mul(const Scalar&) { QUORL_THROW("Vulkan mul is not implemented yet"); }
void TensorImpl::div(const DeviceTensor&) { QUORL_THROW("Vulkan div is not implemented yet"); }
void TensorImpl::div(const Scalar&) { QUORL_THROW("Vulkan div is not implemented yet"); }
// These return nothing, so the exception is a caller's only sign that no result was computed; the
// tensor keeps its elements.
void TensorImpl::neg() { QUORL_THROW("Vulkan neg is not implemented yet"); }
void TensorImpl::exp() { QUORL_THROW("Vulkan exp is not implemented yet"); }
void TensorImpl::pow(const Scalar&) { QUORL_THROW("Vulkan pow is not implemented yet"); }
void TensorImpl::sqrt() { QUORL_THROW("Vulkan sqrt is not implemented yet"); }
void TensorImpl::invsqrt() { QUORL_THROW("Vulkan invsqrt is not implemented yet"); }

}  // namespace quorl::gpu::vulkan
