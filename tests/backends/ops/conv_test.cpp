#include <limits>
#include <optional>
#include <vector>

#include "quorl/autograd/grad_guard.h"
#include "quorl/operations.h"
#include "support/backend_test.h"

namespace quorl::test {
namespace {

QUORL_BACKEND_SUITE(ConvTest, devices());

// One convolution: input [batch, channels, height, width] (no batch dimension when `batch` is 0) and
// weight [out_channels, channels / groups, kernel] for the direct form, [channels, out_channels / groups,
// kernel] for the transposed one.
struct ConvCase {
  long batch;
  long channels;
  long height;
  long width;
  long out_channels;
  long groups;
  Size2d kernel;
  Size2d stride = 1;
  Size2d padding = 0;
  Size2d dilation = 1;
  Size2d output_padding = 0;
  bool bias = true;
};

std::ostream& operator<<(std::ostream& stream, const ConvCase& c) {
  return stream << "N" << c.batch << " C" << c.channels << " " << c.height << "x" << c.width << " O"
                << c.out_channels << " g" << c.groups << " k" << c.kernel[0] << "," << c.kernel[1] << " s"
                << c.stride[0] << "," << c.stride[1] << " p" << c.padding[0] << "," << c.padding[1] << " d"
                << c.dilation[0] << "," << c.dilation[1] << " op" << c.output_padding[0] << " bias" << c.bias;
}

Shape input_shape(const ConvCase& c, long channels) {
  return c.batch == 0 ? Shape({channels, c.height, c.width}) : Shape({c.batch, channels, c.height, c.width});
}

long out_size(long in, long kernel, long stride, long padding, long dilation) {
  return (in + 2 * padding - dilation * (kernel - 1) - 1) / stride + 1;
}

long transposed_size(long in, long kernel, long stride, long padding, long dilation, long output_padding) {
  return (in - 1) * stride - 2 * padding + dilation * (kernel - 1) + output_padding + 1;
}

// The direct convolution as its sum; input channels beyond groups × weight dim 1 are not read.
Values direct_reference(const ConvCase& c, const Values& x, long channels, const Values& w, const Values& b) {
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
                const long ih = oh * c.stride[0] - c.padding[0] + ki * c.dilation[0];
                const long iw = ow * c.stride[1] - c.padding[1] + kj * c.dilation[1];
                if (ih < 0 || ih >= c.height || iw < 0 || iw >= c.width) continue;
                const long channel = o / og * cg + ci;
                sum += w[((o * cg + ci) * c.kernel[0] + ki) * c.kernel[1] + kj] *
                       x[((n * channels + channel) * c.height + ih) * c.width + iw];
              }
            }
          }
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
      for (long i = 0; i < ho * wo; ++i) out[(n * c.out_channels + o) * ho * wo + i] = b.empty() ? 0 : b[o];
    }
    for (long ci = 0; ci < c.channels; ++ci) {
      const long g = ci / cg;
      for (long ih = 0; ih < c.height; ++ih) {
        for (long iw = 0; iw < c.width; ++iw) {
          const double value = x[((n * c.channels + ci) * c.height + ih) * c.width + iw];
          for (long co = 0; co < og; ++co) {
            for (long ki = 0; ki < c.kernel[0]; ++ki) {
              for (long kj = 0; kj < c.kernel[1]; ++kj) {
                const long oh = ih * c.stride[0] - c.padding[0] + ki * c.dilation[0];
                const long ow = iw * c.stride[1] - c.padding[1] + kj * c.dilation[1];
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
};

TEST_P(ConvTest, ForwardMatchesTheSumInBothGradModes) {
  for (dtype_t dtype : kFloatTypes) {
    for (const ConvCase& c : kDirectCases) {
      // One surplus input channel that the weight does not read.
      const long channels = c.channels + 1;
      const Tensor x = random(input_shape(c, channels), dtype);
      const Tensor w = random({c.out_channels, c.channels / c.groups, c.kernel[0], c.kernel[1]}, dtype);
      const Tensor b = c.bias ? random({1, c.out_channels}, dtype) : Tensor();
      const Values expected =
          direct_reference(c, values_of(x), channels, values_of(w), c.bias ? values_of(b) : Values{});
      const double tolerance = dtype == dtype_t::Float32 ? 1e-5 : 1e-12;
      for (bool grad_mode : {true, false}) {
        SCOPED_TRACE(testing::Message() << c << " " << dtype << " grad mode " << grad_mode);
        std::optional<NoGradGuard> grad_off;
        if (!grad_mode) grad_off.emplace();
        const Tensor y = conv2d_fwd(x, w, b, c.kernel, c.stride, c.padding, c.dilation, c.groups);
        const Tensor y_view = conv2d_fwd(with_layout(x, Layout::Stepped), with_layout(w, Layout::Transposed),
                                         b, c.kernel, c.stride, c.padding, c.dilation, c.groups);
        EXPECT_TRUE(has_values(y, expected, tolerance));
        EXPECT_TRUE(has_values(y_view, expected, tolerance));
      }
    }
  }
}

TEST_P(ConvTest, WorkedNumbers) {
  const Tensor x = tensor({1, 1, 3, 3}, iota(9, 1));
  const Tensor ones2 = tensor({1, 1, 2, 2}, Values(4, 1));
  EXPECT_TRUE(has_values(conv2d_fwd(x, ones2, {}, 2, 1, 0, 1, 1), {1, 1, 2, 2}, {12, 16, 24, 28}));
  EXPECT_TRUE(
      has_values(conv2d_fwd(x, ones2, tensor({1, 1}, {0.5}), 2, 1, 0, 1, 1), {12.5, 16.5, 24.5, 28.5}));
  {
    NoGradGuard winograd;
    const Tensor ones3 = tensor({1, 1, 3, 3}, Values(9, 1));
    EXPECT_TRUE(has_values(conv2d_fwd(x, ones3, {}, 3, 1, 1, 1, 1), {1, 1, 3, 3},
                           {12, 21, 16, 27, 45, 33, 24, 39, 28}, 1e-6));
  }

  Tensor input_grad = Tensor::zeros(x.properties());
  Tensor weight_grad = Tensor::zeros(ones2.properties());
  Tensor bias_grad = Tensor::zeros(props({1, 1}));
  conv2d_bwd(tensor({1, 1, 2, 2}, Values(4, 1)), x, ones2, input_grad, weight_grad, bias_grad, 2, 1, 0, 1, 1);
  EXPECT_TRUE(has_values(weight_grad, {12, 16, 24, 28}));
  EXPECT_TRUE(has_values(bias_grad, {4}));
  EXPECT_TRUE(has_values(input_grad, {1, 2, 1, 2, 4, 2, 1, 2, 1}));

  const Tensor small = tensor({1, 1, 2, 2}, {1, 2, 3, 4});
  EXPECT_TRUE(has_values(conv_transpose2d_fwd(small, ones2, {}, 2, 1, 0, 0, 1, 1), {1, 1, 3, 3},
                         {1, 3, 2, 4, 10, 6, 3, 7, 4}));
}

double dot(const Values& a, const Values& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

Values plane_sums(const Values& g, long images, long channels) {
  Values sums(channels, 0);
  const long plane = static_cast<long>(g.size()) / images / channels;
  for (long i = 0; i < static_cast<long>(g.size()); ++i) sums[i / plane % channels] += g[i];
  return sums;
}

// <g, y(x, w)> = <x, dx> = <w, dw>, the bias gradient sums g per channel, a second call adds the weight
// gradient again and replaces the input gradient, and the sums repeat bit for bit.
template <class Forward, class Backward>
void check_adjoint(const Tensor& x, const Tensor& w, long out_channels, const Forward& forward,
                   const Backward& backward) {
  const Tensor y = forward(x, w);
  const Tensor g = Tensor::uniform(-1.0, 1.0, y.properties());
  Tensor input_grad = Tensor::full(7.0, x.properties());
  Tensor weight_grad = Tensor::zeros(w.properties());
  Tensor bias_grad = Tensor::zeros(TensorProperties({1, out_channels}, x.device(), x.dtype()));
  backward(g, x, w, input_grad, weight_grad, bias_grad);
  const Values gy = values_of(g);
  const Values dx = values_of(input_grad);
  const Values dw = values_of(weight_grad);
  const double expected = dot(gy, values_of(y));
  EXPECT_NEAR(dot(values_of(x), dx), expected, 1e-4 * std::max(1.0, std::abs(expected)));
  EXPECT_NEAR(dot(values_of(w), dw), expected, 1e-4 * std::max(1.0, std::abs(expected)));
  EXPECT_TRUE(has_values(bias_grad,
                         plane_sums(gy, y.shape().rang() == 4 ? y.shape().dim(0) : 1, out_channels), 1e-5));

  backward(g, x, w, input_grad, weight_grad, bias_grad);
  EXPECT_TRUE(has_values(input_grad, dx));
  Values twice = dw;
  for (double& value : twice) value *= 2;
  EXPECT_TRUE(has_values(weight_grad, twice, 1e-6));

  Tensor again = Tensor::zeros(w.properties());
  Tensor unused_bias;
  Tensor unused_input;
  backward(g, x, w, unused_input, again, unused_bias);
  EXPECT_TRUE(has_values(again, dw));
}

TEST_P(ConvTest, BackwardIsTheAdjointOfForward) {
  for (dtype_t dtype : kFloatTypes) {
    for (const ConvCase& c : kDirectCases) {
      SCOPED_TRACE(testing::Message() << c << " " << dtype);
      const Tensor x = random(input_shape(c, c.channels), dtype);
      const Tensor w = random({c.out_channels, c.channels / c.groups, c.kernel[0], c.kernel[1]}, dtype);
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
      const Tensor y = conv_transpose2d_fwd(with_layout(x, Layout::Offset), w, b, c.kernel, c.stride,
                                            c.padding, c.output_padding, c.dilation, c.groups);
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

TEST_P(ConvTest, RefusesBadArgumentsBeforeWriting) {
  const Tensor x = random({2, 3, 5, 5});
  const Tensor w = random({4, 3, 3, 3});
  EXPECT_ERROR(conv2d_fwd(random({4, 4}), w, {}, 3, 1, 0, 1, 1),
               "Invalid input shape [4, 4] for convolution");
  EXPECT_ERROR(conv2d_fwd(random({2, 2, 5, 5}), w, {}, 3, 1, 0, 1, 1), "fewer than groups 1 x 3");
  EXPECT_ERROR(conv2d_fwd(x, w, {}, 3, 0, 0, 1, 1), "stride");
  EXPECT_ERROR(conv2d_fwd(x, w, {}, 3, 1, 0, 1, 0), "groups 0 must be positive");
  EXPECT_ERROR(conv2d_fwd(x, random({6, 1, 3, 3}), {}, 3, 1, 0, 1, 4),
               "out_channels 6 must be divisible by groups 4");
  EXPECT_ERROR(conv2d_fwd(x, random({4, 3, 2, 2}), {}, 3, 1, 0, 1, 1), "Invalid weight shape [4, 3, 2, 2]");
  EXPECT_ERROR(conv2d_fwd(x, random({4, 27}), {}, 3, 1, 0, 1, 1), "Invalid weight shape");
  EXPECT_ERROR(conv2d_fwd(x, w, random({1, 3}), 3, 1, 0, 1, 1), "fewer than 4 output channels");
  EXPECT_ERROR(conv2d_fwd(x, w, random({4}), 3, 1, 0, 1, 1), "idxravel failed: incompatible sizes 2 != 1");
  {
    NoGradGuard winograd;
    EXPECT_ERROR(conv2d_fwd(x, w, random({3}), 3, 1, 1, 1, 1), "fewer than 4 output channels");
    EXPECT_ERROR(conv2d_fwd(random({2, 3, 5, 5}, dtype_t::Int32), random({4, 3, 3, 3}, dtype_t::Int32), {}, 3,
                            1, 1, 1, 1),
                 "input.dtype() is not supported in currect context");
    Tensor input_grad = Tensor::zeros(x.properties());
    Tensor weight_grad = Tensor::zeros(w.properties());
    Tensor bias_grad;
    EXPECT_ERROR(conv2d_bwd(random({2, 4, 3, 3}), x, w, input_grad, weight_grad, bias_grad, 3, 1, 0, 1, 1),
                 "implementation not found");
  }
  EXPECT_ERROR(conv2d_fwd(random({1, 3, 2, 2}), w, {}, 3, 1, 0, 1, 1), "Shape dim can't be zero");
  EXPECT_ERROR(conv2d_fwd(x, random({4, 3, 3, 3}, dtype_t::Float64), {}, 3, 1, 0, 1, 1),
               "const_data_ptr failed: invalid dtype Float32 ~ Float64");
  EXPECT_ERROR(conv2d_fwd(random({2, 3, 5, 5}, dtype_t::Int32), random({4, 3, 3, 3}, dtype_t::Int32), {}, 3,
                          1, 0, 1, 1),
               "input_c.dtype() is not supported in currect context");
  constexpr long kTooWide = long{std::numeric_limits<int>::max()} + 1;
  const Tensor wide = tensor({1, 1, 1, 1}, {1}).expand({1, 1, 1, kTooWide});
  EXPECT_ERROR(conv2d_fwd(wide, random({1, 1, 1, 1}), {}, 1, 1, 0, 1, 1), "exceeds");
  EXPECT_ERROR(conv_transpose2d_fwd(random({2, 2, 5, 5}), w, {}, 3, 1, 0, 0, 1, 1),
               "but the weight expects 4");
  EXPECT_ERROR(conv_transpose2d_fwd(random({2, 3, 5, 5}), random({3, 2, 3, 3}), {}, 3, 1, 0, 0, 1, 2),
               "in_channels 3 must be divisible by groups 2");

  // Gradients: every shape, layout and type is checked before the first one is written.
  const Tensor g = random({2, 4, 3, 3});
  const Tensor stale = Tensor::full(5.0, props({4, 3, 3, 3}));
  struct GradCase {
    Tensor grad_output, input_grad, weight_grad, bias_grad;
    const char* message;
  };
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

}  // namespace
}  // namespace quorl::test
