// These operations are not written yet; each throws until its body lands here.
#pragma GCC diagnostic ignored "-Wunused-parameter"

#include "backends/cpu/kernels.h"
#include "quorl/backends/cpu/tensorimpl.h"

namespace quorl::cpu {

Tensor avg_pool2d_fwd(const Tensor& input, const Size2d& kernel, const Size2d& stride,
                      const Size2d& padding) {
  QUORL_THROW("avg_pool2d_fwd is not implemented yet");
}

Tensor avg_pool2d_bwd(const Tensor& grad, const Shape& input_shape, const Size2d& kernel,
                      const Size2d& stride, const Size2d& padding) {
  QUORL_THROW("avg_pool2d_bwd is not implemented yet");
}

Tensor max_pool2d_fwd(const Tensor& input, Tensor& indices, const Size2d& kernel, const Size2d& stride,
                      const Size2d& padding, const Size2d& dilation) {
  QUORL_THROW("max_pool2d_fwd is not implemented yet");
}

Tensor max_pool2d_bwd(const Tensor& out_grad, const Tensor& indices, const Shape& input_shape,
                      const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                      const Size2d& dilation) {
  QUORL_THROW("max_pool2d_bwd is not implemented yet");
}

}  // namespace quorl::cpu
