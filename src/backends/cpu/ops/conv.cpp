/*
 * Runs 2-D convolutions and transposed convolutions, forward and backward, by multiplying each
 * group's weights with a matrix of image patches. The four entry points at the end work out shapes
 * and a column layout, pick the element type from the input, run the checks and call the matching
 * template. The templates bring their operands into row-major order and loop over images, then
 * groups; im2col gathers pixels into columns before a product, and col2im folds columns back after
 * one.
 */
#include <algorithm>

#include "backends/common/conv_checks.h"
#include "backends/cpu/conv_columns.h"
#include "backends/cpu/gemm.h"
#include "backends/cpu/kernels.h"
#include "quorl/backends/cpu/tensorimpl.h"

// Convolutions as matrix products over column matrices, one image per task.
namespace quorl::cpu {
namespace {

// The column matrix of one group's input channels, one column per output position.
ColumnLayout direct_layout(const Conv2dShapes& s, const Size2d& kernel, const Size2d& stride,
                           const Size2d& padding, const Size2d& dilation) {
  // The image is the input and the positions are the outputs. A 4x4 input under a 3x3 kernel, with
  // stride 1 and no padding or dilation, has 2x2 positions, so 3 channels per group give 27 rows
  // and 4 columns.
  return make_column_layout(s.in_channels_per_group, {s.input_height, s.input_width},
                            {s.output_height, s.output_width}, kernel, stride, padding, dilation);
}

// The transposed convolution scatters one group's output channels from one column per input position.
ColumnLayout transposed_layout(const ConvTranspose2dShapes& s, const Size2d& kernel, const Size2d& stride,
                               const Size2d& padding, const Size2d& dilation) {
  // Input and output sizes change places against direct_layout. A 2x2 input spread by a 3x3 kernel
  // at stride 1 onto a 4x4 output has 4 columns, each with 9 entries per output channel of the
  // group.
  return make_column_layout(s.out_channels_per_group, {s.output_height, s.output_width},
                            {s.input_height, s.input_width}, kernel, stride, padding, dilation);
}

// Elements of one image. Only rank 4 has a batch dimension to divide by: {8, 3, 4, 4} gives 384 /
// 8 = 48, and {3, 4, 4} gives 48 too.
long item_size(const Tensor& tensor) {
  return tensor.shape().numel() / (tensor.shape().rang() == 4 ? tensor.shape().dim(0) : 1);
}

// Bias entry o is element o of the bias in row-major order, whatever its rank.
template <class T>
struct BiasRow {
  // Keeps the row-major form alive while `data` points into it.
  Tensor rows;
  // Null when there is no bias; callers test this before indexing, which does not check.
  const T* data = nullptr;

