// These operations are not written yet; each throws until its body lands here.
#pragma GCC diagnostic ignored "-Wunused-parameter"

#include "quorl/backends/cpu/tensorimpl.h"

namespace quorl::cpu {

using Ptr = DeviceTensor::Ptr;

Ptr TensorImpl::max() const { QUORL_THROW("TensorImpl::max is not implemented yet"); }

Ptr TensorImpl::min() const { QUORL_THROW("TensorImpl::min is not implemented yet"); }

Ptr TensorImpl::sum() const { QUORL_THROW("TensorImpl::sum is not implemented yet"); }

Ptr TensorImpl::mean() const { QUORL_THROW("TensorImpl::mean is not implemented yet"); }

Ptr TensorImpl::sum(long dim) const { QUORL_THROW("TensorImpl::sum is not implemented yet"); }

Ptr TensorImpl::amax(long dim) const { QUORL_THROW("TensorImpl::amax is not implemented yet"); }

Ptr TensorImpl::amin(long dim) const { QUORL_THROW("TensorImpl::amin is not implemented yet"); }

Ptr TensorImpl::argmax(long dim) const { QUORL_THROW("TensorImpl::argmax is not implemented yet"); }

Ptr TensorImpl::argmin(long dim) const { QUORL_THROW("TensorImpl::argmin is not implemented yet"); }

std::tuple<Ptr, Ptr> TensorImpl::max(long dim) const {
  QUORL_THROW("TensorImpl::max is not implemented yet");
}

std::tuple<Ptr, Ptr> TensorImpl::min(long dim) const {
  QUORL_THROW("TensorImpl::min is not implemented yet");
}

std::tuple<Ptr, Ptr> TensorImpl::max_last_dim() const {
  QUORL_THROW("TensorImpl::max_last_dim is not implemented yet");
}

}  // namespace quorl::cpu
