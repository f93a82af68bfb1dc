/*
 * Fills the dispatcher's table for the CPU device: it registers the SIMD backend once, then binds
 * operator objects of the enclosing namespace to the kernels of the same or a similar name in
 * `cpu`. Nothing is computed here; the function only links an operator and a dispatch key to a
 * kernel. Nearly all operators use one key with mode `Any`, and only the 2D convolution is split
 * by gradient mode.
 */
#include "backends/backend_init.h"
#include "backends/cpu/kernels.h"

namespace quorl {

void cpu_init(Dispatcher& dispatcher) {
  // This device and backend pair is the one that all three keys below carry; they differ in their
  // mode alone.
  dispatcher.register_backend(device_t::CPU, backend_t::SIMD);

  constexpr dispatch_key_t any{device_t::CPU, backend_t::SIMD, dispatch_mode_t::Any};

  // The unqualified name on the left is the operator, and the `cpu::` name is the kernel it is
  // bound to, so the two must be kept in step by hand.
  make_empty_tensor.implement(dispatcher, any, cpu::make_empty_tensor);
  make_tensor_from_blob.implement(dispatcher, any, cpu::make_tensor_from_blob);
  clone_tensor.implement(dispatcher, any, cpu::clone_tensor);
  make_tensor_from_shared_mem_file.implement(dispatcher, any, cpu::make_tensor_from_shared_mem_file);
  fill_zero_tensor.implement(dispatcher, any, cpu::fill_zero_tensor);
  fill_tensor.implement(dispatcher, any, cpu::fill_tensor);
  fill_uniform_tensor.implement(dispatcher, any, cpu::fill_uniform_tensor);
  fill_normal_tensor.implement(dispatcher, any, cpu::fill_normal_tensor);
  relu_fwd.implement(dispatcher, any, cpu::relu_fwd);
  relu_bwd.implement(dispatcher, any, cpu::relu_bwd);
  leaky_relu_fwd.implement(dispatcher, any, cpu::leaky_relu_fwd);
  leaky_relu_bwd.implement(dispatcher, any, cpu::leaky_relu_bwd);
  sigmoid_fwd.implement(dispatcher, any, cpu::sigmoid_fwd);
  sigmoid_bwd.implement(dispatcher, any, cpu::sigmoid_bwd);
  silu_fwd.implement(dispatcher, any, cpu::silu_fwd);
  silu_bwd.implement(dispatcher, any, cpu::silu_bwd);
  atan_fwd.implement(dispatcher, any, cpu::atan_fwd);
  atan_bwd.implement(dispatcher, any, cpu::atan_bwd);
  arange_fwd.implement(dispatcher, any, cpu::arange_fwd);
  clamp_fwd.implement(dispatcher, any, cpu::clamp_fwd);
  clamp_bwd.implement(dispatcher, any, cpu::clamp_bwd);
  // Bound without a backward partner here, unlike `log_softmax_last_dim_fwd` below.
  softmax_last_dim.implement(dispatcher, any, cpu::softmax_last_dim);
  softmax_fwd.implement(dispatcher, any, cpu::softmax_fwd);
  softmax_bwd.implement(dispatcher, any, cpu::softmax_bwd);
  log_softmax_last_dim_fwd.implement(dispatcher, any, cpu::log_softmax_last_dim_fwd);
  log_softmax_last_dim_bwd.implement(dispatcher, any, cpu::log_softmax_last_dim_bwd);
  nll_loss_fwd.implement(dispatcher, any, cpu::nll_loss_fwd);
  nll_loss_bwd.implement(dispatcher, any, cpu::nll_loss_bwd);
  bce_loss_fwd.implement(dispatcher, any, cpu::bce_loss_fwd);
  bce_loss_bwd.implement(dispatcher, any, cpu::bce_loss_bwd);
  constexpr dispatch_key_t grad_on{device_t::CPU, backend_t::SIMD, dispatch_mode_t::GradEnabled};
  constexpr dispatch_key_t grad_off{device_t::CPU, backend_t::SIMD, dispatch_mode_t::GradDisabled};
  // One operator gets two kernels, chosen by gradient mode: with gradients enabled the key leads
  // to `cpu::conv2d_fwd`, with gradients disabled to `cpu::conv2d_fwd_winograd`. Callers see a
  // single operator, so a change to the arguments or the meaning of one kernel has to be made in
  // the other too.
  conv2d_fwd.implement(dispatcher, grad_on, cpu::conv2d_fwd);
  conv2d_fwd.implement(dispatcher, grad_off, cpu::conv2d_fwd_winograd);
  // Bound under the gradient-enabled key alone, which pairs it with `cpu::conv2d_fwd` and not with
  // the Winograd kernel.
  conv2d_bwd.implement(dispatcher, grad_on, cpu::conv2d_bwd);
  conv_transpose2d_fwd.implement(dispatcher, any, cpu::conv_transpose2d_fwd);
  conv_transpose2d_bwd.implement(dispatcher, any, cpu::conv_transpose2d_bwd);
  // This and the two joining operators below get no backward kernel here, whereas
  // `masked_select_fwd` has one.
  gather_fwd.implement(dispatcher, any, cpu::gather_fwd);
  cat_tensors.implement(dispatcher, any, cpu::cat_tensors);
  stack_tensors.implement(dispatcher, any, cpu::stack_tensors);
  masked_select_fwd.implement(dispatcher, any, cpu::masked_select_fwd);
  masked_select_bwd.implement(dispatcher, any, cpu::masked_select_bwd);
  batchnorm2d_fwd.implement(dispatcher, any, cpu::batchnorm2d_fwd);
  batchnorm2d_bwd.implement(dispatcher, any, cpu::batchnorm2d_bwd);
  avg_pool2d_fwd.implement(dispatcher, any, cpu::avg_pool2d_fwd);
  avg_pool2d_bwd.implement(dispatcher, any, cpu::avg_pool2d_bwd);
  max_pool2d_fwd.implement(dispatcher, any, cpu::max_pool2d_fwd);
  max_pool2d_bwd.implement(dispatcher, any, cpu::max_pool2d_bwd);
  upsample_fwd.implement(dispatcher, any, cpu::upsample_fwd);
  upsample_bwd.implement(dispatcher, any, cpu::upsample_bwd);
}

}  // namespace quorl