  explicit BiasRow(const Tensor& bias) {
    if (!bias.defined()) return;
    rows = row_major(bias);
    data = elements<T>(rows);
  }
  T operator[](long channel) const { return data[channel]; }
};

// Per group, output = W · columns, with W of og rows by k and the columns of k rows by m
// positions. The product has one row of m values per output channel, which is already the layout
// of the output planes.
template <class T>
Tensor direct_forward(const Tensor& input, const Tensor& weight, const Tensor& bias_tensor,
                      const Conv2dShapes& s, const ColumnLayout& layout) {
  const Tensor x = row_major(input);
  const Tensor w = row_major(weight);
  Tensor out(detail::make_empty_tensor(input.properties().dense(Shape(s.output_shape))));
  const BiasRow<T> bias(bias_tensor);
  const long cg = s.in_channels_per_group;
  const long og = s.out_channels_per_group;
  const long k = layout.rows();
  const long m = layout.columns();
  // Taken from the tensor, since the input may hold channels that no group reads, and the step to
  // the next image must pass over them.
  const long in_item = item_size(x);
  const T* xs = elements<T>(x);
  const T* ws = elements<T>(w);
  T* os = mutable_elements<T>(out);
  over_images(s.batch_size, [&](long first, long last, bool parallel) {
    // Allocated inside the callback so that each range of images has its own buffer. With an
    // identity layout the image itself serves as the column matrix.
    Scratch<T> col(x.properties(), layout.identity() ? 0 : k * m);
    for (long n = first; n < last; ++n) {
      const T* xb = xs + n * in_item;
      T* ob = os + n * s.out_channels * m;
      if (bias.data != nullptr) {
        // The bias must be in place before the group loop; filling it in afterwards would erase
        // the products.
        for (long o = 0; o < s.out_channels; ++o) std::fill(ob + o * m, ob + (o + 1) * m, bias[o]);
      }
      for (long g = 0; g < s.groups; ++g) {
        const T* columns = xb + g * cg * layout.plane();
        if (!layout.identity()) {
          im2col(columns, layout, col.data(), parallel);
          columns = col.data();
        }
        // The products add onto the bias, or overwrite where there is none.
        gemm<T>({og, m, k}, {ws + g * og * k, k}, {columns, m}, T(bias.data != nullptr), ob + g * og * m, m);
      }
    }
  });
  return out;
}

// Per group, the input gradient is Wᵀ · dy and the weight gradient dy · columnsᵀ. Gradients are
// written at plain row-major offsets, so their tensors must be dense already. Input and bias
// gradients may be undefined and are then skipped; the weight gradient is required.
template <class T>
void direct_backward(const Tensor& grad_output, const Tensor& input, const Tensor& weight,
                     const Tensor& input_grad, const Tensor& weight_grad, const Tensor& bias_grad,
                     const Conv2dShapes& s, const ColumnLayout& layout) {
  const Tensor go = row_major(grad_output);
  const Tensor x = row_major(input);
  const Tensor w = row_major(weight);
  const long cg = s.in_channels_per_group;
  const long og = s.out_channels_per_group;
  const long k = layout.rows();
  const long m = layout.columns();
  const long in_item = item_size(x);
  // With 2 groups of 2 channels, planes of 16 and a 5-channel input, this is 64 while in_item is
  // 80, so the last 16 entries of each image's gradient become zero.
  const long used = s.groups * cg * layout.plane();
  const T* gos = elements<T>(go);
  const T* xs = elements<T>(x);
  const T* ws = elements<T>(w);
  T* igs = input_grad.defined() ? mutable_elements<T>(input_grad) : nullptr;
  T* bgs = bias_grad.defined() ? mutable_elements<T>(bias_grad) : nullptr;
  // Each image has its own part of the input gradient, but all images share one weight and one
  // bias gradient, so the callback adds those to the sums it is handed.
  over_image_groups<T>(
      s.batch_size, x.properties(), weight.shape().numel(), mutable_elements<T>(weight_grad), s.out_channels,
      bgs, [&](long first, long last, GradientSums<T> sums, bool parallel) {
        Scratch<T> col(x.properties(), layout.identity() ? 0 : k * m);
        for (long n = first; n < last; ++n) {
          const T* xb = xs + n * in_item;
          const T* gob = gos + n * s.out_channels * m;
          T* igb = igs != nullptr ? igs + n * in_item : nullptr;
          for (long g = 0; g < s.groups; ++g) {
            const T* wg = ws + g * og * k;
            const T* gog = gob + g * og * m;
            if (igb != nullptr) {
              // Columns of the input gradient, Wᵀ · dy, folded back onto the pixels they came from.
              T* target = igb + g * cg * layout.plane();
              // The same scratch later holds the input's columns, so col2im has to finish before
              // im2col overwrites it.
              T* columns = layout.identity() ? target : col.data();
              gemm<T>({k, m, og}, {wg, k, true}, {gog, m}, T{0}, columns, m);
              if (!layout.identity()) col2im(col.data(), layout, target, parallel);
            }
            const T* columns = xb + g * cg * layout.plane();
            if (!layout.identity()) {
              im2col(columns, layout, col.data(), parallel);
              columns = col.data();
            }
            // The factor 1 adds to what earlier images left in the sums; with 0 only the last
            // image of the range would count.
            gemm<T>({og, k, m}, {gog, m}, {columns, m, true}, T{1}, sums.weight + g * og * k, k);
          }
          // Channels that the weight does not read get no gradient.
          if (igb != nullptr) std::fill(igb + used, igb + in_item, T{0});
          // A bias entry acts on every position of its output channel, so its gradient is the sum
          // of dy over that plane.
          if (sums.bias != nullptr) add_plane_sums(gob, s.out_channels, m, sums.bias);
        }
      });
}

// Has the form of the direct convolution's input gradient: per group, columns = Wᵀ · x, with W of
// cg rows by r and x of cg rows by hw pixels, and col2im then scatters the columns onto the output
// planes.
template <class T>
Tensor transposed_forward(const Tensor& input, const Tensor& weight, const Tensor& bias_tensor,
                          const ConvTranspose2dShapes& s, const ColumnLayout& layout) {
  const Tensor x = row_major(input);
  const Tensor w = row_major(weight);
  Tensor out(detail::make_empty_tensor(input.properties().dense(Shape(s.output_shape))));
  const BiasRow<T> bias(bias_tensor);
  const long cg = s.in_channels_per_group;
  const long og = s.out_channels_per_group;
  const long r = layout.rows();
  const long hw = layout.columns();
  const long out_plane = layout.plane();
  const T* xs = elements<T>(x);
  const T* ws = elements<T>(w);
  T* os = mutable_elements<T>(out);
  over_images(s.batch_size, [&](long first, long last, bool parallel) {
    Scratch<T> col(x.properties(), layout.identity() ? 0 : r * hw);
    for (long n = first; n < last; ++n) {
      const T* xb = xs + n * s.in_channels * hw;
      T* ob = os + n * s.out_channels * out_plane;
      for (long g = 0; g < s.groups; ++g) {
        T* target = ob + g * og * out_plane;
        T* columns = layout.identity() ? target : col.data();
        // The factor 0 discards what the previous group or image left in the scratch.
        gemm<T>({r, hw, cg}, {ws + g * cg * r, r, true}, {xb + g * cg * hw, hw}, T{0}, columns, hw);
        if (!layout.identity()) col2im(col.data(), layout, target, parallel);
      }
      // Added last, unlike in direct_forward: with an identity layout the product overwrites the
      // output planes and would erase a bias put there first.
      if (bias.data != nullptr) {
        for (long o = 0; o < s.out_channels; ++o) {
          const T value = bias[o];
          T* plane = ob + o * out_plane;
          for (long i = 0; i < out_plane; ++i) plane[i] += value;
        }
      }
    }
  });
  return out;
}

// The forward scatter becomes a gather: im2col reads the output gradient into columns, the weight
// gradient is x · columnsᵀ and the input gradient W · columns. Each column belongs to one input
// pixel, so nothing is folded back.
template <class T>
void transposed_backward(const Tensor& grad_output, const Tensor& input, const Tensor& weight,
                         const Tensor& input_grad, const Tensor& weight_grad, const Tensor& bias_grad,
                         const ConvTranspose2dShapes& s, const ColumnLayout& layout) {
  const Tensor go = row_major(grad_output);
  const Tensor x = row_major(input);
  const Tensor w = row_major(weight);
  const long cg = s.in_channels_per_group;
  const long og = s.out_channels_per_group;
  const long r = layout.rows();
  const long hw = layout.columns();
  const long out_plane = layout.plane();
  const T* gos = elements<T>(go);
  const T* xs = elements<T>(x);
  const T* ws = elements<T>(w);
  T* igs = input_grad.defined() ? mutable_elements<T>(input_grad) : nullptr;
  T* bgs = bias_grad.defined() ? mutable_elements<T>(bias_grad) : nullptr;
  over_image_groups<T>(s.batch_size, x.properties(), weight.shape().numel(), mutable_elements<T>(weight_grad),
                       s.out_channels, bgs, [&](long first, long last, GradientSums<T> sums, bool parallel) {
                         Scratch<T> col(x.properties(), layout.identity() ? 0 : r * hw);
                         for (long n = first; n < last; ++n) {
                           const T* xb = xs + n * s.in_channels * hw;
                           const T* gob = gos + n * s.out_channels * out_plane;
                           for (long g = 0; g < s.groups; ++g) {
                             const T* columns = gob + g * og * out_plane;
                             if (!layout.identity()) {
                               // Both products below read these columns, so the scratch must stay
                               // unchanged until the second is done.
                               im2col(columns, layout, col.data(), parallel);
                               columns = col.data();
                             }
                             gemm<T>({cg, r, hw}, {xb + g * cg * hw, hw}, {columns, hw, true}, T{1},
                                     sums.weight + g * cg * r, r);
                             if (igs != nullptr) {
                               gemm<T>({cg, hw, r}, {ws + g * cg * r, r}, {columns, hw}, T{0},
                                       igs + n * s.in_channels * hw + g * cg * hw, hw);
                             }
                           }
                           if (sums.bias != nullptr)
                             add_plane_sums(gob, s.out_channels, out_plane, sums.bias);
                         }
                       });
}

}  // namespace

// The input alone decides the element type, and the template reads weight and bias as that type
// too, so the operand checks come before it.
Tensor conv2d_fwd(const Tensor& input, const Tensor& weight, const Tensor& bias, const Size2d& kernel,
                  const Size2d& stride, const Size2d& padding, const Size2d& dilation, long groups) {
  const Conv2dShapes s = get_conv2d_shapes(input, weight, kernel, stride, padding, dilation, groups);
  const ColumnLayout layout = direct_layout(s, kernel, stride, padding, dilation);
  return DTYPE_SWITCH_AS("input_c.dtype()", input.dtype(), FloatTypes, [&]<class T>() {
    check_conv_operands(input, weight, bias, s.out_channels);
    check_gemm_size({s.out_channels_per_group, layout.columns(), layout.rows()});
    return direct_forward<T>(input, weight, bias, s, layout);
  });
}

void conv2d_bwd(const Tensor& grad_output, const Tensor& input, const Tensor& weight, Tensor& input_grad,
                Tensor& weight_grad, Tensor& bias_grad, const Size2d& kernel, const Size2d& stride,
                const Size2d& padding, const Size2d& dilation, long groups) {
  const Conv2dShapes s = get_conv2d_shapes(input, weight, kernel, stride, padding, dilation, groups);
  const ColumnLayout layout = direct_layout(s, kernel, stride, padding, dilation);
  DTYPE_SWITCH(input.dtype(), FloatTypes, [&]<class T>() {
    check_conv_gradients({grad_output, input_grad, weight_grad, bias_grad}, input, weight, s.output_shape,
                         s.out_channels);
    // Both backward products use these three extents in another order. For 16 output channels, 100
    // positions and 27 rows, they are 27x100 summed over 16 and 16x27 summed over 100.
    check_gemm_size({s.out_channels_per_group, layout.columns(), layout.rows()});
    direct_backward<T>(grad_output, input, weight, input_grad, weight_grad, bias_grad, s, layout);
  });
}

Tensor conv_transpose2d_fwd(const Tensor& input, const Tensor& weight, const Tensor& bias,
                            const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                            const Size2d& output_padding, const Size2d& dilation, long groups) {
  const ConvTranspose2dShapes s =
      get_conv_transpose2d_shapes(input, weight, kernel, stride, padding, output_padding, dilation, groups);
  // `output_padding` is not passed on here; it can affect the layout only through the output size
  // in `s`.
  const ColumnLayout layout = transposed_layout(s, kernel, stride, padding, dilation);
  return DTYPE_SWITCH(input.dtype(), FloatTypes, [&]<class T>() {
    check_conv_operands(input, weight, bias, s.out_channels);
    check_gemm_size({s.in_channels_per_group, layout.columns(), layout.rows()});
    return transposed_forward<T>(input, weight, bias, s, layout);
  });
}

void conv_transpose2d_bwd(const Tensor& grad_output, const Tensor& input, const Tensor& weight,
                          Tensor& input_grad, Tensor& weight_grad, Tensor& bias_grad, const Size2d& kernel,
                          const Size2d& stride, const Size2d& padding, const Size2d& output_padding,
                          const Size2d& dilation, long groups) {
  const ConvTranspose2dShapes s =
      get_conv_transpose2d_shapes(input, weight, kernel, stride, padding, output_padding, dilation, groups);
  const ColumnLayout layout = transposed_layout(s, kernel, stride, padding, dilation);
  DTYPE_SWITCH(input.dtype(), FloatTypes, [&]<class T>() {
    check_conv_gradients({grad_output, input_grad, weight_grad, bias_grad}, input, weight, s.output_shape,
                         s.out_channels);
    // These extents serve both x · columnsᵀ and W · columns.
    check_gemm_size({s.in_channels_per_group, layout.columns(), layout.rows()});
    transposed_backward<T>(grad_output, input, weight, input_grad, weight_grad, bias_grad, s, layout);
  });
}

}  // namespace quorl::cpu
