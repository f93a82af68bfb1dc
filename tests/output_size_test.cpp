/*
 * Checks the functions that work out output shapes for convolution, transposed convolution,
 * pooling and interpolation, and the test for whether an index tensor can be reused. The first
 * test sweeps small windows and compares the results with a brute-force count, so the closed-form
 * arithmetic is held against an independent answer. The later tests pin single shapes by hand,
 * along with rounding, input ranks and the text of errors. Apart from the index tensors at the
 * end, the cases pass only shapes and numbers.
 */
#include "quorl/output_size.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/errors.h"
#include "support/tensors.h"

namespace quorl {
namespace {

using Dims = std::vector<long>;
const Size2d kOne{1, 1};

// How many windows start at a multiple of the stride and fit inside the padded input.
long windows_that_fit(long in, long kernel, long stride, long padding, long dilation) {
  // Cells from the first to the last one a dilated kernel touches: kernel 3 with dilation 2 spans
  // 2 * 2 + 1 = 5.
  const long extent = dilation * (kernel - 1) + 1;
  long count = 0;
  for (long start = -padding; start + extent <= in + padding; start += stride) ++count;
  return count;
}

TEST(OutputSize, ConvolutionAndPoolingCountTheWindowsThatFit) {
  for (long in = 1; in <= 9; ++in) {
    for (long kernel = 1; kernel <= 4; ++kernel) {
      for (long stride = 1; stride <= 3; ++stride) {
        for (long padding = 0; padding <= 2; ++padding) {
          for (long dilation = 1; dilation <= 3; ++dilation) {
            const long expected = windows_that_fit(in, kernel, stride, padding, dilation);
            // Configurations where no window fits are left out, as the count and the functions may
            // differ there: input 2, kernel 3, stride 2 counts 0 windows, yet the convolution test
            // below expects 1.
            if (expected == 0) continue;
            // Height and width differ, so that a mixed-up axis shows.
            const Shape input{2, 3, in, in + 5};
            const long width = windows_that_fit(in + 5, kernel, stride, padding, dilation);
            const Size2d k{kernel, kernel}, s{stride, stride}, p{padding, padding}, d{dilation, dilation};
            EXPECT_EQ(conv2d_out_size(input, k, s, p, d), (Dims{expected, width}))
                << in << " k" << kernel << " s" << stride << " p" << padding << " d" << dilation;
            EXPECT_EQ(pool2d_out_size(input, k, s, p, d), Shape({2, 3, expected, width}));
          }
        }
      }
    }
  }
}

TEST(OutputSize, Convolution) {
  EXPECT_EQ(conv2d_out_size({1, 3, 32, 32}, {3, 3}, kOne, kOne, kOne), (Dims{32, 32}));
  EXPECT_EQ(conv2d_out_size({1, 3, 32, 32}, {3, 3}, {2, 2}, kOne, kOne), (Dims{16, 16}));
  EXPECT_EQ(conv2d_out_size({1, 1, 7, 7}, 3, 1, 0, 2), (Dims{3, 3}));
  // Kernel {3, 1} shrinks the height alone: 10 - 3 + 1 = 8, while the width stays 10.
  EXPECT_EQ(conv2d_out_size({1, 1, 10, 10}, {3, 1}, 1, 0, 1), (Dims{8, 10}));
  EXPECT_EQ(conv2d_out_size({3, 10, 12}, 3, 1, 0, 1), conv2d_out_size({1, 3, 10, 12}, 3, 1, 0, 1));
  // With a single dimension, both axes are computed from it: 9 - 3 + 1 = 7 twice.
  EXPECT_EQ(conv2d_out_size(Shape{9}, 3, 1, 0, 1), (Dims{7, 7}));
  // A window that exceeds the padded input by less than a stride still gives one output.
  EXPECT_EQ(conv2d_out_size({1, 1, 2, 2}, 3, 2, 0, 1), (Dims{1, 1}));
  EXPECT_THROW(conv2d_out_size(Shape(Dims{}), 3, 1, 0, 1), std::out_of_range);

  struct Window {
    Size2d kernel, stride, dilation;
  };
  // Each window has one bad value on one axis only, so a check that looked at just the height or
  // just the width would let one of them through.
  for (const Window& w :
       {Window{{3, 3}, {0, 1}, kOne}, Window{{3, 0}, kOne, kOne}, Window{{3, 3}, kOne, {1, -1}}}) {
    EXPECT_ERROR(conv2d_out_size({1, 1, 8, 8}, w.kernel, w.stride, 0, w.dilation),
                 "kernel_size, stride and dilation must be at least 1");
    EXPECT_ERROR(transposed_conv2d_out_size({1, 1, 8, 8}, w.kernel, w.stride, 0, 0, w.dilation),
                 "kernel_size, stride and dilation must be at least 1");
    EXPECT_ERROR(pool2d_out_size({1, 1, 8, 8}, w.kernel, w.stride, 0, w.dilation),
                 "kernel_size, stride and dilation must be at least 1");
  }
  EXPECT_ERROR(conv2d_out_size({1, 1, 8, 8}, 3, {1, 0}, 0, 1),
               "kernel_size=[3, 3], stride=[1, 0], dilation=[1, 1]");
  // The padding is valid by itself; it is adding it on both sides that leaves the range of long.
  EXPECT_ERROR(conv2d_out_size({1, 1, 8, 8}, 3, 1, std::numeric_limits<long>::max(), 1),
               "Output size does not fit in 64 bits");
}

TEST(OutputSize, TransposedConvolution) {
  // (16 - 1) * 2 - 2 * 1 + (4 - 1) + 1 = 32. The output padding comes before the dilation in the
  // argument list.
  EXPECT_EQ(transposed_conv2d_out_size({1, 1, 16, 16}, 4, 2, 1, 0, 1), (Dims{32, 32}));
  // The output padding adds its 1 at the end: the height is (3 - 1) * 2 - 2 + 2 + 1 + 1 = 6.
  EXPECT_EQ(transposed_conv2d_out_size({1, 1, 3, 5}, 3, 2, 1, 1, 1), (Dims{6, 10}));
  EXPECT_EQ(transposed_conv2d_out_size({1, 1, 3, 5}, {3, 1}, {2, 1}, {1, 0}, {1, 0}, {1, 1}), (Dims{6, 5}));
}

TEST(OutputSize, Pooling) {
  // The result keeps the rank of the input, here height and width alone.
  EXPECT_EQ(pool2d_out_size({2, 8}, 2, 2, 0, 1), Shape({1, 4}));
  EXPECT_EQ(pool2d_out_size({3, 8, 8}, 2, 2, 0, 1), Shape({3, 4, 4}));
  EXPECT_EQ(pool2d_out_size({5, 3, 8, 8}, 2, 2, 0, 1), Shape({5, 3, 4, 4}));
  EXPECT_ERROR(pool2d_out_size({7}, 2, 2, 0, 1), "Invalid shape for AvgPool2d {}[7]");
  EXPECT_ERROR(pool2d_out_size({1, 1, 1, 8, 8}, 2, 2, 0, 1), "Invalid shape for AvgPool2d {}[1, 1, 1, 8, 8]");
  // The window is too long by 2, a full stride, so (2 - 4) / 2 + 1 = 0 and the shape is refused.
  EXPECT_ERROR(pool2d_out_size({1, 1, 2, 2}, 4, 2, 0, 1), "Shape dim can't be zero");
  EXPECT_ERROR(pool2d_out_size({1, 1, 8, 8}, 2, 2, {0, -1}, 1),
               "padding must not be negative, got padding=[0, -1]");
}

TEST(OutputSize, Interpolation) {
  using Scale = ParamArray<2, double>;
  const Shape input{1, 3, 5, 7};
  EXPECT_EQ(interpolate_out_size(input, Size2d{10, 14}, std::nullopt), Shape({1, 3, 10, 14}));
  // Scaled sizes are truncated, not rounded: 5 * 1.5 = 7.5 gives 7 and 7 * 0.5 = 3.5 gives 3.
  EXPECT_EQ(interpolate_out_size(input, std::nullopt, Scale{1.5, 0.5}), Shape({1, 3, 7, 3}));
  // When both are given, the size wins and the scale has no effect.
  EXPECT_EQ(interpolate_out_size(input, Size2d{10, 14}, Scale{1.5, 0.5}), Shape({1, 3, 10, 14}));
  EXPECT_ERROR(interpolate_out_size(input, std::nullopt, std::nullopt),
               "Upsample requires either size or scale_factor");
  EXPECT_ERROR(interpolate_out_size(input, std::nullopt, Scale{0.1, 1.0}), "Shape dim can't be zero");
  EXPECT_ERROR(interpolate_out_size(input, Size2d{0, 14}, std::nullopt), "Shape dim can't be zero");
  // Size and scale are missing here too, so the message shows that the rank is checked first.
  EXPECT_ERROR(interpolate_out_size({3, 5, 7}, std::nullopt, std::nullopt),
               "Upsample supports only 4D input (N, C, H, W), got shape [3, 5, 7]");
  for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_ERROR(interpolate_out_size(input, std::nullopt, Scale{bad, 1.0}),
                 "Upsample scale_factor must be finite");
  }
  // 1e300 is finite and passes the check above; only the product with the width, 7e300, is too
  // large.
  EXPECT_ERROR(interpolate_out_size(input, std::nullopt, Scale{1.0, 1e300}),
               "gives an output size beyond 64 bits");
  // A negative size is left to the caller, whose tensor creation rejects it.
  EXPECT_EQ(interpolate_out_size(input, std::nullopt, Scale{-1.0, 1.0}), Shape({1, 3, -5, 7}));
}

TEST(OutputSize, RecreateIndicesUnlessADenseInt32TensorOfTheOutputShape) {
  const Tensor input = test::make_tensor({1, 1, 4, 4}, test::iota(16));
  const Shape output{1, 1, 2, 2};
  const auto indices = [](const Shape& shape, dtype_t dtype) {
    return test::make_tensor(shape, test::Values(shape.numel(), 0), dtype);
  };
  EXPECT_FALSE(recreate_indices(indices(output, dtype_t::Int32), input, output));
  EXPECT_TRUE(recreate_indices(Tensor(), input, output));
  EXPECT_TRUE(recreate_indices(indices({1, 1, 2, 3}, dtype_t::Int32), input, output));
  // Same four elements as the output but one dimension fewer, so comparing element counts would
  // not be enough.
  EXPECT_TRUE(recreate_indices(indices({1, 2, 2}, dtype_t::Int32), input, output));
  EXPECT_TRUE(recreate_indices(indices(output, dtype_t::Float32), input, output));
  EXPECT_TRUE(recreate_indices(test::with_layout(indices(output, dtype_t::Int32), test::Layout::Transposed),
                               input, output));
  // The indices alone would be reusable, so the error comes from the undefined input.
  EXPECT_ERROR(recreate_indices(indices(output, dtype_t::Int32), Tensor(), output), "Tensor is not defined!");
}

}  // namespace
}  // namespace quorl
