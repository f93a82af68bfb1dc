/*
 * Checks resizing of 4D tensors in nearest and bilinear mode, together with the backward pass that
 * carries gradients from the output size to the input size. The forward is compared with
 * reference, a plain loop over planes, rows and columns that gets its bilinear neighbours from
 * tap_of. The backward has some hand-worked cases, and is otherwise tied to the forward by the
 * identity dot(forward(x), g) = dot(x, backward(g)). A wrong forward can therefore upset the
 * backward tests too.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "quorl/operations.h"
#include "support/backend_test.h"

namespace quorl::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

QUORL_BACKEND_SUITE(Upsample, devices());

constexpr UpsampleMode kNearest = UpsampleMode::nearest;
constexpr UpsampleMode kBilinear = UpsampleMode::bilinear;

// The input shape has four dimensions, of which out_h and out_w replace the last two; the first
// two pass through unchanged.
struct Resize {
  Shape input;
  long out_h;
  long out_w;
};

// Up and down, unequal on the two axes, and sizes of 1 on either side.
const Resize kResizes[] = {
    {{1, 2, 5, 7}, 11, 3},  {{2, 1, 3, 4}, 6, 9}, {{1, 3, 1, 6}, 4, 1},
    {{1, 1, 100, 2}, 2, 5}, {{2, 2, 4, 4}, 4, 4},
};

// The two cells blended along one axis. The weight belongs to second, and first gets 1 - weight.
struct Tap {
  long first;
  long second;
  double weight;
};

// The source coordinate and its two clamped neighbours, by the half-pixel rule or with aligned corners.
Tap tap_of(long o, long in, long out, bool align_corners) {
  double src = 0;
  if (align_corners) {
    // An output of 1 would divide by zero, so it reads coordinate 0.
    src = out > 1 ? static_cast<double>(o) * static_cast<double>(in - 1) / static_cast<double>(out - 1) : 0;
  } else {
    // Going from 2 cells to 4, output 1 lies at 1.5 * 2 / 4 - 0.5 = 0.25, so it takes 0.75 of cell
    // 0 and 0.25 of cell 1.
    src = (o + 0.5) * in / out - 0.5;
  }
  const double f = std::floor(src);
  const auto clamp = [in](double i) { return std::clamp(static_cast<long>(i), 0L, in - 1); };
  // The weight comes from the unclamped coordinate. Beyond an edge both neighbours clamp to the
  // same cell, so the weights still add up to 1: from 2 cells to 4, output 0 lies at -0.25, and
  // both its taps are cell 0.
  return {clamp(f), clamp(f + 1), src - f};
}

// Expects x in row-major order and returns the output in the same order. Nearest mode ignores
// align_corners.
Values reference(const Values& x, const Resize& r, UpsampleMode mode, bool align_corners) {
  const long h = r.input.dim(2);
  const long w = r.input.dim(3);
  const long planes = r.input.dim(0) * r.input.dim(1);
  Values out;
  for (long p = 0; p < planes; ++p) {
    const auto at = [&](long i, long j) { return x[(p * h + i) * w + j]; };
    for (long oh = 0; oh < r.out_h; ++oh) {
      for (long ow = 0; ow < r.out_w; ++ow) {
        if (mode == kNearest) {
          // Integer division rounds down: from 2 cells to 3, outputs 0, 1 and 2 read cells 0, 0
          // and 1.
          out.push_back(at(oh * h / r.out_h, ow * w / r.out_w));
          continue;
        }
        const Tap th = tap_of(oh, h, r.out_h, align_corners);
        const Tap tw = tap_of(ow, w, r.out_w, align_corners);
        // Blends down the rows first, once for each of the two columns, and then across. No term
        // is skipped when its weight is 0, so a NaN there spreads to the result.
        const double left = (1 - th.weight) * at(th.first, tw.first) + th.weight * at(th.second, tw.first);
        const double right = (1 - th.weight) * at(th.first, tw.second) + th.weight * at(th.second, tw.second);
        out.push_back((1 - tw.weight) * left + tw.weight * right);
      }
    }
  }
  return out;
}

Shape output_shape(const Resize& r) { return {r.input.dim(0), r.input.dim(1), r.out_h, r.out_w}; }

// The length of a governs the loop, so b must be at least as long.
double dot(const Values& a, const Values& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

// Passes the tensor's own height and width as the stated input size, so the two always agree.
// BadArgumentsThrow calls upsample_fwd directly to make them differ.
Tensor forward(const Tensor& x, long out_h, long out_w, UpsampleMode mode, bool align_corners = false) {
  return upsample_fwd(x, x.shape().dim(2), x.shape().dim(3), out_h, out_w, mode, align_corners);
}

TEST_P(Upsample, BilinearBlendsByTheHalfPixelRuleOrTheCorners) {
  const Tensor x = tensor({1, 1, 1, 2}, {1, 3});
  EXPECT_TRUE(has_values(forward(x, 1, 4, kBilinear), Shape{1, 1, 1, 4}, {1, 1.5, 2.5, 3}));
  // With aligned corners the three outputs lie at 0, 0.5 and 1, so the ends copy the input and the
  // middle is the mean.
  EXPECT_TRUE(has_values(forward(x, 1, 3, kBilinear, true), {1, 2, 3}));
  // Every mode but nearest is bilinear.
  EXPECT_TRUE(has_values(forward(x, 1, 4, static_cast<UpsampleMode>(7)), {1, 1.5, 2.5, 3}));
  // An output of 1 samples the centre, or the first cell with aligned corners.
  EXPECT_TRUE(has_values(forward(x, 1, 1, kBilinear), {2}));
  // The half-pixel rule puts a single output at 0.5 * 2 - 0.5 = 0.5, halfway between 1 and 3,
  // while aligned corners put it at 0.
  EXPECT_TRUE(has_values(forward(x, 1, 1, kBilinear, true), {1}));
  // Taps of weight 0 still take part.
  EXPECT_TRUE(has_values(forward(tensor({1, 1, 1, 2}, {1, kNaN}), 1, 2, kBilinear), {kNaN, kNaN}));
}

TEST_P(Upsample, NearestCopiesAndItsBackwardGathers) {
  const Tensor x = tensor({1, 1, 2, 2}, {1, 2, 3, 4});
  EXPECT_TRUE(has_values(forward(x, 2, 3, kNearest), Shape{1, 1, 2, 3}, {1, 1, 2, 3, 3, 4}));
  // Each input sums the gradients of the outputs that copied it. Columns 0 and 1 of the output
  // came from column 0, which gives 1 + 2 = 3 and 8 + 16 = 24; the last column passes 4 and 32 on
  // alone.
  EXPECT_TRUE(has_values(
      upsample_bwd(tensor({1, 1, 2, 3}, {1, 2, 4, 8, 16, 32}), {1, 1, 2, 2}, 2, 3, kNearest, false),
      Shape{1, 1, 2, 2}, {3, 4, 24, 32}));
  // Downsampling reads no input of the last column, which gets no gradient.
  const Tensor wide = tensor({1, 1, 1, 3}, {1, 2, 3});
  // Outputs 0 and 1 read cells 0 and 1 * 3 / 2 = 1.
  EXPECT_TRUE(has_values(forward(wide, 1, 2, kNearest), {1, 2}));
  EXPECT_TRUE(
      has_values(upsample_bwd(tensor({1, 1, 1, 2}, {5, 6}), {1, 1, 1, 3}, 1, 2, kNearest, false), {5, 6, 0}));
}

TEST_P(Upsample, ForwardMatchesThePlainFormulaOnViews) {
  for (const Resize& r : kResizes) {
    for (const dtype_t dtype : kFloatTypes) {
      const Tensor x = random(r.input, dtype);
      // Read from x itself, while the operation gets a transposed view of it. The view must give
      // the same result as the plain row-major values.
      const Values xs = values_of(x);
      for (const UpsampleMode mode : {kNearest, kBilinear}) {
        for (const bool align_corners : {false, true}) {
          SCOPED_TRACE(testing::Message()
                       << r.input << " to " << r.out_h << "x" << r.out_w << " " << dtype << " mode "
                       << static_cast<int>(mode) << " align " << align_corners);
          EXPECT_TRUE(
              has_values(forward(with_layout(x, Layout::Transposed), r.out_h, r.out_w, mode, align_corners),
                         output_shape(r), reference(xs, r, mode, align_corners),
                         dtype == dtype_t::Float32 ? 1e-6 : 1e-14));
        }
      }
    }
  }
}

// For a linear map the two dot products are equal for any x and g, so the backward is checked
// without a second formula for the gradient.
TEST_P(Upsample, BackwardIsTheAdjointOfTheForward) {
  for (const Resize& r : kResizes) {
    for (const UpsampleMode mode : {kNearest, kBilinear}) {
      for (const bool align_corners : {false, true}) {
        SCOPED_TRACE(testing::Message() << r.input << " to " << r.out_h << "x" << r.out_w << " mode "
                                        << static_cast<int>(mode) << " align " << align_corners);
        // Double precision keeps the rounding of both sums within the bound of 1e-12.
        const Tensor x = random(r.input, dtype_t::Float64);
        // The gradient comes as a reversed view, so the backward must follow its layout too;
        // values_of(g) below reads it in the view's order.
        const Tensor g = with_layout(random(output_shape(r), dtype_t::Float64), Layout::Reversed);
        const Tensor dx = upsample_bwd(g, r.input, r.out_h, r.out_w, mode, align_corners);
        EXPECT_EQ(dx.shape(), r.input);
        EXPECT_NEAR(dot(values_of(forward(x, r.out_h, r.out_w, mode, align_corners)), values_of(g)),
                    dot(values_of(x), values_of(dx)), 1e-12);
        // The same in single precision, within its rounding.
        const Tensor dx32 =
            upsample_bwd(g.to(dtype_t::Float32), r.input, r.out_h, r.out_w, mode, align_corners);
        EXPECT_TRUE(matches(dx32, dx.to(dtype_t::Float32), 1e-5));
      }
    }
  }
}

TEST_P(Upsample, LongAxesAndLargeFactors) {
  // Nearest indexes exactly where o * in passes 32 bits.
  for (const Resize& r : {Resize{{1, 1, 1, 70000}, 1, 90000}, Resize{{1, 1, 1, 90000}, 1, 70000}}) {
    SCOPED_TRACE(testing::Message() << r.input << " to " << r.out_w);
    const long in = r.input.dim(3);
    const Tensor x = tensor(r.input, iota(in));
    EXPECT_TRUE(
        has_values(forward(x, r.out_h, r.out_w, kNearest), reference(values_of(x), r, kNearest, false)));
    // Each input gets the number of outputs that copy it.
    Values copies(in, 0);
    // The same index formula as the forward. Enlarging gives each input one or two copies;
    // shrinking gives one or none, and an input with none must get a gradient of 0.
    for (long o = 0; o < r.out_w; ++o) ++copies[o * in / r.out_w];
    EXPECT_TRUE(has_values(
        upsample_bwd(Tensor::ones(props(output_shape(r))), r.input, r.out_h, r.out_w, kNearest, false),
        copies));
  }
  // Rows of many outputs per input, summed over several passes, agree with the forward.
  const Resize wide{{1, 1, 2, 2}, 300, 300};
  // Each input cell faces about 150 outputs along each axis. The bound below is looser than in the
  // adjoint test, as these sums have 90000 terms.
  for (const bool align_corners : {false, true}) {
    const Tensor x = random(wide.input, dtype_t::Float64);
    const Tensor g = random(output_shape(wide), dtype_t::Float64);
    const Tensor dx = upsample_bwd(g, wide.input, wide.out_h, wide.out_w, kBilinear, align_corners);
    EXPECT_NEAR(dot(values_of(forward(x, wide.out_h, wide.out_w, kBilinear, align_corners)), values_of(g)),
                dot(values_of(x), values_of(dx)), 1e-9);
  }
  // One cell read by every output of a large plane gets their sum.
  for (const UpsampleMode mode : {kNearest, kBilinear}) {
    // With a single input cell both taps fall on it and their weights add up to 1, so each of the
    // 300 * 300 outputs contributes its gradient of 1.
    EXPECT_TRUE(has_values(
        upsample_bwd(Tensor::ones(props({1, 1, 300, 300})), {1, 1, 1, 1}, 300, 300, mode, true), {90000}));
  }
}

TEST_P(Upsample, BadArgumentsThrow) {
  const Tensor x = random({1, 2, 3, 4});
  EXPECT_ERROR(upsample_fwd(random({2, 3, 4}), 3, 4, 6, 8, kNearest, false),
               "Invalid input shape [2, 3, 4] for Upsample (expected 4D)");
  // Each device refuses other element types in its own words: the GPU by the shader of the mode.
  EXPECT_ERROR(upsample_fwd(x.to(dtype_t::Int32), 3, 4, 6, 8, kNearest, false),
               on_gpu() ? "UPSAMPLENEARESTFWD shader called with unsupported type Int32"
                        : "input.dtype() is not supported in currect context");
  EXPECT_ERROR(upsample_fwd(x.to(dtype_t::UInt8), 3, 4, 6, 8, kBilinear, false),
               on_gpu() ? "UPSAMPLEBILINEARFWD shader called with unsupported type UInt8"
                        : "input.dtype() is not supported in currect context");
  // The stated input height is 4 but the tensor has 3; the sizes passed must agree with the shape.
  EXPECT_ERROR(upsample_fwd(x, 4, 4, 6, 8, kBilinear, false),
               "does not match the input's shape [1, 2, 3, 4]");
  // Zero and negative output sizes are both refused, with different messages.
  EXPECT_ERROR(upsample_fwd(x, 3, 4, 0, 8, kBilinear, false), "Shape dim can't be zero");
  EXPECT_ERROR(upsample_fwd(x, 3, 4, 6, -8, kBilinear, false), "unreal shape");

  const Tensor g = random({1, 2, 6, 8});
  EXPECT_ERROR(upsample_bwd(g, {2, 3, 4}, 6, 8, kNearest, false),
               "Invalid input shape [2, 3, 4] for Upsample (expected 4D)");
  EXPECT_ERROR(upsample_bwd(g, {1, 2, 3, -4}, 6, 8, kNearest, false), "unreal shape");
  // The gradient must have the batch and channels of the input shape and the requested output
  // size. Here the width is 8 instead of 7, and in the next call the batch is 1 instead of 2; both
  // messages quote the gradient's own shape.
  EXPECT_ERROR(upsample_bwd(g, {1, 2, 3, 4}, 6, 7, kBilinear, false), "gradient has shape [1, 2, 6, 8]");
  EXPECT_ERROR(upsample_bwd(g, {2, 2, 3, 4}, 6, 8, kBilinear, false), "gradient has shape [1, 2, 6, 8]");
  // The shader named in the GPU message depends on the mode and on the direction, while the CPU
  // names the argument, here out_grad instead of input.
  EXPECT_ERROR(upsample_bwd(g.to(dtype_t::Int32), {1, 2, 3, 4}, 6, 8, kNearest, false),
               on_gpu() ? "UPSAMPLENEARESTBWD shader called with unsupported type Int32"
                        : "out_grad.dtype() is not supported in currect context");
  EXPECT_ERROR(upsample_bwd(g.to(dtype_t::Int8), {1, 2, 3, 4}, 6, 8, kBilinear, false),
               on_gpu() ? "UPSAMPLEBILINEARBWD shader called with unsupported type Int8"
                        : "out_grad.dtype() is not supported in currect context");
}

}  // namespace
}  // namespace quorl::test
