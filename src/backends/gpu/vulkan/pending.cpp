// Weak placeholders that a real definition anywhere else replaces. This file goes once all have one.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "backends/gpu/vulkan/kernels.h"
namespace quorl::gpu::vulkan {
// The linker uses a weak definition only while no strong one with the same symbol is linked in.
// Namespace and parameter types are part of a C++ symbol, so a replacement has to repeat both
// exactly: with `int` in place of `long` it would be another function, and calls would still end
// up here. A strong definition inside a static archive is not pulled in merely to displace a weak
// one; its object has to be linked for some other reason.
[[gnu::weak]] Tensor make_empty_tensor(const TensorProperties& props) {
  QUORL_THROW("make_empty_tensor is not implemented yet");
}
// `data` carries no length, so the bytes expected behind it follow from the shape and type in
// `props` alone.
[[gnu::weak]] Tensor make_tensor_from_blob(const void* data, const TensorProperties& props) {
  QUORL_THROW("make_tensor_from_blob is not implemented yet");
}
[[gnu::weak]] Tensor clone_tensor(const Tensor& tensor) {
  QUORL_THROW("clone_tensor is not implemented yet");
}
[[gnu::weak]] Tensor arange_fwd(const Scalar& start, const Scalar& end, const Scalar& step,
                                const TensorProperties& props) {
  QUORL_THROW("arange_fwd is not implemented yet");
}
// The fills return nothing and name their target by a non-const reference. The body throws before
// it touches that target, so the tensor keeps its contents.
[[gnu::weak]] void fill_zero_tensor(Tensor& tensor) {
  QUORL_THROW("fill_zero_tensor is not implemented yet");
}
[[gnu::weak]] void fill_tensor(Tensor& tensor, const Scalar& value) {
  QUORL_THROW("fill_tensor is not implemented yet");
}
[[gnu::weak]] void fill_uniform_tensor(float low, float high, Tensor& tensor) {
  QUORL_THROW("fill_uniform_tensor is not implemented yet");
}
[[gnu::weak]] void fill_normal_tensor(float mean, float stddev, Tensor& tensor) {
  QUORL_THROW("fill_normal_tensor is not implemented yet");
}
[[gnu::weak]] Tensor stack_tensors(const std::vector<Tensor>& tensors, long dim) {
  QUORL_THROW("stack_tensors is not implemented yet");
}
[[gnu::weak]] Tensor cat_tensors(const std::vector<Tensor>& tensors, long dim) {
  QUORL_THROW("cat_tensors is not implemented yet");
}
[[gnu::weak]] Tensor gather_fwd(const Tensor& input, long dim, const Tensor& index) {
  QUORL_THROW("gather_fwd is not implemented yet");
}
[[gnu::weak]] Tensor masked_select_fwd(const Tensor& input, const Tensor& mask) {
  QUORL_THROW("masked_select_fwd is not implemented yet");
}
// The mask tells which positions the values of `grad` belong to, so the forward input is not among
// the parameters.
[[gnu::weak]] Tensor masked_select_bwd(const Tensor& mask, const Tensor& grad) {
  QUORL_THROW("masked_select_bwd is not implemented yet");
}
[[gnu::weak]] Tensor relu_fwd(const Tensor& input) { QUORL_THROW("relu_fwd is not implemented yet"); }
[[gnu::weak]] Tensor relu_bwd(const Tensor& input, const Tensor& grad) {
  QUORL_THROW("relu_bwd is not implemented yet");
}
[[gnu::weak]] Tensor leaky_relu_fwd(const Tensor& input, float slope) {
  QUORL_THROW("leaky_relu_fwd is not implemented yet");
}
[[gnu::weak]] Tensor leaky_relu_bwd(const Tensor& input, const Tensor& grad, float slope) {
  QUORL_THROW("leaky_relu_bwd is not implemented yet");
}
[[gnu::weak]] Tensor sigmoid_fwd(const Tensor& input) { QUORL_THROW("sigmoid_fwd is not implemented yet"); }
// Takes the forward result, where `relu_bwd` and `silu_bwd` take the forward input: the sigmoid's
// derivative is s·(1 − s), so a result of 0.5 gives 0.25 without the input. Both are plain
// `Tensor` arguments, so the compiler does not notice when a caller passes the wrong one.
[[gnu::weak]] Tensor sigmoid_bwd(const Tensor& result, const Tensor& grad) {
  QUORL_THROW("sigmoid_bwd is not implemented yet");
}
[[gnu::weak]] Tensor silu_fwd(const Tensor& input) { QUORL_THROW("silu_fwd is not implemented yet"); }
[[gnu::weak]] Tensor silu_bwd(const Tensor& input, const Tensor& grad) {
  QUORL_THROW("silu_bwd is not implemented yet");
}
[[gnu::weak]] Tensor atan_fwd(const Tensor& input) { QUORL_THROW("atan_fwd is not implemented yet"); }
// Needs the forward input, as the derivative is 1 / (1 + x²): an input of 1 gives 0.5.
[[gnu::weak]] Tensor atan_bwd(const Tensor& input, const Tensor& grad) {
  QUORL_THROW("atan_bwd is not implemented yet");
}
[[gnu::weak]] Tensor clamp_fwd(const Tensor& input, const Scalar& min, const Scalar& max) {
  QUORL_THROW("clamp_fwd is not implemented yet");
}
[[gnu::weak]] Tensor clamp_bwd(const Tensor& input, const Tensor& grad, const Scalar& min,
                               const Scalar& max) {
  QUORL_THROW("clamp_bwd is not implemented yet");
}
[[gnu::weak]] Tensor softmax_last_dim(const Tensor& input) {
  QUORL_THROW("softmax_last_dim is not implemented yet");
}
[[gnu::weak]] Tensor softmax_fwd(const Tensor& input, long dim) {
  QUORL_THROW("softmax_fwd is not implemented yet");
}
// Like `sigmoid_bwd` this takes the forward result, from which softmax's derivative can be written
// without the input. `dim` has to be the one the forward call used.
[[gnu::weak]] Tensor softmax_bwd(const Tensor& result, const Tensor& grad, long dim) {
  QUORL_THROW("softmax_bwd is not implemented yet");
}
[[gnu::weak]] Tensor log_softmax_last_dim_fwd(const Tensor& input) {
  QUORL_THROW("log_softmax_last_dim_fwd is not implemented yet");
}
[[gnu::weak]] Tensor log_softmax_last_dim_bwd(const Tensor& result, const Tensor& grad) {
  QUORL_THROW("log_softmax_last_dim_bwd is not implemented yet");
}
[[gnu::weak]] Tensor nll_loss_fwd(const Tensor& log_probs, const Tensor& target) {
  QUORL_THROW("nll_loss_fwd is not implemented yet");
}
// `classes` is passed separately because the log-probabilities are not a parameter here, and the
// targets alone do not tell how many classes there were.
[[gnu::weak]] Tensor nll_loss_bwd(const Tensor& target, const Tensor& out_grad, long classes) {
  QUORL_THROW("nll_loss_bwd is not implemented yet");
}
[[gnu::weak]] Tensor bce_loss_fwd(const Tensor& logits, const Tensor& target) {
  QUORL_THROW("bce_loss_fwd is not implemented yet");
}
[[gnu::weak]] Tensor bce_loss_bwd(const Tensor& logits, const Tensor& target, const Tensor& out_grad) {
  QUORL_THROW("bce_loss_bwd is not implemented yet");
}
[[gnu::weak]] Tensor conv2d_fwd(const Tensor& input, const Tensor& weight, const Tensor& bias,
                                const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                                const Size2d& dilation, long groups) {
  QUORL_THROW("conv2d_fwd is not implemented yet");
}
// The three gradients come back through the non-const references, so the caller supplies the
// tensors, and the order input, weight, bias matters: swapping two of them still compiles.
[[gnu::weak]] void conv2d_bwd(const Tensor& grad_output, const Tensor& input, const Tensor& weight,
                              Tensor& input_grad, Tensor& weight_grad, Tensor& bias_grad,
                              const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                              const Size2d& dilation, long groups) {
  QUORL_THROW("conv2d_bwd is not implemented yet");
}
// `output_padding` settles which output size is meant. With kernel 3, stride 2 and padding 1 a
// convolution maps heights 7 and 8 both to 4, so the way back from 4 is ambiguous without it.
[[gnu::weak]] Tensor conv_transpose2d_fwd(const Tensor& input, const Tensor& weight, const Tensor& bias,
                                          const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                                          const Size2d& output_padding, const Size2d& dilation, long groups) {
  QUORL_THROW("conv_transpose2d_fwd is not implemented yet");
}
[[gnu::weak]] void conv_transpose2d_bwd(const Tensor& grad_output, const Tensor& input, const Tensor& weight,
                                        Tensor& input_grad, Tensor& weight_grad, Tensor& bias_grad,
                                        const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                                        const Size2d& output_padding, const Size2d& dilation, long groups) {
  QUORL_THROW("conv_transpose2d_bwd is not implemented yet");
}
[[gnu::weak]] Tensor avg_pool2d_fwd(const Tensor& input, const Size2d& kernel, const Size2d& stride,
                                    const Size2d& padding) {
  QUORL_THROW("avg_pool2d_fwd is not implemented yet");
}
// The input's shape cannot be recovered from the gradient: with kernel 2, stride 2 and no padding,
// heights 4 and 5 both pool to 2. The caller therefore passes it.
[[gnu::weak]] Tensor avg_pool2d_bwd(const Tensor& grad, const Shape& input_shape, const Size2d& kernel,
                                    const Size2d& stride, const Size2d& padding) {
  QUORL_THROW("avg_pool2d_bwd is not implemented yet");
}
// The second result leaves through `indices`; `max_pool2d_bwd` takes those indices in place of the
// forward input.
[[gnu::weak]] Tensor max_pool2d_fwd(const Tensor& input, Tensor& indices, const Size2d& kernel,
                                    const Size2d& stride, const Size2d& padding, const Size2d& dilation) {
  QUORL_THROW("max_pool2d_fwd is not implemented yet");
}
[[gnu::weak]] Tensor max_pool2d_bwd(const Tensor& out_grad, const Tensor& indices, const Shape& input_shape,
                                    const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                                    const Size2d& dilation) {
  QUORL_THROW("max_pool2d_bwd is not implemented yet");
}
[[gnu::weak]] Tensor upsample_fwd(const Tensor& input, long in_h, long in_w, long out_h, long out_w,
                                  UpsampleMode mode, bool align_corners) {
  QUORL_THROW("upsample_fwd is not implemented yet");
}
// The full input shape is passed here, while the forward call takes only the two input extents.
[[gnu::weak]] Tensor upsample_bwd(const Tensor& grad, const Shape& input_shape, long out_h, long out_w,
                                  UpsampleMode mode, bool align_corners) {
  QUORL_THROW("upsample_bwd is not implemented yet");
}
// The running statistics are non-const references, separate from the returned triple, so the
// signature lets a call change them in place.
[[gnu::weak]] TensorTriple batchnorm2d_fwd(const Tensor& input, const Tensor& weight, const Tensor& bias,
                                           Tensor& running_mean, Tensor& running_var, float momentum,
                                           float eps, bool training) {
  QUORL_THROW("batchnorm2d_fwd is not implemented yet");
}
// Of the three gradients, that of the input goes through `in_grad`, and the returned pair leaves
// room for the other two. The running statistics are no parameters; the batch's own are.
[[gnu::weak]] TensorPair batchnorm2d_bwd(Tensor& in_grad, const Tensor& out_grad, const Tensor& input,
                                         const Tensor& weight, const Tensor& batch_mean,
                                         const Tensor& batch_spread, float eps) {
  QUORL_THROW("batchnorm2d_bwd is not implemented yet");
}
[[gnu::weak]] void gpu_sync(device_t device, long index) { QUORL_THROW("gpu_sync is not implemented yet"); }
[[gnu::weak]] void gpu_enable_validation(device_t device) {
  QUORL_THROW("gpu_enable_validation is not implemented yet");
}
// QUORL_THROW ends the body, so no return value is needed. A query therefore raises an exception
// and does not answer false, which a caller probing for a device has to expect.
[[gnu::weak]] bool gpu_available(device_t device) { QUORL_THROW("gpu_available is not implemented yet"); }
[[gnu::weak]] std::size_t gpu_device_count(device_t device) {
  QUORL_THROW("gpu_device_count is not implemented yet");
}
[[gnu::weak]] std::string gpu_device_name(device_t device, long index) {
  QUORL_THROW("gpu_device_name is not implemented yet");
}
[[gnu::weak]] gpu::vulkan::VkSegAllocStats gpu_device_memory_stats(device_t device, long index) {
  QUORL_THROW("gpu_device_memory_stats is not implemented yet");
}
[[gnu::weak]] void gpu_release_empty_segments(device_t device, long index) {
  QUORL_THROW("gpu_release_empty_segments is not implemented yet");
}
// The parameter list equals that of `conv2d_fwd`, as the declaration in winograd.h uses the same
// `Kernel` type for both; a change to one signature has to be made to the other.
[[gnu::weak]] Tensor conv2d_fwd_winograd(const Tensor& input, const Tensor& weight, const Tensor& bias,
                                         const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                                         const Size2d& dilation, long groups) {
  QUORL_THROW("conv2d_fwd_winograd is not implemented yet");
}
}  // namespace quorl::gpu::vulkan
