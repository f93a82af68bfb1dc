/*
 * Computes 2-D convolution and its gradients on the Vulkan device by unfolding image windows into
 * columns and multiplying them with gemm. conv2d_fwd and conv2d_bwd derive the shapes, hand
 * grouped calls to the grouped kernels and otherwise run the checks before any launch. forward and
 * backward then make the operands dense, and chunk_items decides whether they loop over single
 * items or over chunks. Weight and bias gradients are added onto what the caller's tensors hold,
 * so those must have valid contents on entry.
 */
#include "backends/gpu/vulkan/ops/conv.h"

#include <algorithm>
#include <climits>

#include "backends/common/conv_checks.h"
#include "backends/gpu/vulkan/ops/conv_grouped.h"
#include "backends/gpu/vulkan/ops/create.h"
#include "backends/gpu/vulkan/ops/gemm.h"
#include "backends/gpu/vulkan/ops/im2col.h"
#include "backends/gpu/vulkan/shaders/biascopy.h"
#include "backends/gpu/vulkan/shaders/im2col.h"
#include "backends/gpu/vulkan/tensorimpl.h"
#include "backends/gpu/vulkan/vulkan_helpers.h"
#include "quorl/exception.h"
#include "quorl/math_utils.h"

// The convolution of one group as matrix products: the column matrix of a chunk of images times the weight
// gives their output planes. Each temporary is made once per call and reused, the launches' barriers ordering
// each chunk's writes after the previous chunk's reads.
namespace quorl::gpu::vulkan {
namespace {

// Describes how one image unfolds: a row for each weight value of a filter and a column for each
// output pixel. With 3 input channels, a 3×3 kernel and a 30×30 output, rows() is 27 and
// positions() is 900. The chunked loops later set items and item_stride on their own copy.
ColumnGeometry input_columns(const Conv2dShapes& s, const Size2d& kernel, const Size2d& stride,
                             const Size2d& padding, const Size2d& dilation) {
  return {s.in_channels_per_group,
          {s.input_height, s.input_width},
          {s.output_height, s.output_width},
          kernel,
          stride,
          padding,
          dilation};
}

// Every output element starts as its channel's bias, onto which the products add.
void copy_bias(const Tensor& bias, long channels, long positions, TensorImpl& output) {
  const TensorImpl& b = impl_of(bias);
  const long device = output.device_id();
  // One launch covers the whole batch. Output element i belongs to channel (i / positions) %
  // channels: with 4 positions and 3 channels, element 17 gives 4 % 3, channel 1 of the second
  // item.
  const u32 n = launch_count_of(output.properties().shape().numel());
  const ElementwiseGrid grid = elementwise_grid(device, n);
  launch(device,
         elementwise_launch("BIASCOPY_SPV", BIASCOPY_SPV, b.properties().dtype(),
                            VkShaderConstants(n, safe_downcast<u32>(channels), safe_downcast<u32>(positions)),
                            grid),
         {shader_read(b.storage()), shader_write(output.storage())});
}

// Item by item, each product written straight into its slice of the output, onto the bias.
void forward_per_item(const Tensor& x, const Tensor& w, const Tensor& bias, Tensor& output,
                      const Conv2dShapes& s, const ColumnGeometry& g) {
  const long device = x.properties().device_id();
  const long k = g.rows();
  const long p = g.positions();
  // Has to run before the products, which add onto it through beta; copied later, it would
  // overwrite them.
  if (bias.defined()) copy_bias(dense_operand(bias), s.out_channels, p, impl_of(output));
  // Without a bias the output holds nothing yet, so beta 0 makes each product overwrite it.
  const float beta = bias.defined() ? 1.0F : 0.0F;
  const BatchOffsetSlicer x_items(x);
  const BatchOffsetSlicer out_items(output);
  // A 1×1 window on every pixel needs no unfolding: the image is its own column matrix.
  const Tensor columns = g.is_identity() ? x : empty_columns(x, k, p);
  for (long b = 0; b < s.batch_size; ++b) {
    // In the identity case the product reads the image where it lies in the batch; the unfolded
    // matrix is rewritten for each item and starts at 0.
    unsigned long column_offset = x_items.offset(b);
    if (!g.is_identity()) {
      im2col(device, impl_of(x), x_items.offset(b), g, impl_of(columns));
      column_offset = 0;
    }
    // In gemm's column-major view the columns are p×k and the weight k×out_channels, each stored
    // row-major the other way round. The p×out_channels result is therefore already the item's
    // row-major planes, for example 900×27 times 27×16 giving 16 planes of 900.
    gemm(device, p, s.out_channels, k, 1.0F, impl_of(columns), column_offset, p, impl_of(w), 0, k, beta,
         impl_of(output), out_items.offset(b), p);
  }
}

// A chunk of items at a time: one product over all their positions, whose [channels, items, positions]
// result is copied into the batch order with the bias added.
void forward_in_chunks(const Tensor& x, const Tensor& w, const Tensor& bias, Tensor& output,
                       const Conv2dShapes& s, ColumnGeometry g, long chunk) {
  const long device = x.properties().device_id();
  const long k = g.rows();
  const long p = g.positions();
  const BatchOffsetSlicer x_items(x);
  const BatchOffsetSlicer out_items(output);
  // One im2col launch unfolds several images, so it needs the distance from one to the next.
  g.item_stride = x_items.item_size();
  // Both temporaries are sized for a full chunk; a shorter last chunk fills only the front of
  // them.
  const Tensor columns = empty_columns(x, k, chunk * p);
  const Tensor products = empty_columns(x, s.out_channels, chunk * p);
  const Tensor b = bias.defined() ? dense_operand(bias) : Tensor();
  for (long first = 0; first < s.batch_size; first += chunk) {
    // A batch of 10 in chunks of 4 runs as 4, 4 and 2 items. m shrinks with it and serves as the
    // leading dimension too, so the last chunk is packed without gaps.
    g.items = std::min(chunk, s.batch_size - first);
    const long m = g.items * p;
    im2col(device, impl_of(x), x_items.offset(first), g, impl_of(columns));
    gemm(device, m, s.out_channels, k, 1.0F, impl_of(columns), 0, m, impl_of(w), 0, k, 0.0F,
         impl_of(products), 0, m);
    // A null bias pointer means that there is nothing to add; the products themselves were formed
    // with beta 0.
    planes_to_items(device, impl_of(products), b.defined() ? &impl_of(b) : nullptr, s.out_channels, g.items,
                    p, impl_of(output), out_items.offset(first));
  }
}

Tensor forward(const Tensor& input, const Tensor& weight, const Tensor& bias, const Conv2dShapes& s,
               const ColumnGeometry& g) {
  const Tensor x = dense_operand(input);
  const Tensor w = dense_operand(weight);
  Tensor output(detail::make_empty_tensor(x.properties().dense(Shape(s.output_shape))));
  // Sized by the larger of an item's two temporaries, the columns and the products: 27 rows, 16
  // channels and 900 positions count as 24300 elements.
  const long chunk = chunk_items(x, s.batch_size, std::max(g.rows(), s.out_channels) * g.positions());
  if (chunk == 1) {
    forward_per_item(x, w, bias, output, s, g);
  } else {
    forward_in_chunks(x, w, bias, output, s, g, chunk);
  }
  return output;
}

// The input gradient's columns, Wᵀ · dy, folded back onto the pixels they came from, and dW += dy · columnsᵀ
// with the columns unfolded transposed so that the product reads them in order.
void backward_per_item(const Tensor& go, const Tensor& x, const Tensor& weight_t, Tensor& input_grad,
                       Tensor& weight_grad, const Conv2dShapes& s, const ColumnGeometry& g) {
  const long device = x.properties().device_id();
  const long k = g.rows();
  const long p = g.positions();
  const long channels = s.out_channels;
  const BatchOffsetSlicer x_items(x);
  const BatchOffsetSlicer go_items(go);
  const BatchOffsetSlicer ig_items(input_grad);
  // Stays undefined when no input gradient is wanted or when the product can go straight into it.
  const Tensor columns = input_grad.defined() && !g.is_identity() ? empty_columns(x, k, p) : Tensor();
  const Tensor columns_t = empty_columns(x, p, k);
  for (long b = 0; b < s.batch_size; ++b) {
    if (input_grad.defined()) {
      if (g.is_identity()) {
        // For the identity window the columns are the pixels, so Wᵀ · dy is the input gradient and
        // needs no folding.
        gemm(device, p, k, channels, 1.0F, impl_of(go), go_items.offset(b), p, impl_of(weight_t), 0, channels,
             0.0F, impl_of(input_grad), ig_items.offset(b), p);
      } else {
        gemm(device, p, k, channels, 1.0F, impl_of(go), go_items.offset(b), p, impl_of(weight_t), 0, channels,
             0.0F, impl_of(columns), 0, p);
        col2im(device, impl_of(columns), g, impl_of(input_grad), ig_items.offset(b));
      }
    }
    // Runs for the identity window too, because the image lies in the untransposed order. It is
    // also outside the test above, as the weight gradient is formed whether or not the input's is
    // wanted.
    im2col_transposed(device, impl_of(x), x_items.offset(b), g, impl_of(columns_t));
    // The last 1.0F is beta: each item's k×channels product adds to the sum of the items before it
    // and to what weight_grad held on entry.
    gemm(device, k, channels, p, 1.0F, impl_of(columns_t), 0, k, impl_of(go), go_items.offset(b), p, 1.0F,
         impl_of(weight_grad), 0, k);
  }
}

// The same over a chunk of items at a time, with dy first copied into the order [channels, items, positions]
// that both products read.
void backward_in_chunks(const Tensor& go, const Tensor& x, const Tensor& weight_t, Tensor& input_grad,
                        Tensor& weight_grad, const Conv2dShapes& s, ColumnGeometry g, long chunk) {
  const long device = x.properties().device_id();
  const long k = g.rows();
  const long p = g.positions();
  const long channels = s.out_channels;
  const BatchOffsetSlicer x_items(x);
  const BatchOffsetSlicer go_items(go);
  const BatchOffsetSlicer ig_items(input_grad);
  g.item_stride = x_items.item_size();
  const Tensor go_t = empty_columns(x, channels, chunk * p);
  // Unlike the per-item loop there is no shortcut for the identity window: columns are ordered
  // [channels, items, positions] but the gradient is stored item by item, so col2im still has to
  // reorder them.
  const Tensor columns = input_grad.defined() ? empty_columns(x, k, chunk * p) : Tensor();
  const Tensor columns_t = empty_columns(x, chunk * p, k);
  for (long first = 0; first < s.batch_size; first += chunk) {
    g.items = std::min(chunk, s.batch_size - first);
    const long m = g.items * p;
    // Must come before both products, since each reads go_t with leading dimension m.
    planes_to_channels(device, impl_of(go), go_items.offset(first), channels, g.items, p, impl_of(go_t));
    if (input_grad.defined()) {
      gemm(device, m, k, channels, 1.0F, impl_of(go_t), 0, m, impl_of(weight_t), 0, channels, 0.0F,
           impl_of(columns), 0, m);
      col2im(device, impl_of(columns), g, impl_of(input_grad), ig_items.offset(first));
    }
    im2col_transposed(device, impl_of(x), x_items.offset(first), g, impl_of(columns_t));
    gemm(device, k, channels, m, 1.0F, impl_of(columns_t), 0, k, impl_of(go_t), 0, m, 1.0F,
         impl_of(weight_grad), 0, k);
  }
}

void backward(const Tensor& grad_output, const Tensor& input, const Tensor& weight, Tensor& input_grad,
              Tensor& weight_grad, Tensor& bias_grad, const Conv2dShapes& s, const ColumnGeometry& g) {
  const Tensor go = dense_operand(grad_output);
  const Tensor x = dense_operand(input);
  Tensor weight_t;
  if (input_grad.defined()) {
    // Channels that the weight does not read get no gradient.
    if (input.shape().dim(-3) > s.in_channels_per_group) fill_zero_tensor(input_grad);
    // The transposed view is made contiguous because gemm reads the buffer directly, with
    // out_channels as its leading dimension. Only the input gradient uses it.
    weight_t = dense_operand(weight).reshape(Shape({s.out_channels, g.rows()})).transpose2d().contiguous();
  }
  const long chunk = chunk_items(x, s.batch_size, std::max(g.rows(), s.out_channels) * g.positions());
  if (chunk == 1) {
    backward_per_item(go, x, weight_t, input_grad, weight_grad, s, g);
  } else {
    backward_in_chunks(go, x, weight_t, input_grad, weight_grad, s, g, chunk);
  }
  if (bias_grad.defined()) add_bias_grad(go, bias_grad);
}

}  // namespace

// The largest element count that fits both a signed 32-bit index and the device's storage buffer
// range. A range of 134217728 bytes holds 33554432 Float32 values but only 16777216 Float64 ones.
long most_bound_elements(const Tensor& like) {
  const long range =
      VkManager::instance().device(like.properties().device_id())->limits().maxStorageBufferRange;
  return std::min<long>(INT_MAX, range / static_cast<long>(element_size(like.dtype())));
}

// The division rounds down, then the result is held between one item and the whole batch: a limit
// of 100000 with 24300 per item gives 4, or 3 for a batch of 3. An item above the limit still
// gives 1. per_item must not be zero and items must be at least 1, as std::clamp needs ordered
// bounds.
long chunk_items(const Tensor& like, long items, long per_item) {
  return std::clamp(std::min(kChunkElements, most_bound_elements(like)) / per_item, 1L, items);
}

// Undefined tensors among the others are skipped, so callers can pass an absent bias or gradient
// as it is.
void check_conv_tensors(const Tensor& input, std::initializer_list<const Tensor*> others,
                        std::initializer_list<long> element_counts) {
  const long device = input.properties().device_id();
  for (const Tensor* other : others) {
    if (other->defined()) {
      QUORL_CHECK(other->properties().device_id() == device, "Convolution operands on GPU ", device, " and ",
                  other->properties().device_id());
    }
  }
  // A shader binds each operand whole and indexes it in 32 bits.
  const long most = most_bound_elements(input);
  for (long count : element_counts) {
    QUORL_CHECK(count <= most, "Convolution operand of ", count, " elements exceeds the ", most,
                " that a launch on GPU ", device, " can bind");
  }
}

// The order decides which error an unsupported type reports: the given shader's first, then
// gemm's. A null accessor leaves only the gemm check.
void check_conv_type(const Tensor& input, ShaderAccessor first) {
  if (first != nullptr) check_shader_type(first, input);
  check_gemm_type(input.dtype());
}

void add_bias_grad(const Tensor& grad_output, Tensor& bias_grad) {
  const Shape& shape = grad_output.shape();
  // An image without a batch dimension counts as one item; channels are found from the end so that
  // both ranks work.
  const long items = shape.rang() == 4 ? shape.dim(0) : 1;
  const long channels = shape.dim(-3);
  // A [4, 16, 30, 30] gradient becomes [4, 16, 900], then [4, 16], then [16]. A single item keeps
  // its leading 1, which the final reshape to the bias's shape removes.
  Tensor sums = grad_output.reshape(Shape({items, channels, shape.dim(-2) * shape.dim(-1)})).sum(2);
  if (items > 1) sums = sums.sum(0);
  bias_grad += sums.reshape(bias_grad.shape());
}

Tensor conv2d_fwd(const Tensor& input, const Tensor& weight, const Tensor& bias, const Size2d& kernel,
                  const Size2d& stride, const Size2d& padding, const Size2d& dilation, long groups) {
  const Conv2dShapes s = get_conv2d_shapes(input, weight, kernel, stride, padding, dilation, groups);
  // Leaves before the checks below, which are written for one group's column geometry.
  if (groups != 1) return conv2d_grouped_fwd(input, weight, bias, kernel, stride, padding, dilation, groups);
  const ColumnGeometry g = input_columns(s, kernel, stride, padding, dilation);
  check_conv_type(input, bias.defined() ? BIASCOPY_SPV : IM2COL_SPV);
  check_conv_operands(input, weight, bias, s.out_channels);
  // The third count is the column matrix of a single item. Chunks shrink to fit the binding limit
  // but never below one item, so that size has to fit by itself.
  check_conv_tensors(input, {&weight, &bias},
                     {input.shape().numel(), Shape(s.output_shape).numel(), g.rows() * g.positions()});
  return forward(input, weight, bias, s, g);
}

void conv2d_bwd(const Tensor& grad_output, const Tensor& input, const Tensor& weight, Tensor& input_grad,
                Tensor& weight_grad, Tensor& bias_grad, const Size2d& kernel, const Size2d& stride,
                const Size2d& padding, const Size2d& dilation, long groups) {
  const Conv2dShapes s = get_conv2d_shapes(input, weight, kernel, stride, padding, dilation, groups);
  if (groups != 1) {
    return conv2d_grouped_bwd(grad_output, input, weight, input_grad, weight_grad, bias_grad, kernel, stride,
                              padding, dilation, groups);
  }
  const ColumnGeometry g = input_columns(s, kernel, stride, padding, dilation);
  // Without an input gradient the step starts with the columns of the input.
  check_conv_type(input, input_grad.defined() ? nullptr : IM2COL_SPV);
  check_conv_gradients({grad_output, input_grad, weight_grad, bias_grad}, input, weight, s.output_shape,
                       s.out_channels);
  // The output gradient stands here for the forward's output; absent gradients are passed along
  // and skipped by the device check.
  check_conv_tensors(input, {&grad_output, &weight, &input_grad, &weight_grad, &bias_grad},
                     {input.shape().numel(), grad_output.shape().numel(), g.rows() * g.positions()});
  backward(grad_output, input, weight, input_grad, weight_grad, bias_grad, s, g);
}

}  // namespace quorl::gpu::vulkan
