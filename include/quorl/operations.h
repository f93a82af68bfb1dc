/*
 * Declares the library's operations as compile-time objects whose type carries both the name as
 * text and the signature, so changing a parameter here changes the type that back ends build on.
 * Many operations come as a forward and a backward form: the backward one takes the incoming
 * gradient, whatever the derivative needs (input, result, mask or shape) and the settings of the
 * forward call, which must match. Results return by value or through non-const `Tensor&`
 * parameters that the caller supplies. Plain inline functions wrap the fills, and the macro is
 * undefined at the end so that it does not reach including files.
 */
#pragma once

#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

#include "quorl/dispatch/operation.h"
#include "quorl/gpu.h"
#include "quorl/param_array.h"
#include "quorl/upsample_mode.h"

// Every dispatched operation is declared here and nowhere else: the back ends take their types from these
// lines. Each is called like a function, as in `relu_fwd(input)`.
#define QUORL_OPERATION(Result, name, ...) inline constexpr Operation<#name, Result(__VA_ARGS__)> name

namespace quorl {

using TensorPair = std::tuple<Tensor, Tensor>;
using TensorTriple = std::tuple<Tensor, Tensor, Tensor>;

/// Creation.
QUORL_OPERATION(Tensor, make_empty_tensor, const TensorProperties& props);
// No length is passed, so `data` must cover as many elements as `props` describes.
QUORL_OPERATION(Tensor, make_tensor_from_blob, const void* data, const TensorProperties& props);
QUORL_OPERATION(Tensor, make_tensor_from_shared_mem_file, const std::string& name,
                const TensorProperties& props);
QUORL_OPERATION(Tensor, clone_tensor, const Tensor& tensor);
QUORL_OPERATION(Tensor, arange_fwd, const Scalar& start, const Scalar& end, const Scalar& step,
                const TensorProperties& props);

/// Fills, in place.
QUORL_OPERATION(void, fill_zero_tensor, Tensor& tensor);
QUORL_OPERATION(void, fill_tensor, Tensor& tensor, const Scalar& value);
// The bounds are `float`, so a `double` argument is narrowed before the call.
QUORL_OPERATION(void, fill_uniform_tensor, float low, float high, Tensor& tensor);
QUORL_OPERATION(void, fill_normal_tensor, float mean, float stddev, Tensor& tensor);

/// Joining and selection.
QUORL_OPERATION(Tensor, stack_tensors, const std::vector<Tensor>& tensors, long dim);
// Joins along an existing dimension, where stacking adds one: two [2, 3] tensors along 0 give [4,
// 3] here and [2, 2, 3] when stacked.
QUORL_OPERATION(Tensor, cat_tensors, const std::vector<Tensor>& tensors, long dim);
// With input [10, 20, 30], dim 0 and index [2, 0], the result is [30, 10].
QUORL_OPERATION(Tensor, gather_fwd, const Tensor& input, long dim, const Tensor& index);
QUORL_OPERATION(Tensor, masked_select_fwd, const Tensor& input, const Tensor& mask);
// The mask gives both the shape and the places of the gradients: mask [1, 0, 1] with grad [5, 7]
// gives [5, 0, 7].
QUORL_OPERATION(Tensor, masked_select_bwd, const Tensor& mask, const Tensor& grad);

/// Elementwise functions.
QUORL_OPERATION(Tensor, relu_fwd, const Tensor& input);
QUORL_OPERATION(Tensor, relu_bwd, const Tensor& input, const Tensor& grad);
QUORL_OPERATION(Tensor, leaky_relu_fwd, const Tensor& input, float slope);
QUORL_OPERATION(Tensor, leaky_relu_bwd, const Tensor& input, const Tensor& grad, float slope);
QUORL_OPERATION(Tensor, sigmoid_fwd, const Tensor& input);
QUORL_OPERATION(Tensor, sigmoid_bwd, const Tensor& result, const Tensor& grad);
QUORL_OPERATION(Tensor, silu_fwd, const Tensor& input);
// Unlike sigmoid, this needs the original input, which therefore has to stay unmodified until the
// backward pass.
QUORL_OPERATION(Tensor, silu_bwd, const Tensor& input, const Tensor& grad);
QUORL_OPERATION(Tensor, atan_fwd, const Tensor& input);
QUORL_OPERATION(Tensor, atan_bwd, const Tensor& input, const Tensor& grad);
QUORL_OPERATION(Tensor, clamp_fwd, const Tensor& input, const Scalar& min, const Scalar& max);
// The bounds are needed again to tell which inputs were replaced by a constant and so pass no
// gradient.
QUORL_OPERATION(Tensor, clamp_bwd, const Tensor& input, const Tensor& grad, const Scalar& min,
                const Scalar& max);

/// Softmax.
QUORL_OPERATION(Tensor, softmax_last_dim, const Tensor& input);
QUORL_OPERATION(Tensor, softmax_fwd, const Tensor& input, long dim);
// Works from the probabilities p as p * (grad - sum(p * grad)) along `dim`: p = [0.5, 0.5] and
// grad = [1, 0] give [0.25, -0.25].
QUORL_OPERATION(Tensor, softmax_bwd, const Tensor& result, const Tensor& grad, long dim);
QUORL_OPERATION(Tensor, log_softmax_last_dim_fwd, const Tensor& input);
// `result` holds log-probabilities; their exponentials give the probabilities that the derivative
// needs.
QUORL_OPERATION(Tensor, log_softmax_last_dim_bwd, const Tensor& result, const Tensor& grad);

/// Losses, one value per row.
QUORL_OPERATION(Tensor, nll_loss_fwd, const Tensor& log_probs, const Tensor& target);
// `classes` restores the row width, which neither `target` nor `out_grad` carries, as both hold
// one value per row.
QUORL_OPERATION(Tensor, nll_loss_bwd, const Tensor& target, const Tensor& out_grad, long classes);
QUORL_OPERATION(Tensor, bce_loss_fwd, const Tensor& logits, const Tensor& target);
// The loss takes logits, so the sigmoid belongs to the derivative, sigmoid(logit) - target: logit
// 0 with target 1 gives -0.5 before scaling by `out_grad`.
QUORL_OPERATION(Tensor, bce_loss_bwd, const Tensor& logits, const Tensor& target, const Tensor& out_grad);

/// Convolution. The backward forms overwrite `input_grad` and add into `weight_grad` and `bias_grad`.
QUORL_OPERATION(Tensor, conv2d_fwd, const Tensor& input, const Tensor& weight, const Tensor& bias,
                const Size2d& kernel, const Size2d& stride, const Size2d& padding, const Size2d& dilation,
                long groups);
// Since weight and bias gradients are added to, they must hold valid values beforehand, zeros for
// a first pass.
QUORL_OPERATION(void, conv2d_bwd, const Tensor& grad_output, const Tensor& input, const Tensor& weight,
                Tensor& input_grad, Tensor& weight_grad, Tensor& bias_grad, const Size2d& kernel,
                const Size2d& stride, const Size2d& padding, const Size2d& dilation, long groups);
// `output_padding` settles a size that striding leaves open: with kernel 3, stride 2 and padding
// 1, widths 7 and 8 both convolve to 4, and transposing 4 gives 7, or 8 with an output padding of
// 1. It sits between two other `Size2d` parameters, so swapped arguments still compile.
QUORL_OPERATION(Tensor, conv_transpose2d_fwd, const Tensor& input, const Tensor& weight, const Tensor& bias,
                const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                const Size2d& output_padding, const Size2d& dilation, long groups);
QUORL_OPERATION(void, conv_transpose2d_bwd, const Tensor& grad_output, const Tensor& input,
                const Tensor& weight, Tensor& input_grad, Tensor& weight_grad, Tensor& bias_grad,
                const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                const Size2d& output_padding, const Size2d& dilation, long groups);

/// Pooling and upsampling.
QUORL_OPERATION(Tensor, avg_pool2d_fwd, const Tensor& input, const Size2d& kernel, const Size2d& stride,
                const Size2d& padding);
// The input shape must be passed because rounding loses it: widths 4 and 5 both pool to 2 with
// kernel 2 and stride 2.
QUORL_OPERATION(Tensor, avg_pool2d_bwd, const Tensor& grad, const Shape& input_shape, const Size2d& kernel,
                const Size2d& stride, const Size2d& padding);
// `indices` receives the position of each maximum and must be kept for the backward form;
// `recreate_indices` tells whether an existing tensor can serve.
QUORL_OPERATION(Tensor, max_pool2d_fwd, const Tensor& input, Tensor& indices, const Size2d& kernel,
                const Size2d& stride, const Size2d& padding, const Size2d& dilation);
QUORL_OPERATION(Tensor, max_pool2d_bwd, const Tensor& out_grad, const Tensor& indices,
                const Shape& input_shape, const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                const Size2d& dilation);
QUORL_OPERATION(Tensor, upsample_fwd, const Tensor& input, long in_h, long in_w, long out_h, long out_w,
                UpsampleMode mode, bool align_corners);
// Input pixels collect the gradients of the outputs they fed: in nearest mode from 2x2 to 4x4,
// four each.
QUORL_OPERATION(Tensor, upsample_bwd, const Tensor& grad, const Shape& input_shape, long out_h, long out_w,
                UpsampleMode mode, bool align_corners);

/// Batch normalization. The forward form gives the output, the batch mean and the batch spread, which only
/// the backward form of the same device reads. That one fills `in_grad` and gives the weight and bias
/// gradients.
QUORL_OPERATION(TensorTriple, batchnorm2d_fwd, const Tensor& input, const Tensor& weight, const Tensor& bias,
                Tensor& running_mean, Tensor& running_var, float eps, float momentum, bool training);
// The input gradient goes through `in_grad`, the first argument, while the returned pair is
// weight, then bias.
QUORL_OPERATION(TensorPair, batchnorm2d_bwd, Tensor& in_grad, const Tensor& out_grad, const Tensor& input,
                const Tensor& weight, const Tensor& batch_mean, const Tensor& batch_spread, float eps);

/// GPU services; programs use quorl/gpu.h.
QUORL_OPERATION(void, gpu_sync, device_t device, long index);
// With no index, this addresses a kind of device, not a single one.
QUORL_OPERATION(void, gpu_enable_validation, device_t device);
QUORL_OPERATION(bool, gpu_available, device_t device);
QUORL_OPERATION(std::size_t, gpu_device_count, device_t device);
QUORL_OPERATION(std::string, gpu_device_name, device_t device, long index);
QUORL_OPERATION(gpu::vulkan::VkSegAllocStats, gpu_device_memory_stats, device_t device, long index);
QUORL_OPERATION(void, gpu_release_empty_segments, device_t device, long index);
QUORL_OPERATION(void, gpu_release_devices, device_t device);
QUORL_OPERATION(void, gpu_abandon_devices, device_t device);

inline void fill_zero(Tensor& tensor) { fill_zero_tensor(tensor); }
inline void fill(Tensor& tensor, const Scalar& value) { fill_tensor(tensor, value); }
// The tensor comes last here, but first in `fill`.
inline void fill_uniform(float low, float high, Tensor& tensor) { fill_uniform_tensor(low, high, tensor); }
inline void fill_normal(float mean, float stddev, Tensor& tensor) {
  fill_normal_tensor(mean, stddev, tensor);
}

}  // namespace quorl

#undef QUORL_OPERATION
