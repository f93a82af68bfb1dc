/*
 * Computes the transposed convolution and its gradients by matrix products over columns of output
 * taps. Both entry points derive the shapes, describe the output planes as a column geometry and
 * finish their checks before a tensor is made or a product launched. `forward` and `backward` then
 * let `chunk_items` choose the path: a chunk of one item is addressed by offsets within the
 * tensors, while larger chunks go through scratch tensors that are reused from chunk to chunk. The
 * bias is added after the last product, and its gradient needs nothing but `grad_output`.
 */
#include "backends/gpu/vulkan/ops/conv_transpose.h"

#include <algorithm>

#include "backends/common/conv_checks.h"
#include "backends/gpu/vulkan/ops/conv.h"
#include "backends/gpu/vulkan/ops/gemm.h"
#include "backends/gpu/vulkan/ops/im2col.h"
#include "backends/gpu/vulkan/shaders/im2col.h"
#include "backends/gpu/vulkan/tensorimpl.h"
#include "backends/gpu/vulkan/vulkan_helpers.h"
#include "quorl/indexing.h"

// Each input position of a group spreads its channels through the weight into one column of the group's
// output taps (Wᵀ · x), which col2im folds into the output planes. Groups are offsets into the same products,
// which cover a chunk of items at a time.
namespace quorl::gpu::vulkan {
namespace {

// The group's output planes are the image; the input positions are the window positions over it.
ColumnGeometry output_columns(const ConvTranspose2dShapes& s, const Size2d& kernel, const Size2d& stride,
                              const Size2d& padding, const Size2d& dilation) {
  // `output_padding` has no field here and shows only in the output size. The window count is
  // taken from the input instead of being derived, since several output sizes share one: with
  // kernel 3, stride 2 and padding 1, outputs of 7 and of 8 both have 4 window positions.
  return {s.out_channels_per_group,
          {s.output_height, s.output_width},
          {s.input_height, s.input_width},
          kernel,
          stride,
          padding,
          dilation};
}

// Item by item and group by group.
void forward_per_item(const Tensor& x, const Tensor& weight_t, Tensor& output, const ConvTranspose2dShapes& s,
                      const ColumnGeometry& g) {
  const long device = x.properties().device_id();
  const long k = g.rows();
  const long p = g.positions();
  const long cg = s.in_channels_per_group;
  const long out_group = s.out_channels_per_group * s.output_height * s.output_width;
  const Tensor columns = g.is_identity() ? Tensor() : empty_columns(x, k, p);
  const BatchOffsetSlicer x_items(x);
  const BatchOffsetSlicer out_items(output);
  for (long b = 0; b < s.batch_size; ++b) {
    for (long group = 0; group < s.groups; ++group) {
      const unsigned long x_offset = x_items.offset(b) + group * cg * p;
      const unsigned long out_offset = out_items.offset(b) + group * out_group;
      // Without overlap or gaps the columns are the output planes themselves.
      if (g.is_identity()) {
        // In row-major terms this is output [k, p] = weight_t [k, cg] · x [cg, p]. A row of
        // `weight_t` spans the channels of all groups, so a group starts at column `group * cg`
        // and steps by `in_channels`: with 4 channels in 2 groups, group 1 reads columns 2 and 3
        // of each row.
        gemm(device, p, k, cg, 1.0F, impl_of(x), x_offset, p, impl_of(weight_t), group * cg, s.in_channels,
             0.0F, impl_of(output), out_offset, p);
      } else {
        // The factor 0 makes the product replace the columns of the previous group, so one scratch
        // tensor serves every item and group.
        gemm(device, p, k, cg, 1.0F, impl_of(x), x_offset, p, impl_of(weight_t), group * cg, s.in_channels,
             0.0F, impl_of(columns), 0, p);
        col2im(device, impl_of(columns), g, impl_of(output), out_offset);
      }
    }
  }
}

// A chunk of items at a time: their input copied into the order [channels, items, positions], so that one
// product per group covers the positions of all of them, and col2im folds the columns into every item.
void forward_in_chunks(const Tensor& x, const Tensor& weight_t, Tensor& output,
                       const ConvTranspose2dShapes& s, ColumnGeometry g, long chunk) {
  const long device = x.properties().device_id();
  const long k = g.rows();
  const long p = g.positions();
  const long cg = s.in_channels_per_group;
  const long out_group = s.out_channels_per_group * s.output_height * s.output_width;
  const BatchOffsetSlicer x_items(x);
  const BatchOffsetSlicer out_items(output);
  // `g` is a copy, so the stride and the item count set here stay out of the caller's geometry.
  // The stride takes col2im from one item's planes to the same group's planes in the next item.
  g.item_stride = out_items.item_size();
  const Tensor x_t = empty_columns(x, s.in_channels, chunk * p);
  const Tensor columns = empty_columns(x, k, chunk * p);
  for (long first = 0; first < s.batch_size; first += chunk) {
    g.items = std::min(chunk, s.batch_size - first);
    // The last chunk may be shorter: 10 items in chunks of 4 run as 4, 4 and 2. Offsets and row
    // lengths follow `m`, not the allocated `chunk * p`, so a short chunk lies packed at the front
    // of the scratch tensors.
    const long m = g.items * p;
    planes_to_channels(device, impl_of(x), x_items.offset(first), s.in_channels, g.items, p, impl_of(x_t));
    for (long group = 0; group < s.groups; ++group) {
      gemm(device, m, k, cg, 1.0F, impl_of(x_t), group * cg * m, m, impl_of(weight_t), group * cg,
           s.in_channels, 0.0F, impl_of(columns), 0, m);
      // There is no shortcut for an identity geometry here: the columns are ordered [k, items, p]
      // and the output [items, channels, positions], which agree only for a single item.
      col2im(device, impl_of(columns), g, impl_of(output), out_items.offset(first) + group * out_group);
    }
  }
}

Tensor forward(const Tensor& input, const Tensor& weight, const Tensor& bias, const ConvTranspose2dShapes& s,
               const ColumnGeometry& g) {
  const Tensor x = dense_operand(input);
  Tensor output(detail::make_empty_tensor(x.properties().dense(Shape(s.output_shape))));
  // The products read the weight with one row per output tap, hence the transpose; `contiguous`
  // lays that view out in memory, because gemm is given only an offset and a row length.
  const Tensor weight_t =
      dense_operand(weight).reshape(Shape({s.in_channels, g.rows()})).transpose2d().contiguous();
  // Per item the larger operand is either the columns or the input. With 288 rows, 64 input
  // channels and 784 positions it is 288 · 784 = 225,792 elements, so 18 items stay below
  // `kChunkElements` and 19 would not.
  const long chunk = chunk_items(x, s.batch_size, std::max(g.rows(), s.in_channels) * g.positions());
  if (chunk == 1) {
    forward_per_item(x, weight_t, output, s, g);
  } else {
    forward_in_chunks(x, weight_t, output, s, g, chunk);
  }
  if (bias.defined()) {
    // The first C_out elements in row-major order, as every convolution reads its bias.
    const Tensor row =
        bias.reshape(Shape({bias.shape().numel()})).index({indexing::Slice{0, s.out_channels}});
    // The leading 1 is left out for an unbatched input, whose output has no batch dimension to
    // match it.
    output += row.reshape(s.batched ? Shape({1, s.out_channels, 1, 1}) : Shape({s.out_channels, 1, 1}));
  }
  return output;
}

// dW += x · columnsᵀ, with the columns of dy unfolded transposed for an in-order read, and dx = W · columns,
// the convolution of dy; item by item and group by group.
void backward_per_item(const Tensor& go, const Tensor& x, const Tensor& w, Tensor& input_grad,
                       Tensor& weight_grad, const ConvTranspose2dShapes& s, const ColumnGeometry& g) {
  const long device = x.properties().device_id();
  const long k = g.rows();
  const long p = g.positions();
  const long cg = s.in_channels_per_group;
  const long out_group = s.out_channels_per_group * s.output_height * s.output_width;
  const bool wants_input = input_grad.defined();
  // Needed even for an identity geometry, since the weight product reads the k taps of a position
  // side by side, while the planes keep them p elements apart.
  const Tensor columns_t = empty_columns(x, p, k);
  const Tensor columns = wants_input && !g.is_identity() ? empty_columns(x, k, p) : Tensor();
  const BatchOffsetSlicer x_items(x);
  const BatchOffsetSlicer go_items(go);
  const BatchOffsetSlicer ig_items(input_grad);
  for (long b = 0; b < s.batch_size; ++b) {
    for (long group = 0; group < s.groups; ++group) {
      const unsigned long x_offset = x_items.offset(b) + group * cg * p;
      const unsigned long go_offset = go_items.offset(b) + group * out_group;
      im2col_transposed(device, impl_of(go), go_offset, g, impl_of(columns_t));
      // The factor 1 adds each item's share to what `weight_grad` already holds. Groups do not
      // meet: each has its own cg rows of k elements, starting at `group * cg * k`.
      gemm(device, k, cg, p, 1.0F, impl_of(columns_t), 0, k, impl_of(x), x_offset, p, 1.0F,
           impl_of(weight_grad), group * cg * k, k);
      if (!wants_input) continue;
      // For an identity geometry the planes of `go` already are the columns and are read in place;
      // otherwise the scratch columns start at 0.
      unsigned long column_offset = go_offset;
      if (!g.is_identity()) {
        im2col(device, impl_of(go), go_offset, g, impl_of(columns));
        column_offset = 0;
      }
      // The factor 0 overwrites `input_grad`, unlike the weight gradient: each pair of item and
      // group writes its own cg planes exactly once.
      gemm(device, p, cg, k, 1.0F, g.is_identity() ? impl_of(go) : impl_of(columns), column_offset, p,
           impl_of(w), group * cg * k, k, 0.0F, impl_of(input_grad), ig_items.offset(b) + group * cg * p, p);
    }
  }
}

// The same over a chunk of items at a time, with x and dx in the order [channels, items, positions] of the
// products.
void backward_in_chunks(const Tensor& go, const Tensor& x, const Tensor& w, Tensor& input_grad,
                        Tensor& weight_grad, const ConvTranspose2dShapes& s, ColumnGeometry g, long chunk) {
  const long device = x.properties().device_id();
  const long k = g.rows();
  const long p = g.positions();
  const long cg = s.in_channels_per_group;
  const long out_group = s.out_channels_per_group * s.output_height * s.output_width;
  const bool wants_input = input_grad.defined();
  const BatchOffsetSlicer x_items(x);
  const BatchOffsetSlicer go_items(go);
  const BatchOffsetSlicer ig_items(input_grad);
  g.item_stride = go_items.item_size();
  const Tensor x_t = empty_columns(x, s.in_channels, chunk * p);
  const Tensor columns_t = empty_columns(x, chunk * p, k);
  const Tensor columns = wants_input ? empty_columns(x, k, chunk * p) : Tensor();
  const Tensor input_grad_t = wants_input ? empty_columns(x, s.in_channels, chunk * p) : Tensor();
  for (long first = 0; first < s.batch_size; first += chunk) {
    g.items = std::min(chunk, s.batch_size - first);
    const long m = g.items * p;
    // Once per chunk, ahead of the groups: `x_t` holds the channels of all groups, and each group
    // reads its part at `group * cg * m`.
    planes_to_channels(device, impl_of(x), x_items.offset(first), s.in_channels, g.items, p, impl_of(x_t));
    for (long group = 0; group < s.groups; ++group) {
      const unsigned long go_offset = go_items.offset(first) + group * out_group;
      im2col_transposed(device, impl_of(go), go_offset, g, impl_of(columns_t));
      gemm(device, k, cg, m, 1.0F, impl_of(columns_t), 0, k, impl_of(x_t), group * cg * m, m, 1.0F,
           impl_of(weight_grad), group * cg * k, k);
      if (!wants_input) continue;
      im2col(device, impl_of(go), go_offset, g, impl_of(columns));
      gemm(device, m, cg, k, 1.0F, impl_of(columns), 0, m, impl_of(w), group * cg * k, k, 0.0F,
           impl_of(input_grad_t), group * cg * m, m);
    }
    if (wants_input) {
      // Runs after the group loop because it moves the channels of all groups at once, so every
      // group's product must have been launched by then.
      planes_to_items(device, impl_of(input_grad_t), nullptr, s.in_channels, g.items, p, impl_of(input_grad),
                      ig_items.offset(first));
    }
  }
}

void backward(const Tensor& grad_output, const Tensor& input, const Tensor& weight, Tensor& input_grad,
              Tensor& weight_grad, Tensor& bias_grad, const ConvTranspose2dShapes& s,
              const ColumnGeometry& g) {
  // Both paths address packed row-major data from element 0. `input_grad` and `weight_grad` are
  // passed on as they came, so they must already have that layout.
  const Tensor go = dense_operand(grad_output);
  const Tensor x = dense_operand(input);
  const Tensor w = dense_operand(weight);
  const long chunk = chunk_items(x, s.batch_size, std::max(g.rows(), s.in_channels) * g.positions());
  if (chunk == 1) {
    backward_per_item(go, x, w, input_grad, weight_grad, s, g);
  } else {
    backward_in_chunks(go, x, w, input_grad, weight_grad, s, g, chunk);
  }
  if (bias_grad.defined()) add_bias_grad(go, bias_grad);
}

}  // namespace

Tensor conv_transpose2d_fwd(const Tensor& input, const Tensor& weight, const Tensor& bias,
                            const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                            const Size2d& output_padding, const Size2d& dilation, long groups) {
  const ConvTranspose2dShapes s =
      get_conv_transpose2d_shapes(input, weight, kernel, stride, padding, output_padding, dilation, groups);
  const ColumnGeometry g = output_columns(s, kernel, stride, padding, dilation);
  check_conv_type(input, nullptr);
  check_conv_operands(input, weight, bias, s.out_channels);
  // The third count is the scratch columns of one item, the least that a chunk can hold. They can
  // outgrow both tensors: a 3×3 kernel at stride 1 and padding 1 gives nine column elements per
  // output element of an item.
  check_conv_tensors(input, {&weight, &bias},
                     {input.shape().numel(), Shape(s.output_shape).numel(), g.rows() * g.positions()});
  return forward(input, weight, bias, s, g);
}

// Overwrites `input_grad` when it is defined, and adds into `weight_grad`, which is always
// computed, and into a defined `bias_grad`.
void conv_transpose2d_bwd(const Tensor& grad_output, const Tensor& input, const Tensor& weight,
                          Tensor& input_grad, Tensor& weight_grad, Tensor& bias_grad, const Size2d& kernel,
                          const Size2d& stride, const Size2d& padding, const Size2d& output_padding,
                          const Size2d& dilation, long groups) {
  const ConvTranspose2dShapes s =
      get_conv_transpose2d_shapes(input, weight, kernel, stride, padding, output_padding, dilation, groups);
  const ColumnGeometry g = output_columns(s, kernel, stride, padding, dilation);
  // The backward unfolds `grad_output` into columns before its first product, so the column shader
  // is named here, where the forward passes null.
  check_conv_type(input, IM2COL_SPV);
  check_conv_gradients({grad_output, input_grad, weight_grad, bias_grad}, input, weight, s.output_shape,
                       s.out_channels);
  check_conv_tensors(input, {&grad_output, &weight, &input_grad, &weight_grad, &bias_grad},
                     {input.shape().numel(), grad_output.shape().numel(), g.rows() * g.positions()});
  backward(grad_output, input, weight, input_grad, weight_grad, bias_grad, s, g);
}

}  // namespace quorl::gpu::vulkan
