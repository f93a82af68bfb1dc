// These operations are not written yet; each throws until its body lands here.
#pragma GCC diagnostic ignored "-Wunused-parameter"

#include "quorl/backends/cpu/tensorimpl.h"

namespace quorl::cpu {

using Ptr = DeviceTensor::Ptr;

void TensorImpl::neg() { QUORL_THROW("TensorImpl::neg is not implemented yet"); }

void TensorImpl::exp() { QUORL_THROW("TensorImpl::exp is not implemented yet"); }

void TensorImpl::pow(const Scalar& exponent) { QUORL_THROW("TensorImpl::pow is not implemented yet"); }

void TensorImpl::sqrt() { QUORL_THROW("TensorImpl::sqrt is not implemented yet"); }

void TensorImpl::invsqrt() { QUORL_THROW("TensorImpl::invsqrt is not implemented yet"); }

Ptr TensorImpl::type_cast(dtype_t new_type) const {
  QUORL_THROW("TensorImpl::type_cast is not implemented yet");
}

}  // namespace quorl::cpu
