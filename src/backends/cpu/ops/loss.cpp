// These operations are not written yet; each throws until its body lands here.
#pragma GCC diagnostic ignored "-Wunused-parameter"

#include "backends/cpu/kernels.h"
#include "quorl/backends/cpu/tensorimpl.h"

namespace quorl::cpu {

Tensor nll_loss_fwd(const Tensor& log_probs, const Tensor& target) {
  QUORL_THROW("nll_loss_fwd is not implemented yet");
}

Tensor nll_loss_bwd(const Tensor& target, const Tensor& out_grad, long classes) {
  QUORL_THROW("nll_loss_bwd is not implemented yet");
}

Tensor bce_loss_fwd(const Tensor& logits, const Tensor& target) {
  QUORL_THROW("bce_loss_fwd is not implemented yet");
}

Tensor bce_loss_bwd(const Tensor& logits, const Tensor& target, const Tensor& out_grad) {
  QUORL_THROW("bce_loss_bwd is not implemented yet");
}

}  // namespace quorl::cpu
