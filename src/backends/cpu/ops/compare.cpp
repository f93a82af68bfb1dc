// These operations are not written yet; each throws until its body lands here.
#pragma GCC diagnostic ignored "-Wunused-parameter"

#include "quorl/backends/cpu/tensorimpl.h"

namespace quorl::cpu {

using Ptr = DeviceTensor::Ptr;

Ptr TensorImpl::gt(const Scalar& value) const { QUORL_THROW("TensorImpl::gt is not implemented yet"); }

Ptr TensorImpl::ge(const Scalar& value) const { QUORL_THROW("TensorImpl::ge is not implemented yet"); }

Ptr TensorImpl::lt(const Scalar& value) const { QUORL_THROW("TensorImpl::lt is not implemented yet"); }

Ptr TensorImpl::le(const Scalar& value) const { QUORL_THROW("TensorImpl::le is not implemented yet"); }

}  // namespace quorl::cpu
