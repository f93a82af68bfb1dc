// These operations are not written yet; each throws until its body lands here.
#pragma GCC diagnostic ignored "-Wunused-parameter"

#include "quorl/backends/cpu/tensorimpl.h"

namespace quorl::cpu {

using Ptr = DeviceTensor::Ptr;

void TensorImpl::add(const DeviceTensor& other) { QUORL_THROW("TensorImpl::add is not implemented yet"); }

void TensorImpl::add(const Scalar& value) { QUORL_THROW("TensorImpl::add is not implemented yet"); }

void TensorImpl::sub(const DeviceTensor& other) { QUORL_THROW("TensorImpl::sub is not implemented yet"); }

void TensorImpl::sub(const Scalar& value) { QUORL_THROW("TensorImpl::sub is not implemented yet"); }

void TensorImpl::mul(const DeviceTensor& other) { QUORL_THROW("TensorImpl::mul is not implemented yet"); }

void TensorImpl::mul(const Scalar& value) { QUORL_THROW("TensorImpl::mul is not implemented yet"); }

void TensorImpl::div(const DeviceTensor& other) { QUORL_THROW("TensorImpl::div is not implemented yet"); }

void TensorImpl::div(const Scalar& value) { QUORL_THROW("TensorImpl::div is not implemented yet"); }

Ptr TensorImpl::minimum(const DeviceTensor& other) const {
  QUORL_THROW("TensorImpl::minimum is not implemented yet");
}

Ptr TensorImpl::maximum(const DeviceTensor& other) const {
  QUORL_THROW("TensorImpl::maximum is not implemented yet");
}

}  // namespace quorl::cpu
