// These operations are not written yet; each throws until its body lands here.
#pragma GCC diagnostic ignored "-Wunused-parameter"

#include "quorl/backends/cpu/tensorimpl.h"

namespace quorl::cpu {

using Ptr = DeviceTensor::Ptr;

Ptr TensorImpl::eq(const DeviceTensor& other) const { QUORL_THROW("TensorImpl::eq is not implemented yet"); }

Ptr TensorImpl::ne(const DeviceTensor& other) const { QUORL_THROW("TensorImpl::ne is not implemented yet"); }

Ptr TensorImpl::where(const DeviceTensor& input, const DeviceTensor& other) const {
  QUORL_THROW("TensorImpl::where is not implemented yet");
}

void TensorImpl::masked_fill_(const DeviceTensor& mask, const Scalar& value) {
  QUORL_THROW("TensorImpl::masked_fill_ is not implemented yet");
}

}  // namespace quorl::cpu
