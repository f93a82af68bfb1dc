// These operations are not written yet; each throws until its body lands here.
#pragma GCC diagnostic ignored "-Wunused-parameter"

#include "backends/cpu/kernels.h"
#include "quorl/backends/cpu/tensorimpl.h"

namespace quorl::cpu {

Tensor clamp_fwd(const Tensor& input, const Scalar& min, const Scalar& max) {
  QUORL_THROW("clamp_fwd is not implemented yet");
}

Tensor clamp_bwd(const Tensor& input, const Tensor& grad, const Scalar& min, const Scalar& max) {
  QUORL_THROW("clamp_bwd is not implemented yet");
}

}  // namespace quorl::cpu
