// These operations are not written yet; each throws until its body lands here.
#pragma GCC diagnostic ignored "-Wunused-parameter"

#include "backends/cpu/kernels.h"
#include "quorl/backends/cpu/tensorimpl.h"

namespace quorl::cpu {

Tensor softmax_last_dim(const Tensor& input) { QUORL_THROW("softmax_last_dim is not implemented yet"); }

Tensor softmax_fwd(const Tensor& input, long dim) { QUORL_THROW("softmax_fwd is not implemented yet"); }

Tensor softmax_bwd(const Tensor& result, const Tensor& grad, long dim) {
  QUORL_THROW("softmax_bwd is not implemented yet");
}

Tensor log_softmax_last_dim_fwd(const Tensor& input) {
  QUORL_THROW("log_softmax_last_dim_fwd is not implemented yet");
}

Tensor log_softmax_last_dim_bwd(const Tensor& result, const Tensor& grad) {
  QUORL_THROW("log_softmax_last_dim_bwd is not implemented yet");
}

}  // namespace quorl::cpu
