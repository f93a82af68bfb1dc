// These operations are not written yet; each throws until its body lands here.
#pragma GCC diagnostic ignored "-Wunused-parameter"

#include "backends/cpu/kernels.h"
#include "quorl/backends/cpu/tensorimpl.h"

namespace quorl::cpu {

TensorTriple batchnorm2d_fwd(const Tensor& input, const Tensor& weight, const Tensor& bias,
                             Tensor& running_mean, Tensor& running_var, float momentum, float eps,
                             bool training) {
  QUORL_THROW("batchnorm2d_fwd is not implemented yet");
}

TensorPair batchnorm2d_bwd(Tensor& in_grad, const Tensor& out_grad, const Tensor& input, const Tensor& weight,
                           const Tensor& batch_mean, const Tensor& batch_spread, float eps) {
  QUORL_THROW("batchnorm2d_bwd is not implemented yet");
}

}  // namespace quorl::cpu
