// These operations are not written yet; each throws until its body lands here.
#pragma GCC diagnostic ignored "-Wunused-parameter"

#include "backends/cpu/kernels.h"
#include "quorl/backends/cpu/tensorimpl.h"

namespace quorl::cpu {

Tensor relu_fwd(const Tensor& input) { QUORL_THROW("relu_fwd is not implemented yet"); }

Tensor relu_bwd(const Tensor& input, const Tensor& grad) { QUORL_THROW("relu_bwd is not implemented yet"); }

Tensor leaky_relu_fwd(const Tensor& input, float slope) {
  QUORL_THROW("leaky_relu_fwd is not implemented yet");
}

Tensor leaky_relu_bwd(const Tensor& input, const Tensor& grad, float slope) {
  QUORL_THROW("leaky_relu_bwd is not implemented yet");
}

Tensor sigmoid_fwd(const Tensor& input) { QUORL_THROW("sigmoid_fwd is not implemented yet"); }

Tensor sigmoid_bwd(const Tensor& result, const Tensor& grad) {
  QUORL_THROW("sigmoid_bwd is not implemented yet");
}

Tensor silu_fwd(const Tensor& input) { QUORL_THROW("silu_fwd is not implemented yet"); }

Tensor silu_bwd(const Tensor& input, const Tensor& grad) { QUORL_THROW("silu_bwd is not implemented yet"); }

Tensor atan_fwd(const Tensor& input) { QUORL_THROW("atan_fwd is not implemented yet"); }

Tensor atan_bwd(const Tensor& input, const Tensor& grad) { QUORL_THROW("atan_bwd is not implemented yet"); }

}  // namespace quorl::cpu
