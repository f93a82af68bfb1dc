// These operations are not written yet; each throws until its body lands here.
#pragma GCC diagnostic ignored "-Wunused-parameter"

#include "backends/cpu/kernels.h"
#include "quorl/backends/cpu/tensorimpl.h"

namespace quorl::cpu {

using Ptr = DeviceTensor::Ptr;

Tensor gather_fwd(const Tensor& input, long dim, const Tensor& index) {
  QUORL_THROW("gather_fwd is not implemented yet");
}

Tensor masked_select_fwd(const Tensor& input, const Tensor& mask) {
  QUORL_THROW("masked_select_fwd is not implemented yet");
}

Tensor masked_select_bwd(const Tensor& mask, const Tensor& grad) {
  QUORL_THROW("masked_select_bwd is not implemented yet");
}

std::tuple<Ptr, Ptr> TensorImpl::topk(long k, long dim, bool largest) const {
  QUORL_THROW("TensorImpl::topk is not implemented yet");
}

std::tuple<Ptr, Ptr, Ptr> TensorImpl::unique(bool return_inverse, bool return_counts) const {
  QUORL_THROW("TensorImpl::unique is not implemented yet");
}

}  // namespace quorl::cpu
