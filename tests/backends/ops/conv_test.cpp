/*
 * Checks the direct and the transposed convolution, forward and backward, on the devices the
 * suites are instantiated for. Tables of ConvCase rows give the geometry; plain nested loops
 * compute the expected values in double, and the library's result must agree within a tolerance
 * set by element type. Gradients are checked without a second reference: forward and backward must
 * satisfy the adjoint identity, which ties them to a forward that was compared with its sum. Other
 * tests fix hand-computed numbers, the routes chosen by groups, kernel and grad mode, and the
 * messages of refused calls. A NoGradGuard switches the mode until its scope ends, so results
 * wanted from the other mode are computed before it.
 */
#include <limits>
#include <optional>
#include <vector>

#include "quorl/autograd/grad_guard.h"
#include "quorl/operations.h"
#include "support/backend_test.h"

namespace quorl::test {
namespace {

// One group and more take different routes on the GPU, so the tables of the direct convolution run for each
// apart.
class ConvTest : public BackendTest {
 protected:
  // `grouped` picks the rows of kDirectCases with more than one group or those with exactly one,
  // so the two tests that call this share the table without running a row twice.
  static void forward_matches_the_sum(bool grouped);
  // Splits the table in the same way as the forward check, but leaves the bias out of the forward
  // and still asks for its gradient.
  static void backward_is_the_adjoint(bool grouped);
};
// The tests are parameterised by device, so a TEST_P body runs once per entry of devices().
INSTANTIATE_TEST_SUITE_P(, ConvTest, testing::ValuesIn(devices()), testing::PrintToStringParamName());

// One convolution: input [batch, channels, height, width] (no batch dimension when `batch` is 0) and
// weight [out_channels, channels / groups, kernel] for the direct form, [channels, out_channels / groups,
// kernel] for the transposed one.
struct ConvCase {
  // A value of 0 changes the rank of the input, not the number of images: the reference loops
  // still compute one image.
  long batch;
  long channels;
  long height;
  long width;
  long out_channels;
  long groups;
  // Index 0 is the height and index 1 the width. A single number in a table row stands for both,
  // and so do the defaults below.
  Size2d kernel;
  Size2d stride = 1;
  Size2d padding = 0;
  Size2d dilation = 1;
  // Read by the transposed form alone. It comes after dilation here, while conv_transpose2d_fwd
  // takes it before dilation, so rows and calls list the two in opposite orders.
  Size2d output_padding = 0;
  // As the last field it forces a row without bias to spell out stride, padding, dilation and
  // output padding as well, which is why direct rows carry an output padding of 0.
  bool bias = true;
};

// Labels the failing row in a SCOPED_TRACE. Of the output padding just the height is printed,
// because the tables give it as one number for both sides.
std::ostream& operator<<(std::ostream& stream, const ConvCase& c) {
  return stream << "N" << c.batch << " C" << c.channels << " " << c.height << "x" << c.width << " O"
                << c.out_channels << " g" << c.groups << " k" << c.kernel[0] << "," << c.kernel[1] << " s"
                << c.stride[0] << "," << c.stride[1] << " p" << c.padding[0] << "," << c.padding[1] << " d"
                << c.dilation[0] << "," << c.dilation[1] << " op" << c.output_padding[0] << " bias" << c.bias;
}

// The channel count is a parameter of its own so that a caller can build an input with more
// channels than `c.channels`, to test that the surplus is ignored.
Shape input_shape(const ConvCase& c, long channels) {
  return c.batch == 0 ? Shape({channels, c.height, c.width}) : Shape({c.batch, channels, c.height, c.width});
}

// The division truncates toward zero, and that matters when the kernel is larger than the padded
// input. For in 2, kernel 3, stride 2 and no padding it gives (2 - 2 - 1) / 2 + 1 = 0 + 1 = 1, so
// one output remains. With stride 1 the same input gives -1 + 1 = 0, an empty output, which the
// library refuses.
long out_size(long in, long kernel, long stride, long padding, long dilation) {
  return (in + 2 * padding - dilation * (kernel - 1) - 1) / stride + 1;
}

// The last input starts at (in - 1) * stride and its last tap lies dilation * (kernel - 1) further
// on; padding cuts both ends and output padding extends the far one. For in 2, stride 2, kernel 3
// and output padding 1 that is 2 - 0 + 2 + 1 + 1 = 6.
long transposed_size(long in, long kernel, long stride, long padding, long dilation, long output_padding) {
  return (in - 1) * stride - 2 * padding + dilation * (kernel - 1) + output_padding + 1;
}

// The direct convolution as its sum; input channels beyond groups × weight dim 1 are not read.
Values direct_reference(const ConvCase& c, const Values& x, long channels, const Values& w, const Values& b) {
  // An input without a batch dimension counts as one image; its values lie in the same order as
  // those of a batch of one.
  const long images = std::max(1L, c.batch);
  const long cg = c.channels / c.groups;
  const long og = c.out_channels / c.groups;
  const long ho = out_size(c.height, c.kernel[0], c.stride[0], c.padding[0], c.dilation[0]);
  const long wo = out_size(c.width, c.kernel[1], c.stride[1], c.padding[1], c.dilation[1]);
  Values out;
  for (long n = 0; n < images; ++n) {
    for (long o = 0; o < c.out_channels; ++o) {
      for (long oh = 0; oh < ho; ++oh) {
        for (long ow = 0; ow < wo; ++ow) {
          double sum = b.empty() ? 0 : b[o];
          for (long ci = 0; ci < cg; ++ci) {
            for (long ki = 0; ki < c.kernel[0]; ++ki) {
              for (long kj = 0; kj < c.kernel[1]; ++kj) {
                // The first window starts `padding` before the image. A negative padding moves it
                // inside instead: with -1 and input height 6, kernel 3, the two output rows start
                // at input rows 1 and 2, and the border is never read.
                const long ih = oh * c.stride[0] - c.padding[0] + ki * c.dilation[0];
                const long iw = ow * c.stride[1] - c.padding[1] + kj * c.dilation[1];
                // Positions outside the image count as 0, so their product is left out. This also
                // covers a kernel that overhangs the far edge.
                if (ih < 0 || ih >= c.height || iw < 0 || iw >= c.width) continue;
                // An output channel reads just the input channels of its own group. With 4 inputs,
                // 6 outputs and 2 groups, og is 3 and cg is 2, so output 4 belongs to group 1 and
                // reads channels 2 and 3.
                const long channel = o / og * cg + ci;
                sum += w[((o * cg + ci) * c.kernel[0] + ki) * c.kernel[1] + kj] *
                       x[((n * channels + channel) * c.height + ih) * c.width + iw];
              }
            }
          }
          // The loops run image, channel, row, column, so appending yields the row-major order in
          // which the result is compared.
          out.push_back(sum);
        }
      }
    }
  }
  return out;
}

// The transposed convolution as its scatter.
Values transposed_reference(const ConvCase& c, const Values& x, const Values& w, const Values& b) {
  const long images = std::max(1L, c.batch);
  const long cg = c.channels / c.groups;
  const long og = c.out_channels / c.groups;
  const long ho =
      transposed_size(c.height, c.kernel[0], c.stride[0], c.padding[0], c.dilation[0], c.output_padding[0]);
  const long wo =
      transposed_size(c.width, c.kernel[1], c.stride[1], c.padding[1], c.dilation[1], c.output_padding[1]);
  Values out(images * c.out_channels * ho * wo, 0);
  for (long n = 0; n < images; ++n) {
    for (long o = 0; o < c.out_channels; ++o) {
      // The bias goes in before the scatter, which only adds. It therefore counts once per output,
      // also where no input reaches.
      for (long i = 0; i < ho * wo; ++i) out[(n * c.out_channels + o) * ho * wo + i] = b.empty() ? 0 : b[o];
    }
    for (long ci = 0; ci < c.channels; ++ci) {
      // With 4 inputs, 6 outputs and 2 groups, input channel 2 lies in group 1 and scatters into
      // outputs 3 to 5.
      const long g = ci / cg;
      for (long ih = 0; ih < c.height; ++ih) {
        for (long iw = 0; iw < c.width; ++iw) {
          const double value = x[((n * c.channels + ci) * c.height + ih) * c.width + iw];
          for (long co = 0; co < og; ++co) {
            for (long ki = 0; ki < c.kernel[0]; ++ki) {
              for (long kj = 0; kj < c.kernel[1]; ++kj) {
                const long oh = ih * c.stride[0] - c.padding[0] + ki * c.dilation[0];
                const long ow = iw * c.stride[1] - c.padding[1] + kj * c.dilation[1];
                // Padding crops the output here: with padding 1, tap 0 of input row 0 lands on row
                // -1 and is dropped.
                if (oh < 0 || oh >= ho || ow < 0 || ow >= wo) continue;
                const long o = g * og + co;
                out[((n * c.out_channels + o) * ho + oh) * wo + ow] +=
                    value * w[((ci * og + co) * c.kernel[0] + ki) * c.kernel[1] + kj];
              }
            }
          }
        }
      }
    }
  }
  return out;
}

// A row lists batch, channels, height, width, out_channels, groups, kernel, stride, padding,
// dilation, output padding and bias, and may stop after the kernel. Both the forward and the
// backward test go through the table, so a new row is checked in both directions.
const ConvCase kDirectCases[] = {
    {2, 3, 6, 5, 4, 1, 3, 1, 1},                 // the Winograd case, odd width
    {3, 4, 5, 7, 6, 2, 3, 1, 1},                 // Winograd with groups
    {1, 2, 1, 1, 3, 1, 3, 1, 1},                 // one pixel
    {0, 3, 4, 4, 2, 1, 3, 1, 1},                 // no batch dimension
    {5, 3, 7, 6, 4, 1, {3, 2}, {2, 1}, {1, 0}},  // unequal kernel, stride and padding
    {2, 4, 9, 8, 4, 4, 3, 1, 1, 2},              // depthwise, dilated
    {2, 4, 6, 6, 6, 2, 1},                       // 1×1 kernel: the columns are the planes
    {2, 2, 5, 5, 2, 1, 1, 2},                    // 1×1 kernel with stride
    {1, 2, 2, 2, 3, 1, 3, 2, 0},                 // the kernel overhangs by less than a stride
    {2, 2, 6, 6, 3, 1, 3, 1, -1, 1, 0, false},   // negative padding, no bias
    {9, 5, 8, 8, 4, 1, 3, 2, 2, 1, 0, false},    // more images than threads, no bias
    {2, 64, 6, 5, 4, 1, 3, 1, 1},                // the CPU's Winograd: enough input channels, odd width
    {2, 128, 5, 7, 4, 2, 3, 1, 1},               // the CPU's Winograd with groups
    {37, 64, 21, 21, 4, 1, 3, 1, 1},             // the CPU's Winograd over blocks of images, one short
};

void ConvTest::forward_matches_the_sum(bool grouped) {
  for (dtype_t dtype : kFloatTypes) {
    for (const ConvCase& c : kDirectCases) {
      if ((c.groups > 1) != grouped) continue;
      // One surplus input channel that the weight does not read.
      const long channels = c.channels + 1;
      const Tensor x = random(input_shape(c, channels), dtype);
      // The second dimension comes from `c.channels`, not from the enlarged count, so the last
      // channel of `x` stays unread. A result that used it, or took the groups from the input's
      // own channel count, would miss the expected values.
      const Tensor w = random({c.out_channels, c.channels / c.groups, c.kernel[0], c.kernel[1]}, dtype);
      const Tensor b = c.bias ? random({1, c.out_channels}, dtype) : Tensor();
      const Values expected =
          direct_reference(c, values_of(x), channels, values_of(w), c.bias ? values_of(b) : Values{});
      // A Float32 sum of a few hundred products may drift by 1e-5 in another order.
      const double tolerance = dtype == dtype_t::Float32 ? 1e-4 : 1e-12;
      for (bool grad_mode : {true, false}) {
        SCOPED_TRACE(testing::Message() << c << " " << dtype << " grad mode " << grad_mode);
        // The guard sits in an optional so that it can be left empty for the pass with autograd
        // on; it is destroyed at the end of each pass and cannot leak into the next one.
        std::optional<NoGradGuard> grad_off;
        if (!grad_mode) grad_off.emplace();
        const Tensor y = conv2d_fwd(x, w, b, c.kernel, c.stride, c.padding, c.dilation, c.groups);
        // The same values in other memory layouts must give the same result, which fails if a
        // route reads the storage as if it were densely packed.
        const Tensor y_view = conv2d_fwd(with_layout(x, Layout::Stepped), with_layout(w, Layout::Transposed),
                                         b, c.kernel, c.stride, c.padding, c.dilation, c.groups);
        EXPECT_TRUE(has_values(y, expected, tolerance));
        EXPECT_TRUE(has_values(y_view, expected, tolerance));
      }
    }
  }
}

TEST_P(ConvTest, ForwardMatchesTheSumInBothGradModes) { forward_matches_the_sum(false); }
TEST_P(ConvTest, GroupedForwardMatchesTheSumInBothGradModes) { forward_matches_the_sum(true); }

TEST_P(ConvTest, WorkedNumbers) {
  const Tensor x = tensor({1, 1, 3, 3}, iota(9, 1));
  const Tensor ones2 = tensor({1, 1, 2, 2}, Values(4, 1));
  // The trailing numbers are kernel, stride, padding, dilation and groups. A window of ones sums
  // the four values under it: 1 + 2 + 4 + 5 = 12 at the top left, 5 + 6 + 8 + 9 = 28 at the bottom
  // right.
  EXPECT_TRUE(has_values(conv2d_fwd(x, ones2, {}, 2, 1, 0, 1, 1), {1, 1, 2, 2}, {12, 16, 24, 28}));
  EXPECT_TRUE(
      has_values(conv2d_fwd(x, ones2, tensor({1, 1}, {0.5}), 2, 1, 0, 1, 1), {12.5, 16.5, 24.5, 28.5}));
  const Tensor ones3 = tensor({1, 1, 3, 3}, Values(9, 1));
  for (bool grad_mode : {true, false}) {
    std::optional<NoGradGuard> winograd;
    if (!grad_mode) winograd.emplace();
    // With padding 1 the corner window covers four pixels, 1 + 2 + 4 + 5 = 12, and the middle one
    // all nine, 45. The tolerance leaves room for a route that reaches these sums by other
    // products and rounds on the way.
    EXPECT_TRUE(has_values(conv2d_fwd(x, ones3, {}, 3, 1, 1, 1, 1), {1, 1, 3, 3},
                           {12, 21, 16, 27, 45, 33, 24, 39, 28}, 1e-6));
  }

  // The gradients start at zero because backward adds to the weight and bias gradients; whatever
  // they held before would remain in the sums below.
  Tensor input_grad = Tensor::zeros(x.properties());
  Tensor weight_grad = Tensor::zeros(ones2.properties());
  Tensor bias_grad = Tensor::zeros(props({1, 1}));
  conv2d_bwd(tensor({1, 1, 2, 2}, Values(4, 1)), x, ones2, input_grad, weight_grad, bias_grad, 2, 1, 0, 1, 1);
  // With an output gradient of ones, a weight tap gathers the input pixels it meets, which here
  // are the same four windows as in the forward. The bias gradient counts the 4 outputs, and a
  // pixel's gradient counts the windows covering it: 1 at a corner, 2 on an edge, 4 in the middle.
  EXPECT_TRUE(has_values(weight_grad, {12, 16, 24, 28}));
  EXPECT_TRUE(has_values(bias_grad, {4}));
  EXPECT_TRUE(has_values(input_grad, {1, 2, 1, 2, 4, 2, 1, 2, 1}));

  const Tensor small = tensor({1, 1, 2, 2}, {1, 2, 3, 4});
  // Each input spreads its value over a 2×2 square. The middle output lies in all four squares and
  // gets 1 + 2 + 3 + 4 = 10; the top middle one gets 1 + 2 = 3.
  EXPECT_TRUE(has_values(conv_transpose2d_fwd(small, ones2, {}, 2, 1, 0, 0, 1, 1), {1, 1, 3, 3},
                         {1, 3, 2, 4, 10, 6, 3, 7, 4}));
}

// Runs over the length of `a`, so `b` must have at least as many values.
double dot(const Values& a, const Values& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

Values plane_sums(const Values& g, long images, long channels) {
  Values sums(channels, 0);
  const long plane = static_cast<long>(g.size()) / images / channels;
  // The division gives the index of the plane across all images, and the remainder drops the
  // image. With 4 channels, plane 5 is channel 1 of the second image.
  for (long i = 0; i < static_cast<long>(g.size()); ++i) sums[i / plane % channels] += g[i];
  return sums;
}

// <g, y(x, w)> = <x, dx> = <w, dw>, the bias gradient sums g per channel, a second call adds the weight
// and bias gradients again and replaces the input gradient, and the sums repeat bit for bit.
template <class Forward, class Backward>
void check_adjoint(const Tensor& x, const Tensor& w, long out_channels, const Forward& forward,
                   const Backward& backward) {
  const Tensor y = forward(x, w);
  const Tensor g = Tensor::uniform(-1.0, 1.0, y.properties());
  // Starting from 7 shows whether the input gradient is replaced. Any 7 left over, also in a
  // surplus channel that no output reads, would enter the product with `x` below.
  Tensor input_grad = Tensor::full(7.0, x.properties());
  Tensor weight_grad = Tensor::zeros(w.properties());
  Tensor bias_grad = Tensor::zeros(TensorProperties({1, out_channels}, x.device(), x.dtype()));
  backward(g, x, w, input_grad, weight_grad, bias_grad);
  const Values gy = values_of(g);
  const Values dx = values_of(input_grad);
  const Values dw = values_of(weight_grad);
  const double expected = dot(gy, values_of(y));
  // The tolerance is relative to the expected product but never less than 1e-4, since the signed
  // terms may cancel to a value near zero.
  EXPECT_NEAR(dot(values_of(x), dx), expected, 1e-4 * std::max(1.0, std::abs(expected)));
  EXPECT_NEAR(dot(values_of(w), dw), expected, 1e-4 * std::max(1.0, std::abs(expected)));
  // A result of rank 4 has its images in dimension 0; one of lower rank is a single image.
  Values db = plane_sums(gy, y.shape().rang() == 4 ? y.shape().dim(0) : 1, out_channels);
  EXPECT_TRUE(has_values(bias_grad, db, 1e-5));

  backward(g, x, w, input_grad, weight_grad, bias_grad);
  EXPECT_TRUE(has_values(input_grad, dx));
  // The second sum starts from the first, so it rounds apart from twice the first on long sums.
  Values twice = dw;
  for (double& value : twice) value *= 2;
  EXPECT_TRUE(has_values(weight_grad, twice, 1e-5));
  for (double& value : db) value *= 2;
  EXPECT_TRUE(has_values(bias_grad, db, 1e-5));

  Tensor again = Tensor::zeros(w.properties());
  Tensor unused_bias;
  Tensor unused_input;
  // Default-constructed tensors stand for gradients that are not asked for. The weight gradient
  // must not change when it is computed alone.
  backward(g, x, w, unused_input, again, unused_bias);
  EXPECT_TRUE(has_values(again, dw));
}

void ConvTest::backward_is_the_adjoint(bool grouped) {
  for (dtype_t dtype : kFloatTypes) {
    for (const ConvCase& c : kDirectCases) {
      if ((c.groups > 1) != grouped) continue;
      SCOPED_TRACE(testing::Message() << c << " " << dtype);
      // One surplus input channel, whose gradient is 0.
      const Tensor x = random(input_shape(c, c.channels + 1), dtype);
      const Tensor w = random({c.out_channels, c.channels / c.groups, c.kernel[0], c.kernel[1]}, dtype);
      // The bias gradient is checked for rows without bias too, as it depends on the output
      // gradient and not on a bias value.
      check_adjoint(
          x, w, c.out_channels,
          [&](const Tensor& in, const Tensor& weight) {
            return conv2d_fwd(in, weight, {}, c.kernel, c.stride, c.padding, c.dilation, c.groups);
          },
          [&](const Tensor& g, const Tensor& in, const Tensor& weight, Tensor& dx, Tensor& dw, Tensor& db) {
            conv2d_bwd(g, in, weight, dx, dw, db, c.kernel, c.stride, c.padding, c.dilation, c.groups);
          });
    }
  }
}

TEST_P(ConvTest, BackwardIsTheAdjointOfForward) { backward_is_the_adjoint(false); }
TEST_P(ConvTest, GroupedBackwardIsTheAdjointOfForward) { backward_is_the_adjoint(true); }

// Each item of a batch comes out of forward and backward as it does alone.
template <class Forward, class Backward>
void check_items_alone(const Tensor& x, const Tensor& w, const Tensor& b, const Forward& forward,
                       const Backward& backward) {
  using indexing::Index;
  const Tensor y = forward(x, w, b);
  const Tensor g = Tensor::uniform(-1.0, 1.0, y.properties());
  Tensor dx = Tensor::zeros(x.properties());
  Tensor dw = Tensor::zeros(w.properties());
  Tensor db = Tensor::zeros(b.properties());
  backward(g, x, w, dx, dw, db);

  // These two live outside the loop on purpose: backward adds to them, so after the last item they
  // hold the sum over the batch. The input gradient belongs to one item and is made anew each
  // time.
  Tensor item_dw = Tensor::zeros(w.properties());
  Tensor item_db = Tensor::zeros(b.properties());
  for (long n = 0; n < x.shape().dim(0); ++n) {
    SCOPED_TRACE(n);
    const Tensor item = x.index({Index{n}});
    EXPECT_TRUE(matches(forward(item, w, b), y.index({Index{n}}), 1e-12));
    Tensor item_dx = Tensor::zeros(TensorProperties(item.shape(), item.device(), item.dtype()));
    backward(g.index({Index{n}}), item, w, item_dx, item_dw, item_db);
    EXPECT_TRUE(matches(item_dx, dx.index({Index{n}}), 1e-12));
  }
  // The sums over positions run in another order.
  EXPECT_TRUE(matches(item_dw, dw, 1e-10));
  EXPECT_TRUE(matches(item_db, db, 1e-10));
}

// The GPU multiplies a batch of large images in chunks of items, here two and then one.
TEST_P(ConvTest, LargeBatchesEqualTheirItemsAlone) {
  // An output position sums 512 · 9 = 4608 products, and an item has 20 · 16 = 320 positions, so
  // one item takes 1474560 products. Float64 keeps the rounding far below the tolerances of the
  // comparison.
  check_items_alone(
      random({3, 512, 20, 16}, dtype_t::Float64), random({1, 512, 3, 3}, dtype_t::Float64),
      random({1, 1}, dtype_t::Float64),
      [](const Tensor& in, const Tensor& w, const Tensor& b) { return conv2d_fwd(in, w, b, 3, 1, 1, 1, 1); },
      [](const Tensor& g, const Tensor& in, const Tensor& w, Tensor& dx, Tensor& dw, Tensor& db) {
        conv2d_bwd(g, in, w, dx, dw, db, 3, 1, 1, 1, 1);
      });
  // The transposed form is large on its output side instead: 2 input channels spread into 500
  // output channels per image.
  check_items_alone(
      random({3, 2, 20, 16}, dtype_t::Float64), random({2, 500, 3, 3}, dtype_t::Float64),
      random({1, 500}, dtype_t::Float64),
      [](const Tensor& in, const Tensor& w, const Tensor& b) {
        return conv_transpose2d_fwd(in, w, b, 3, 1, 1, 0, 1, 1);
      },
      [](const Tensor& g, const Tensor& in, const Tensor& w, Tensor& dx, Tensor& dw, Tensor& db) {
        conv_transpose2d_bwd(g, in, w, dx, dw, db, 3, 1, 1, 0, 1, 1);
      });
}

// A row's dilation precedes its output padding. EveryRouteTakesTheSameBiases picks the third row
// by its index and expects its 6 output channels in a message, so new rows belong at the end.
const ConvCase kTransposedCases[] = {
    {2, 3, 4, 5, 2, 1, 3},                                  // every input reaches kh·kw outputs
    {1, 2, 2, 2, 2, 1, 3, 2, 0, 1, 1},                      // output padding: a last row of bias only
    {3, 4, 3, 5, 6, 2, {3, 2}, {2, 1}, {1, 0}, {1, 2}, 1},  // groups, unequal geometry, dilation
    {0, 2, 3, 3, 4, 2, 2, 2, 1},                            // no batch dimension
    {9, 3, 4, 4, 3, 1, 1, 1, 0, 1, 0, false},               // 1×1 kernel, many images
};

TEST_P(ConvTest, TransposedMatchesTheScatter) {
  for (dtype_t dtype : kFloatTypes) {
    for (const ConvCase& c : kTransposedCases) {
      SCOPED_TRACE(testing::Message() << c << " " << dtype);
      const Tensor x = random(input_shape(c, c.channels), dtype);
      const Tensor w = random({c.channels, c.out_channels / c.groups, c.kernel[0], c.kernel[1]}, dtype);
      const Tensor b = c.bias ? random({1, c.out_channels}, dtype) : Tensor();
      const Values expected =
          transposed_reference(c, values_of(x), values_of(w), c.bias ? values_of(b) : Values{});
      // The input starts at an offset in its storage; a route that reads from the start of the
      // buffer would miss the expected values.
      const Tensor y = conv_transpose2d_fwd(with_layout(x, Layout::Offset), w, b, c.kernel, c.stride,
                                            c.padding, c.output_padding, c.dilation, c.groups);
      // The Float32 tolerance can be tighter than in the direct table, whose rows sum over up to
      // 64 input channels per output.
      EXPECT_TRUE(has_values(y, expected, dtype == dtype_t::Float32 ? 1e-5 : 1e-12));
      check_adjoint(
          x, w, c.out_channels,
          [&](const Tensor& in, const Tensor& weight) {
            return conv_transpose2d_fwd(in, weight, {}, c.kernel, c.stride, c.padding, c.output_padding,
                                        c.dilation, c.groups);
          },
          [&](const Tensor& g, const Tensor& in, const Tensor& weight, Tensor& dx, Tensor& dw, Tensor& db) {
            conv_transpose2d_bwd(g, in, weight, dx, dw, db, c.kernel, c.stride, c.padding, c.output_padding,
                                 c.dilation, c.groups);
          });
    }
  }
}

TEST_P(ConvTest, RefusesBadArgumentsWithAutogradOff) {
  NoGradGuard winograd;
  // Kernel 3, stride 1 and padding 1 with autograd off is the geometry of the Winograd route, so
  // this checks that route's refusal of integers.
  EXPECT_ERROR(conv2d_fwd(random({2, 3, 5, 5}, dtype_t::Int32), random({4, 3, 3, 3}, dtype_t::Int32), {}, 3,
                          1, 1, 1, 1),
               on_gpu() ? "a.properties().dtype() is not supported in currect context"
                        : "input.dtype() is not supported in currect context");
}

// The CPU's backward serves only a graph; the GPU's serves either mode, with the same gradients.
TEST_P(ConvTest, BackwardWithAutogradOffServesTheGpuAlone) {
  for (long groups : {1, 3}) {
    SCOPED_TRACE(groups);
    const Tensor x = random({2, 3, 5, 5});
    const Tensor w = random({3, 3 / groups, 3, 3});
    const Tensor g = random({2, 3, 3, 3});
    // Makes new zero tensors on each call, so that the two runs can be compared exactly and the
    // first does not add into the second.
    const auto gradients = [&] {
      Tensor input_grad = Tensor::zeros(x.properties());
      Tensor weight_grad = Tensor::zeros(w.properties());
      Tensor bias_grad = Tensor::zeros(props({1, 3}));
      conv2d_bwd(g, x, w, input_grad, weight_grad, bias_grad, 3, 1, 0, 1, groups);
      return std::vector<Values>{values_of(input_grad), values_of(weight_grad), values_of(bias_grad)};
    };
    // Has to run before the guard below, which stays in force to the end of the pass.
    const std::vector<Values> recorded = gradients();
    NoGradGuard no_graph;
    if (on_gpu()) {
      EXPECT_EQ(gradients(), recorded);
    } else {
      EXPECT_ERROR(gradients(), "implementation not found");
    }
  }
}

// A bias of C_out entries in either rank serves every route of both convolutions in both grad modes: the
// direct products, the Winograd transforms on either device, the grouped shaders; a shorter one none.
TEST_P(ConvTest, EveryRouteTakesTheSameBiases) {
  const ConvCase routes[] = {
      {2, 3, 5, 6, 4, 1, 2},         // direct only
      {2, 3, 5, 6, 4, 1, 3, 1, 1},   // Winograd on the GPU, direct on the CPU
      {1, 64, 4, 5, 4, 1, 3, 1, 1},  // Winograd on both
      {2, 4, 5, 5, 6, 2, 3, 1, 1},   // groups
      {2, 4, 5, 5, 6, 2, 2, 2},      // groups without Winograd
  };
  for (const ConvCase& c : routes) {
    const Tensor x = random(input_shape(c, c.channels));
    const Tensor w = random({c.out_channels, c.channels / c.groups, c.kernel[0], c.kernel[1]});
    const Values bias = random_values(c.out_channels);
    const Values expected = direct_reference(c, values_of(x), c.channels, values_of(w), bias);
    // A bias whose entries are not adjacent in memory must serve as well as a dense one.
    const Tensor stepped = with_layout(tensor({c.out_channels}, bias), Layout::Stepped);
    // One entry too few is the closest miss: a route that skipped the check would read just one
    // value beyond the bias.
    const long short_of = c.out_channels - 1;
    for (bool grad_mode : {true, false}) {
      SCOPED_TRACE(testing::Message() << c << " grad mode " << grad_mode);
      std::optional<NoGradGuard> grad_off;
      if (!grad_mode) grad_off.emplace();
      for (const Tensor& b : {tensor({c.out_channels}, bias), tensor({1, c.out_channels}, bias), stepped}) {
        SCOPED_TRACE(b.shape());
        EXPECT_TRUE(has_values(conv2d_fwd(x, w, b, c.kernel, c.stride, c.padding, c.dilation, c.groups),
                               expected, 1e-4));
      }
      for (const Shape& shape : {Shape{short_of}, Shape{1, short_of}}) {
        EXPECT_ERROR(conv2d_fwd(x, w, random(shape), c.kernel, c.stride, c.padding, c.dilation, c.groups),
                     (testing::Message() << "Bias of shape " << shape << " has fewer than " << c.out_channels
                                         << " output channels: it needs [" << c.out_channels << "] or [1, "
                                         << c.out_channels << "]")
                         .GetString());
      }
    }
  }

  // The grouped row with 4 input and 6 output channels. Its 6 is what the message at the end of
  // this test names.
  const ConvCase c = kTransposedCases[2];
  const Tensor x = random(input_shape(c, c.channels));
  const Tensor w = random({c.channels, c.out_channels / c.groups, c.kernel[0], c.kernel[1]});
  const Values bias = random_values(c.out_channels);
  const Values expected = transposed_reference(c, values_of(x), values_of(w), bias);
  for (const Shape& shape : {Shape{c.out_channels}, Shape{1, c.out_channels}}) {
    SCOPED_TRACE(shape);
    EXPECT_TRUE(has_values(conv_transpose2d_fwd(x, w, tensor(shape, bias), c.kernel, c.stride, c.padding,
                                                c.output_padding, c.dilation, c.groups),
                           expected, 1e-5));
  }
  EXPECT_ERROR(conv_transpose2d_fwd(x, w, random({c.out_channels - 1}), c.kernel, c.stride, c.padding,
                                    c.output_padding, c.dilation, c.groups),
               "output channels: it needs [6] or [1, 6]");
}

TEST_P(ConvTest, RefusesBadArgumentsBeforeWriting) {
  const Tensor x = random({2, 3, 5, 5});
  const Tensor w = random({4, 3, 3, 3});
  EXPECT_ERROR(conv2d_fwd(random({4, 4}), w, {}, 3, 1, 0, 1, 1),
               "Invalid input shape [4, 4] for convolution");
  // A surplus of input channels is accepted, a shortage is not: the weight reads 3 channels per
  // group and the input has 2.
  EXPECT_ERROR(conv2d_fwd(random({2, 2, 5, 5}), w, {}, 3, 1, 0, 1, 1), "fewer than groups 1 x 3");
  EXPECT_ERROR(conv2d_fwd(x, w, {}, 3, 0, 0, 1, 1), "stride");
  EXPECT_ERROR(conv2d_fwd(x, w, {}, 3, 1, 0, 1, 0), "groups 0 must be positive");
  EXPECT_ERROR(conv2d_fwd(x, random({6, 1, 3, 3}), {}, 3, 1, 0, 1, 4),
               "out_channels 6 must be divisible by groups 4");
  EXPECT_ERROR(conv2d_fwd(x, random({4, 3, 2, 2}), {}, 3, 1, 0, 1, 1), "Invalid weight shape [4, 3, 2, 2]");
  // This weight has 4 · 27 = 108 elements, as many as [4, 3, 3, 3], so a check of the element
  // count alone would let it through.
  EXPECT_ERROR(conv2d_fwd(x, random({4, 27}), {}, 3, 1, 0, 1, 1), "Invalid weight shape");
  EXPECT_ERROR(conv2d_fwd(x, w, random({1, 3}), 3, 1, 0, 1, 1), "fewer than 4 output channels");
  // A kernel of 3 on an image of 2 without padding gives (2 - 2 - 1) / 1 + 1 = 0 output rows.
  EXPECT_ERROR(conv2d_fwd(random({1, 3, 2, 2}), w, {}, 3, 1, 0, 1, 1), "Shape dim can't be zero");
  EXPECT_ERROR(conv2d_fwd(x, random({4, 3, 3, 3}, dtype_t::Float64), {}, 3, 1, 0, 1, 1),
               "const_data_ptr failed: invalid dtype Float32 ~ Float64");
  // Each device refuses other element types in its own words: the GPU by the first kernel of the step
  // without a body for the type, a column or bias kernel for Bool and else the matrix product.
  struct TypeCase {
    dtype_t dtype;
    bool with_bias;
    const char* gpu;
  };
  // The CPU refuses all four rows with one message, while the GPU's text depends on the type and
  // on whether there is a bias to add.
  for (const TypeCase& c :
       {TypeCase{dtype_t::Int32, false, "a.properties().dtype() is not supported"},
        TypeCase{dtype_t::UInt8, true, "GemmPushConstants: unsupported dtype UInt8"},
        TypeCase{dtype_t::Bool, false, "IM2COL shader called with unsupported type Bool"},
        TypeCase{dtype_t::Bool, true, "BIASCOPY shader called with unsupported type Bool"}}) {
    SCOPED_TRACE(c.dtype);
    const Tensor xi = x.to(c.dtype);
    const Tensor wi = w.to(c.dtype);
    EXPECT_ERROR(
        conv2d_fwd(xi, wi, c.with_bias ? Tensor::zeros(props({4}, c.dtype)) : Tensor(), 3, 1, 0, 1, 1),
        on_gpu() ? c.gpu : "input_c.dtype() is not supported in currect context");
    // The two calls below pass no bias, so the text expected for a biased row does not apply to
    // them.
    if (c.with_bias) continue;
    Tensor input_grad;
    Tensor weight_grad = Tensor::zeros(wi.properties());
    Tensor bias_grad;
    EXPECT_ERROR(conv2d_bwd(Tensor::zeros(props({2, 4, 3, 3}, c.dtype)), xi, wi, input_grad, weight_grad,
                            bias_grad, 3, 1, 0, 1, 1),
                 on_gpu() ? c.gpu : "input.dtype() is not supported in currect context");
    // The weight is now read as 4 input and 3 output channels. For Bool the GPU reports the matrix
    // product here, not the column shader that stops the direct form.
    EXPECT_ERROR(conv_transpose2d_fwd(Tensor::zeros(props({2, 4, 3, 3}, c.dtype)), wi.reshape({4, 3, 3, 3}),
                                      {}, 3, 1, 0, 0, 1, 1),
                 on_gpu() ? (c.dtype == dtype_t::Bool ? "GemmPushConstants: unsupported dtype Bool" : c.gpu)
                          : "input.dtype() is not supported in currect context");
  }
  // The maximum is widened to long before 1 is added; in int the addition would overflow. The
  // width is then 2147483648, the first value that an int cannot hold.
  constexpr long kTooWide = long{std::numeric_limits<int>::max()} + 1;
  const Tensor wide = tensor({1, 1, 1, 1}, {1}).expand({1, 1, 1, kTooWide});
  EXPECT_ERROR(conv2d_fwd(wide, random({1, 1, 1, 1}), {}, 1, 1, 0, 1, 1), "exceeds");
  // The transposed form matches its input against dimension 0 of the weight, so a weight of [4, 3,
  // 3, 3] needs 4 channels and the 2 given are refused.
  EXPECT_ERROR(conv_transpose2d_fwd(random({2, 2, 5, 5}), w, {}, 3, 1, 0, 0, 1, 1),
               "but the weight expects 4");
  EXPECT_ERROR(conv_transpose2d_fwd(random({2, 3, 5, 5}), random({3, 2, 3, 3}), {}, 3, 1, 0, 0, 1, 2),
               "in_channels 3 must be divisible by groups 2");

  // Gradients: every shape, layout and type is checked before the first one is written.
  const Tensor g = random({2, 4, 3, 3});
  // All rows of the table must leave these values at 5, and this is checked after each refused
  // call.
  const Tensor stale = Tensor::full(5.0, props({4, 3, 3, 3}));
  struct GradCase {
    // A row leaves a gradient empty when its call does not ask for it.
    Tensor grad_output, input_grad, weight_grad, bias_grad;
    const char* message;
  };
  // A valid call has an output gradient of [2, 4, 3, 3]. The first two layout rows keep the right
  // shape and spoil just the order in memory: swapping the two sides of a 5×5 plane still gives
  // [2, 3, 5, 5], and the permuted [3, 3, 3, 4] becomes [4, 3, 3, 3]. A shape check alone would
  // accept both.
  const GradCase cases[] = {
      {g, Tensor::zeros(x.properties()).transpose(2, 3), stale, {}, "input_grad should be contiguous"},
      {g,
       {},
       Tensor::zeros(props({3, 3, 3, 4})).permute({3, 0, 1, 2}),
       {},
       "weight_grad should be contiguous"},
      {g, {}, stale, Tensor::zeros(props({2, 4})).transpose2d(), "bias_grad should be contiguous"},
      {g, {}, Tensor::zeros(props({4, 3, 2, 2})), {}, "weight_grad of shape [4, 3, 2, 2] does not match"},
      {g, Tensor::zeros(props({2, 3, 5, 4})), stale, {}, "input_grad of shape"},
      {random({2, 4, 2, 3}), {}, stale, {}, "grad_output of shape"},
      {g, {}, stale, Tensor::zeros(props({1, 3})), "does not hold 4 output channels"},
      {g, {}, stale, Tensor::zeros(props({1, 4}, dtype_t::Float64)), "invalid dtype Float32 ~ Float64"},
  };
  for (const GradCase& c : cases) {
    SCOPED_TRACE(c.message);
    Tensor input_grad = c.input_grad;
    Tensor weight_grad = c.weight_grad;
    Tensor bias_grad = c.bias_grad;
    EXPECT_ERROR(conv2d_bwd(c.grad_output, x, w, input_grad, weight_grad, bias_grad, 3, 1, 0, 1, 1),
                 c.message);
    EXPECT_TRUE(has_values(stale, Values(stale.shape().numel(), 5)));
  }
}

// The routes of more than one group and of autograd off, which the GPU takes through shaders of their own:
// sums longer than a shader may loop over, more products than one launch may hold, strides and refusals.
QUORL_BACKEND_SUITE(ConvRoutesTest, devices());

// Each value of `pattern` times `factor`, the whole repeated `copies` times.
Values repeated(const Values& pattern, double factor, long copies) {
  Values out;
  for (long i = 0; i < copies; ++i) {
    for (double value : pattern) out.push_back(value * factor);
  }
  return out;
}

TEST_P(ConvRoutesTest, GroupedSumsPastTheDeviceLimitsAreWhole) {
  // How many output positions each tap of a 3×3 kernel meets on a 3×3 plane with padding 1.
  const Values taps{4, 6, 4, 6, 9, 6, 4, 6, 4};
  // Stays empty and is passed wherever a gradient is not wanted: for the input in the first
  // backward call and for the bias in the second.
  Tensor no_bias;

  // 128 · 28 · 28 products per weight element.
  const Tensor x = Tensor::ones(props({128, 2, 28, 28}));
  const Tensor w = Tensor::ones(props({2, 1, 3, 3}));
  Tensor weight_grad = Tensor::zeros(w.properties());
  Tensor bias_grad = Tensor::zeros(props({1, 2}));
  conv2d_bwd(Tensor::ones(x.properties()), x, w, no_bias, weight_grad, bias_grad, 3, 1, 1, 1, 2);
  // An outer tap meets 27 of the 28 rows or columns and the middle one all 28. Over 128 images
  // that gives 27 · 27 · 128 = 93312 at a corner, 27 · 28 · 128 = 96768 on an edge and 28 · 28 ·
  // 128 = 100352 in the centre. All of them are whole numbers that a Float32 holds exactly.
  const Values plane{93312, 96768, 93312, 96768, 100352, 96768, 93312, 96768, 93312};
  EXPECT_TRUE(has_values(weight_grad, repeated(plane, 1, 2)));
  EXPECT_TRUE(has_values(bias_grad, {100352, 100352}));

  // 5000 input channels per group in the forward (without padding, which Winograd would take), 5000 output
  // channels per group in the input gradient.
  constexpr long kWide = 5000;
  const Tensor wide = Tensor::ones(props({1, 2 * kWide, 3, 3}));
  // A group adds 5000 channels of 9 ones, 45000 per output. A sum cut short would come out
  // smaller.
  EXPECT_TRUE(has_values(conv2d_fwd(wide, Tensor::ones(props({2, kWide, 3, 3})), {}, 3, 1, 0, 1, 2),
                         {9 * kWide, 9 * kWide}));
  const Tensor narrow = Tensor::ones(props({1, 2, 3, 3}));
  const Tensor many = Tensor::ones(props({2 * kWide, 1, 3, 3}));
  Tensor input_grad = Tensor::full(7.0, narrow.properties());
  Tensor many_grad = Tensor::zeros(many.properties());
  // `wide` now serves as the output gradient of 10000 channels. A corner pixel is reached by 4
  // positions in each of the 5000 outputs of its group and gets 20000; a weight element has one
  // input channel to sum over, so its gradient is the plain tap count.
  conv2d_bwd(wide, narrow, many, input_grad, many_grad, no_bias, 3, 1, 1, 1, 2);
  EXPECT_TRUE(has_values(input_grad, repeated(taps, kWide, 2)));
  EXPECT_TRUE(has_values(many_grad, repeated(taps, 1, 2 * kWide)));

  // More output planes than one launch may hold; each output sees the whole 2×2 image.
  const Tensor images = Tensor::ones(props({16385, 2, 2, 2}));
  // 16385 images with 4 output channels make 65540 planes of 2×2 values. The kernel is larger than
  // the image, so each value is the sum of four ones.
  EXPECT_TRUE(has_values(conv2d_fwd(images, Tensor::ones(props({4, 1, 3, 3})), {}, 3, 1, 1, 1, 2),
                         Values(16385 * 4 * 4, 4)));
}

TEST_P(ConvRoutesTest, WinogradOfManyImagesAndGroupsEqualsTheCpuGraphForward) {
  struct Case {
    Shape input;
    Shape weight;
    long groups;
  };
  const Case cases[] = {
      {{43, 1, 28, 28}, {64, 1, 3, 3}, 1},           // more images than one pass of temporaries holds
      {{1, 3 * 4096, 2, 2}, {4096, 3, 3, 3}, 4096},  // 16 · 4096 products, past one launch's groups
      {{2, 4, 5, 5}, {4, 1, 3, 3}, 4},               // depthwise, which the direct shader serves
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.input << " groups " << c.groups);
    // Drawn once as plain values, so that the CPU reference and the tensors on the tested device
    // hold the same numbers.
    const Values xs = random_values(c.input.numel());
    const Values ws = random_values(c.weight.numel());
    const Values bs = random_values(c.weight.dim(0));
    // Computed while autograd is still on and with the device named as CPU, so the reference does
    // not depend on the device under test. The guard must therefore come after it.
    const Values expected = values_of(conv2d_fwd(
        make_tensor(c.input, xs, dtype_t::Float32, device_t::CPU),
        make_tensor(c.weight, ws, dtype_t::Float32, device_t::CPU),
        make_tensor({1, c.weight.dim(0)}, bs, dtype_t::Float32, device_t::CPU), 3, 1, 1, 1, c.groups));
    NoGradGuard winograd;
    // With autograd off a bias of one dimension serves too, as on the CPU.
    EXPECT_TRUE(has_values(conv2d_fwd(tensor(c.input, xs), tensor(c.weight, ws),
                                      tensor({c.weight.dim(0)}, bs), 3, 1, 1, 1, c.groups),
                           expected, 1e-4));
  }
}

// Strides and dilations on the grouped path, whose input gradient takes only the taps that a stride reaches.
TEST_P(ConvRoutesTest, GroupedStridesAndDilationsMatchTheSumAndItsAdjoint) {
  // In the first row, height has kernel 3, stride 2 and padding 1, so a tap reaches input row 2 ·
  // oh - 1 + ki. Row 0 is met by tap 1 alone and row 1 by taps 0 and 2; taking all taps for both
  // would give a wrong input gradient.
  const ConvCase cases[] = {
      {2, 4, 7, 6, 6, 2, {3, 2}, {2, 1}, {1, 0}, {1, 2}},
      {1, 6, 5, 5, 3, 3, 3, 2, 2, 1, 0, false},
  };
  for (dtype_t dtype : kFloatTypes) {
    for (const ConvCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c << " " << dtype);
      const Tensor x = random(input_shape(c, c.channels), dtype);
      const Tensor w = random({c.out_channels, c.channels / c.groups, c.kernel[0], c.kernel[1]}, dtype);
      const Tensor b = c.bias ? random({1, c.out_channels}, dtype) : Tensor();
      // The input has no surplus channel here, so the stored channel count and the one the weight
      // reads are the same.
      EXPECT_TRUE(has_values(
          conv2d_fwd(x, w, b, c.kernel, c.stride, c.padding, c.dilation, c.groups),
          direct_reference(c, values_of(x), c.channels, values_of(w), c.bias ? values_of(b) : Values{}),
          dtype == dtype_t::Float32 ? 1e-5 : 1e-12));
      check_adjoint(
          x, w, c.out_channels,
          [&](const Tensor& in, const Tensor& weight) {
            return conv2d_fwd(in, weight, {}, c.kernel, c.stride, c.padding, c.dilation, c.groups);
          },
          [&](const Tensor& g, const Tensor& in, const Tensor& weight, Tensor& dx, Tensor& dw, Tensor& db) {
            conv2d_bwd(g, in, weight, dx, dw, db, c.kernel, c.stride, c.padding, c.dilation, c.groups);
          });
    }
  }
}

TEST_P(ConvRoutesTest, GroupedPathRefusesIntegers) {
  const Tensor x = random({1, 4, 5, 5}, dtype_t::Int32);
  const Tensor w = random({4, 1, 3, 3}, dtype_t::Int32);
  // With 4 groups the GPU names its grouped shader, where the ungrouped form reports the matrix
  // product for the same type.
  EXPECT_ERROR(conv2d_fwd(x, w, {}, 3, 1, 0, 1, 4),
               on_gpu() ? "CONV2D_DIRECT_FWD shader called with unsupported type Int32"
                        : "input_c.dtype() is not supported in currect context");
  Tensor input_grad = Tensor::zeros(x.properties());
  Tensor weight_grad = Tensor::zeros(w.properties());
  Tensor no_bias;
  EXPECT_ERROR(
      conv2d_bwd(random({1, 4, 3, 3}, dtype_t::Int32), x, w, input_grad, weight_grad, no_bias, 3, 1, 0, 1, 4),
      on_gpu() ? "CONV2D_DIRECT_BWD_INPUT shader called with unsupported type Int32"
               : "is not supported in currect context");
}

}  // namespace
}  // namespace quorl::test
