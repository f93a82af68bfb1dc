// These operations are not written yet; each throws until its body lands here.
#pragma GCC diagnostic ignored "-Wunused-parameter"

#include "backends/cpu/kernels.h"
#include "quorl/backends/cpu/tensorimpl.h"

namespace quorl::cpu {

Tensor conv2d_fwd(const Tensor& input, const Tensor& weight, const Tensor& bias, const Size2d& kernel,
                  const Size2d& stride, const Size2d& padding, const Size2d& dilation, long groups) {
  QUORL_THROW("conv2d_fwd is not implemented yet");
}

void conv2d_bwd(const Tensor& grad_output, const Tensor& input, const Tensor& weight, Tensor& input_grad,
                Tensor& weight_grad, Tensor& bias_grad, const Size2d& kernel, const Size2d& stride,
                const Size2d& padding, const Size2d& dilation, long groups) {
  QUORL_THROW("conv2d_bwd is not implemented yet");
}

Tensor conv_transpose2d_fwd(const Tensor& input, const Tensor& weight, const Tensor& bias,
                            const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                            const Size2d& output_padding, const Size2d& dilation, long groups) {
  QUORL_THROW("conv_transpose2d_fwd is not implemented yet");
}

void conv_transpose2d_bwd(const Tensor& grad_output, const Tensor& input, const Tensor& weight,
                          Tensor& input_grad, Tensor& weight_grad, Tensor& bias_grad, const Size2d& kernel,
                          const Size2d& stride, const Size2d& padding, const Size2d& output_padding,
                          const Size2d& dilation, long groups) {
  QUORL_THROW("conv_transpose2d_bwd is not implemented yet");
}

Tensor conv2d_fwd_winograd(const Tensor& input, const Tensor& weight, const Tensor& bias,
                           const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                           const Size2d& dilation, long groups) {
  QUORL_THROW("conv2d_fwd_winograd is not implemented yet");
}

}  // namespace quorl::cpu
