/*
 * Checks average and maximum pooling, forward and backward, against nested host loops in double
 * and against windows worked by hand. plan_of() turns a shape and a window into the plane count
 * and output size on which both reference functions build. The maximum's forward fills an indices
 * tensor with the chosen position inside each plane, -1 for none, and its backward takes that
 * tensor to route the gradients, so a test runs the forward first or supplies positions itself.
 * Later tests cover very large inputs, reuse of the indices tensor and refusals, which the devices
 * word differently.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "quorl/operations.h"
#include "support/backend_test.h"

namespace quorl::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLowestFloat = -3.4028234663852886e38;

QUORL_BACKEND_SUITE(Pool, devices());

// The average takes no dilation, so its tests skip the entries of kCases that set one. A single
// number stands for both axes.
struct Window {
  Size2d kernel;
  Size2d stride;
  Size2d padding;
  Size2d dilation = 1;
};

struct Case {
  Shape shape;
  Window window;
};

// Varied sizes: unequal heights and widths, padding, overhanging kernels, dilation and every rank.
const Case kCases[] = {
    {{2, 3, 5, 7}, {{2, 3}, {1, 2}, {1, 0}}},
    {{3, 11, 3}, {{3, 2}, {2, 1}, {1, 1}}},
    {{6, 6}, {{4, 4}, {3, 3}, {2, 1}}},
    {{1, 2, 4, 9}, {{1, 5}, {3, 2}, {0, 2}, {1, 2}}},
    {{2, 7, 8}, {{2, 2}, {1, 3}, {1, 1}, {3, 2}}},
    // 2×2 windows at stride 2: odd tails, and planes of height or width 1 whose window reaches past them.
    {{2, 3, 5, 11}, {2, 2, 0}},
    {{1, 1, 1, 4}, {2, 2, 0}},
    {{1, 2, 9, 1}, {2, 2, 0}},
    {{3, 1, 1}, {2, 2, 0}},
};

// A 5 x 7 plane under kernel {2, 3}, stride {1, 2} and padding {1, 0} gives (5 + 2 - 1 - 1) / 1 +
// 1 = 6 rows and (7 - 2 - 1) / 2 + 1 = 3 columns. Division truncates towards zero, so a side of 1
// under kernel 2 and stride 2 gives -1 / 2 + 1 = 1 window, which reaches past the plane, and not
// 0.
long out_size(long in, long kernel, long stride, long padding, long dilation) {
  return (in + 2 * padding - dilation * (kernel - 1) - 1) / stride + 1;
}

struct Plan {
  long planes, h, w, oh, ow;
  Shape output;
};

Plan plan_of(const Case& c) {
  const std::vector<long>& dims = c.shape.dims();
  Plan p{};
  p.h = dims[dims.size() - 2];
  p.w = dims.back();
  // Batch and channel dimensions fold into one plane count, so ranks 2 to 4 share the same loops;
  // a rank 2 shape counts as one plane.
  p.planes = c.shape.numel() / (p.h * p.w);
  const Window& win = c.window;
  p.oh = out_size(p.h, win.kernel[0], win.stride[0], win.padding[0], win.dilation[0]);
  p.ow = out_size(p.w, win.kernel[1], win.stride[1], win.padding[1], win.dilation[1]);
  std::vector<long> out(dims.begin(), dims.end() - 2);
  out.push_back(p.oh);
  out.push_back(p.ow);
  p.output = Shape(out);
  return p;
}

// Padding counts in the divisor up to the padded extent; integers divide with truncation.
Values average_reference(const Values& x, const Case& c, dtype_t dtype) {
  const Plan p = plan_of(c);
  const Window& win = c.window;
  Values out;
  for (long plane = 0; plane < p.planes; ++plane) {
    for (long oh = 0; oh < p.oh; ++oh) {
      for (long ow = 0; ow < p.ow; ++ow) {
        const long h0 = oh * win.stride[0] - win.padding[0];
        const long w0 = ow * win.stride[1] - win.padding[1];
        // The start may be negative when it lies in the padding. The end is cut at the padded
        // extent, so an overhanging kernel shrinks the divisor: kernel 2 over a 1 x 1 plane
        // without padding divides by 1, not by 4.
        const long h1 = std::min(h0 + win.kernel[0], p.h + win.padding[0]);
        const long w1 = std::min(w0 + win.kernel[1], p.w + win.padding[1]);
        double sum = 0;
        long cells = 0;
        // Only real cells are summed, yet the divisor below also counts padding: with kernel 2 and
        // padding 1 the corner window over {1, 2, 3, 4} holds the single cell 1 and yields 1 / 4 =
        // 0.25.
        for (long h = std::max(h0, 0L); h < std::min(h1, p.h); ++h) {
          for (long w = std::max(w0, 0L); w < std::min(w1, p.w); ++w, ++cells)
            sum += x[(plane * p.h + h) * p.w + w];
        }
        const double divisor = static_cast<double>((h1 - h0) * (w1 - w0));
        const bool integer = dtype != dtype_t::Float32 && dtype != dtype_t::Float64;
        // A window without cells gives 0 whatever its divisor. For integers, a sum of -7 over 4 is
        // -1.75 and becomes -1.
        out.push_back(cells == 0 ? 0 : integer ? std::trunc(sum / divisor) : sum / divisor);
      }
    }
  }
  return out;
}

double lowest_of(dtype_t dtype) {
  switch (dtype) {
    case dtype_t::Float32: return kLowestFloat;
    case dtype_t::Float64: return std::numeric_limits<double>::lowest();
    case dtype_t::Int32: return std::numeric_limits<int>::lowest();
    case dtype_t::Int8: return -128;
    default: return 0;
  }
}

// A position is row * width + column inside its own plane, so the count starts again at 0 in each
// plane. Positions are kept as doubles to be compared like the values.
struct MaxResult {
  Values values;
  Values positions;
};

// The first maximum of the lattice cells inside the plane; a NaN takes over; no cell gives position -1.
MaxResult max_reference(const Values& x, const Case& c, dtype_t dtype) {
  const Plan p = plan_of(c);
  const Window& win = c.window;
  MaxResult result;
  for (long plane = 0; plane < p.planes; ++plane) {
    for (long oh = 0; oh < p.oh; ++oh) {
      for (long ow = 0; ow < p.ow; ++ow) {
        double best = lowest_of(dtype);
        long at = -1;
        for (long i = 0; i < win.kernel[0]; ++i) {
          const long h = oh * win.stride[0] - win.padding[0] + i * win.dilation[0];
          for (long j = 0; j < win.kernel[1]; ++j) {
            const long w = ow * win.stride[1] - win.padding[1] + j * win.dilation[1];
            // Padding cells are skipped, not read as 0, so a plane of negative values never yields
            // a 0 from outside it.
            if (h < 0 || h >= p.h || w < 0 || w >= p.w) continue;
            const double v = x[(plane * p.h + h) * p.w + w];
            // The first real cell is always taken, even minus infinity, which lies below the
            // floating start values. After that the strict comparison keeps the first of equal
            // maxima. Once best is NaN, v > best is false for any v, so only another NaN replaces
            // it and the last NaN stands.
            if (at < 0 || v > best || std::isnan(v)) {
              best = v;
              at = h * p.w + w;
            }
          }
        }
        result.values.push_back(best);
        result.positions.push_back(static_cast<double>(at));
      }
    }
  }
  return result;
}

double dot(const Values& a, const Values& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

bool floating(dtype_t dtype) { return dtype == dtype_t::Float32 || dtype == dtype_t::Float64; }

double tolerance_of(dtype_t dtype) {
  return dtype == dtype_t::Float32 ? 1e-6 : dtype == dtype_t::Float64 ? 1e-14 : 0;
}

TEST_P(Pool, AverageCountsPaddingInTheDivisor) {
  const Tensor x = tensor({1, 1, 2, 2}, {1, 2, 3, 4});
  const Tensor y = avg_pool2d_fwd(x, 2, 1, 1);
  EXPECT_TRUE(has_values(y, Shape{1, 1, 3, 3}, {0.25, 0.75, 0.5, 1.0, 2.5, 1.5, 0.75, 1.75, 1.0}));
  // Each cell of the 2 x 2 plane lies in four windows and gets 1/4 from each, so a gradient of
  // ones comes back as ones.
  EXPECT_TRUE(
      has_values(avg_pool2d_bwd(Tensor::ones(props({1, 1, 3, 3})), {1, 1, 2, 2}, 2, 1, 1), Values(4, 1)));

  // The window is clipped to the padded extent, so a kernel larger than the input still averages.
  EXPECT_TRUE(has_values(avg_pool2d_fwd(tensor({1, 1}, {5}), 2, 2, 0), Shape{1, 1}, {5}));
  // Windows wholly in the padding give 0 and pass nothing back.
  Values centre(25, 0);
  // Kernel 1 with padding 2 makes a 5 x 5 output from one cell, and only output 2 * 5 + 2 = 12
  // lies over it.
  centre[12] = 5;
  EXPECT_TRUE(has_values(avg_pool2d_fwd(tensor({1, 1}, {5}), 1, 1, 2), Shape{5, 5}, centre));
  EXPECT_TRUE(has_values(avg_pool2d_bwd(Tensor::ones(props({5, 5})), {1, 1}, 1, 1, 2), Shape{1, 1}, {1}));
}

TEST_P(Pool, IntegerWindowSumsDoNotWrap) {
  if (on_gpu()) {
    // The GPU pools floating types only.
    EXPECT_ERROR(avg_pool2d_fwd(tensor({2, 2}, Values(4, 100), dtype_t::Int8), 2, 1, 0),
                 "AVGPOOLFWD shader called with unsupported type Int8");
    return;
  }
  // Four times 100 is 400 and four times 250 is 1000, both past what 8 bits hold, so the sum must
  // be kept in a wider type than the elements.
  EXPECT_TRUE(
      has_values(avg_pool2d_fwd(tensor({2, 2}, Values(4, 100), dtype_t::Int8), 2, 1, 0), Shape{1, 1}, {100}));
  EXPECT_TRUE(has_values(avg_pool2d_fwd(tensor({2, 2}, Values(4, 100), dtype_t::UInt8), 2, 1, 0), Shape{1, 1},
                         {100}));
  EXPECT_TRUE(has_values(avg_pool2d_fwd(tensor({2, 2}, Values(4, 250), dtype_t::UInt8), 2, 1, 0), Shape{1, 1},
                         {250}));
  // The sum is -7, and -7 / 4 truncates to -1; rounding down would give -2.
  EXPECT_TRUE(has_values(avg_pool2d_fwd(tensor({2, 2}, {-1, -2, -2, -2}, dtype_t::Int32), 2, 1, 0),
                         Shape{1, 1}, {-1}));
}

TEST_P(Pool, AverageMatchesANestedLoopForEveryTypeAndLayout) {
  for (const Case& c : kCases) {
    if (c.window.dilation != Size2d(1)) continue;
    for (const dtype_t dtype : kNumericTypes) {
      if (on_gpu() && !floating(dtype)) continue;
      SCOPED_TRACE(testing::Message() << c.shape << " " << dtype);
      const Tensor x = random(c.shape, dtype, -100, 100);
      const Values expected = average_reference(values_of(x), c, dtype);
      const Window& w = c.window;
      EXPECT_TRUE(has_values(avg_pool2d_fwd(x, w.kernel, w.stride, w.padding), plan_of(c).output, expected,
                             tolerance_of(dtype)));
      EXPECT_TRUE(
          has_values(avg_pool2d_fwd(with_layout(x, Layout::Transposed), w.kernel, w.stride, w.padding),
                     expected, tolerance_of(dtype)));
    }
  }
}

TEST_P(Pool, AverageBackwardIsTheAdjointOfTheForward) {
  for (const Case& c : kCases) {
    if (c.window.dilation != Size2d(1)) continue;
    SCOPED_TRACE(testing::Message() << c.shape);
    const Window& w = c.window;
    const Tensor x = random(c.shape, dtype_t::Float32);
    const Tensor g = with_layout(random(plan_of(c).output, dtype_t::Float32), Layout::Transposed);
    const Tensor dx = avg_pool2d_bwd(g, c.shape, w.kernel, w.stride, w.padding);
    EXPECT_EQ(dx.shape(), c.shape);
    // For a linear map and its adjoint, the sum of forward(x) * g equals the sum of x *
    // backward(g). This ties the backward to the forward, which is itself compared with
    // average_reference, without a second reference loop.
    EXPECT_NEAR(dot(values_of(avg_pool2d_fwd(x, w.kernel, w.stride, w.padding)), values_of(g)),
                dot(values_of(x), values_of(dx)), 1e-4);
  }
}

TEST_P(Pool, MaxKeepsTheFirstMaximumAndTheLastNaN) {
  Tensor indices;
  const Tensor y = max_pool2d_fwd(tensor({4, 4}, {1, 5, 2, 2, 5, 3, 2, 2, 0, 0, 1, kNaN, 0, 0, kNaN, 3}),
                                  indices, 2, 2, 0, 1);
  // The first window holds 5 at positions 1 and 4 and keeps 1. The last holds NaN at 11 and 14,
  // between a 1 and a 3, and keeps 14.
  EXPECT_TRUE(has_values(y, Shape{2, 2}, {5, 2, 0, kNaN}));
  EXPECT_TRUE(has_values(indices, Shape{2, 2}, {1, 2, 8, 14}));
  EXPECT_EQ(indices.dtype(), dtype_t::Int32);
  // The same rules where a row holds a vector of windows and a tail that overlaps it.
  const Values top{1, 5, 2, 2, kNaN, 0, 3, 3, 7, -1};
  const Values bottom{5, 3, 2, 2, 0, kNaN, kNaN, 3, 7, 8};
  Values rows = top;
  // The plane is top, bottom, bottom, top, so the second row of windows meets the two halves in
  // the opposite order. Its third window has NaNs at 25 and 34 and reports 34, where the one above
  // has them at 4 and 15 and reports 15.
  for (const Values* row : {&bottom, &bottom, &top}) rows.insert(rows.end(), row->begin(), row->end());
  EXPECT_TRUE(has_values(max_pool2d_fwd(tensor({4, 10}, rows), indices, 2, 2, 0, 1), Shape{2, 5},
                         {5, 2, kNaN, kNaN, 8, 5, 2, kNaN, kNaN, 8}));
  EXPECT_TRUE(has_values(indices, {1, 2, 15, 16, 19, 20, 22, 34, 26, 29}));
  // A single row: each window holds two cells.
  EXPECT_TRUE(has_values(max_pool2d_fwd(tensor({1, 1, 1, 4}, {-100, -99, -98, -97}), indices, 2, 2, 0, 1),
                         Shape{1, 1, 1, 2}, {-99, -97}));
  EXPECT_TRUE(has_values(indices, {1, 3}));

  // A window of minus infinities yields minus infinity; padding is never chosen.
  EXPECT_TRUE(has_values(max_pool2d_fwd(tensor({2, 2}, Values(4, -kInf)), indices, 2, 1, 0, 1), {-kInf}));
  EXPECT_TRUE(has_values(indices, {0}));
  EXPECT_TRUE(has_values(max_pool2d_fwd(tensor({1, 1}, {-5}), indices, 3, 1, 1, 1), {-5}));
  EXPECT_TRUE(has_values(indices, {0}));
}

TEST_P(Pool, WindowsThatCoverNoCellRecordNoPosition) {
  Tensor indices;
  // The GPU takes maxima of floating types only.
  const dtype_t dtype = on_gpu() ? dtype_t::Float32 : dtype_t::Int32;
  // With kernel 1, stride 2 and padding 1 the windows start at -1, 1 and 3 on each axis. Row or
  // column -1 lies in the padding, so only the four outputs over cells 5, 7, 13 and 15 have a
  // position.
  const Tensor y = max_pool2d_fwd(tensor({4, 4}, iota(16), dtype), indices, 1, 2, 1, 1);
  const double kLowest = lowest_of(dtype);
  EXPECT_TRUE(has_values(y, Shape{3, 3}, {kLowest, kLowest, kLowest, kLowest, 5, 7, kLowest, 13, 15}));
  EXPECT_TRUE(has_values(indices, {-1, -1, -1, -1, 5, 7, -1, 13, 15}));
  // Their gradients go nowhere.
  const Tensor dx = max_pool2d_bwd(Tensor::ones(props({3, 3}, dtype_t::Int32)), indices, {4, 4}, 1, 2, 1, 1);
  EXPECT_TRUE(has_values(dx, {0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1}));

  // The last row of windows lies wholly below the plane, where its start would name no cell: the CPU refuses
  // it, the GPU records no position there either.
  if (!on_gpu()) {
    EXPECT_ERROR(max_pool2d_fwd(tensor({2, 2}, iota(4)), indices, 1, 1, 1, 1), "Invalid index in MaxPool2d");
    return;
  }
  const Tensor border = max_pool2d_fwd(tensor({2, 2}, {1, 2, 3, 4}), indices, 1, 1, 1, 1);
  Values values(16, kLowestFloat);
  Values positions(16, -1);
  // Outputs 5, 6, 9 and 10 form the inner 2 x 2 block of the 4 x 4 result, and they read cells 0
  // to 3 in order.
  const long inside[] = {5, 6, 9, 10};
  for (long i = 0; i < 4; ++i) {
    values[inside[i]] = static_cast<double>(i + 1);
    positions[inside[i]] = static_cast<double>(i);
  }
  EXPECT_TRUE(has_values(border, Shape{4, 4}, values));
  EXPECT_TRUE(has_values(indices, positions));
}

TEST_P(Pool, MaxMatchesANestedLoopForEveryTypeAndLayout) {
  for (const Case& c : kCases) {
    for (const dtype_t dtype : kNumericTypes) {
      SCOPED_TRACE(testing::Message() << c.shape << " " << dtype);
      const Window& w = c.window;
      // Few distinct values, so that ties occur.
      const Tensor x = random(c.shape, dtype, -4, 4);
      const MaxResult expected = max_reference(values_of(x), c, dtype);
      Tensor indices;
      if (on_gpu() && !floating(dtype)) {
        // The GPU takes maxima of floating types only; gradients of every type follow the positions.
        EXPECT_ERROR(max_pool2d_fwd(x, indices, w.kernel, w.stride, w.padding, w.dilation),
                     "MAXPOOLFWD shader called with unsupported type");
        // This call serves only to fill indices. Float64 holds integers of this range exactly, so
        // the positions must match the reference made for the integer type.
        max_pool2d_fwd(x.to(dtype_t::Float64), indices, w.kernel, w.stride, w.padding, w.dilation);
      } else {
        EXPECT_TRUE(has_values(max_pool2d_fwd(with_layout(x, Layout::Stepped), indices, w.kernel, w.stride,
                                              w.padding, w.dilation),
                               plan_of(c).output, expected.values));
      }
      EXPECT_TRUE(has_values(indices, expected.positions));

      // Every cell gets the sum of the gradients of the outputs that chose it.
      const Tensor g = random(plan_of(c).output, dtype, 0, 10);
      const Values grad = values_of(g);
      Values dx(c.shape.numel(), 0);
      const Plan p = plan_of(c);
      for (long o = 0; o < p.output.numel(); ++o) {
        const long at = static_cast<long>(expected.positions[o]);
        // at counts within one plane, so the start of the output's plane is added: with 6 x 3
        // outputs per 5 x 7 plane, output 20 belongs to plane 1, whose cells start at 35. Windows
        // without a cell are left out.
        if (at >= 0) dx[o / (p.oh * p.ow) * p.h * p.w + at] += grad[o];
      }
      for (double& v : dx) v = stored_as(v, dtype);
      EXPECT_TRUE(has_values(max_pool2d_bwd(with_layout(g, Layout::Reversed), indices, c.shape, w.kernel,
                                            w.stride, w.padding, w.dilation),
                             c.shape, dx, tolerance_of(dtype)));
    }
  }
}

TEST_P(Pool, GradientsOfACellChosenByManyWindowsAddUpAndWrap) {
  // Every window of kernel 3 over the padded 3x3 plane holds its centre, the maximum.
  Tensor indices;
  max_pool2d_fwd(tensor({3, 3}, {0, 0, 0, 0, 1, 0, 0, 0, 0}), indices, 3, 1, 1, 1);
  EXPECT_TRUE(has_values(indices, Values(9, 4)));
  // Nine gradients of 100 make 900. Modulo 256 that is 132, the UInt8 result; as a signed byte it
  // is 132 - 256 = -124.
  const std::pair<dtype_t, double> sums[] = {
      {dtype_t::Float32, 900}, {dtype_t::Int32, 900}, {dtype_t::Int8, -124}, {dtype_t::UInt8, 132}};
  for (const auto& [dtype, sum] : sums) {
    Values expected(9, 0);
    expected[4] = sum;
    EXPECT_TRUE(has_values(max_pool2d_bwd(tensor({3, 3}, Values(9, 100), dtype), indices, {3, 3}, 3, 1, 1, 1),
                           expected))
        << dtype;
  }
}

TEST_P(Pool, PlanesBeyondTheDeviceGroupLimits) {
  // More batches, or more channels, than one launch has groups along an axis.
  for (const Shape& shape : {Shape{70000, 1, 2, 2}, Shape{1, 70000, 2, 2}}) {
    SCOPED_TRACE(testing::Message() << shape);
    const long planes = 70000;
    Values xs(shape.numel(), 0);
    Values positions(planes);
    for (long p = 0; p < planes; ++p) {
      positions[p] = static_cast<double>(p % 4);
      // Each plane holds a single 1, at a cell that moves with p, so planes that are skipped or
      // mixed up show in the positions.
      xs[p * 4 + p % 4] = 1;
    }
    const Tensor x = tensor(shape, xs);
    const Shape pooled{shape.dim(0), shape.dim(1), 1, 1};
    Tensor indices;
    EXPECT_TRUE(has_values(max_pool2d_fwd(x, indices, 2, 1, 0, 1), pooled, Values(planes, 1)));
    EXPECT_TRUE(has_values(indices, positions));
    EXPECT_TRUE(has_values(max_pool2d_bwd(Tensor::ones(props(pooled)), indices, shape, 2, 1, 0, 1), xs));
    EXPECT_TRUE(has_values(avg_pool2d_fwd(x, 2, 1, 0), pooled, Values(planes, 0.25)));
    EXPECT_TRUE(
        has_values(avg_pool2d_bwd(Tensor::ones(props(pooled)), shape, 2, 1, 0), Values(xs.size(), 0.25)));
  }
}

TEST_P(Pool, WindowsOfAWholeLargePlane) {
  // Windows of 300 x 300 cells, more than the GPU's driver loops over in one launch.
  constexpr long kSide = 300;
  constexpr long kCells = kSide * kSide;
  Values xs(3 * kCells, -kInf);
  // Equal maxima in far rows, then NaNs at both ends, then only minus infinity.
  xs[250 * kSide + 10] = 5;
  xs[280 * kSide + 3] = 5;
  xs[kCells + 10] = kNaN;
  xs[2 * kCells - 1] = kNaN;
  const Tensor x = tensor({1, 3, kSide, kSide}, xs);
  Tensor indices;
  EXPECT_TRUE(has_values(max_pool2d_fwd(x, indices, kSide, 1, 0, 1), Shape{1, 3, 1, 1}, {5, kNaN, -kInf}));
  // Positions are relative to their plane. Plane 0 keeps the maximum in row 250 over the equal one
  // in row 280, plane 1 keeps the NaN in its last cell, 89,999, and plane 2, all minus infinity,
  // reports its first cell.
  EXPECT_TRUE(has_values(indices, {250 * kSide + 10, kCells - 1, 0}));

  Values small(2 * kCells);
  for (long i = 0; i < 2 * kCells; ++i) small[i] = static_cast<double>(i % 7);
  double sums[2] = {0, 0};
  for (long i = 0; i < 2 * kCells; ++i) sums[i / kCells] += small[i];
  EXPECT_TRUE(has_values(avg_pool2d_fwd(tensor({2, kSide, kSide}, small), kSide, 1, 0),
                         {sums[0] / kCells, sums[1] / kCells}, 1e-6));
}

TEST_P(Pool, KeptIndicesAreOverwrittenOnlyWhenDense) {
  const Tensor x = tensor({2, 4, 4}, iota(32));
  Tensor indices = Tensor::zeros(props({2, 2, 2}, dtype_t::Int32));
  // A second handle on the same tensor: if the forward wrote elsewhere, impl() would differ and
  // this one would keep its zeros.
  const Tensor same = indices;
  max_pool2d_fwd(x, indices, 2, 2, 0, 1);
  EXPECT_EQ(indices.impl(), same.impl());
  // The values grow along the plane, so each 2 x 2 window picks its bottom right cell, and the
  // numbers start over in the second plane.
  EXPECT_TRUE(has_values(same, {5, 7, 13, 15, 5, 7, 13, 15}));

  // A view would be written as if it were dense, so it is replaced and left alone.
  const Tensor base = Tensor::zeros(props({2, 2, 4}, dtype_t::Int32));
  // Every second column of a base of width 4: the shape {2, 2, 2} fits the result, but
  // neighbouring elements lie two apart in storage.
  Tensor view = base.index({indexing::Ellipsis{}, indexing::Slice{.step = 2}});
  const Tensor old_view = view;
  max_pool2d_fwd(x, view, 2, 2, 0, 1);
  EXPECT_NE(view.impl(), old_view.impl());
  EXPECT_TRUE(has_values(view, Shape{2, 2, 2}, {5, 7, 13, 15, 5, 7, 13, 15}));
  EXPECT_TRUE(has_values(base, Values(16, 0)));

  // A view of the right positions serves the backward.
  const Tensor dx = max_pool2d_bwd(Tensor::ones(props({2, 2, 2})), with_layout(same, Layout::Transposed),
                                   {2, 4, 4}, 2, 2, 0, 1);
  EXPECT_TRUE(has_values(dx, Shape{2, 4, 4}, {0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1,
                                              0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1}));
}

TEST_P(Pool, BadArgumentsThrowBeforeAnythingIsWritten) {
  const Tensor x = random({1, 2, 4, 4});
  EXPECT_ERROR(avg_pool2d_fwd(random({4}), 2, 2, 0), "Invalid input shape [4] for AvgPool2d");
  EXPECT_ERROR(avg_pool2d_fwd(random({1, 1, 1, 2, 2}), 2, 2, 0),
               "Invalid input shape [1, 1, 1, 2, 2] for AvgPool2d");
  // Each device refuses an element type in its own words: the GPU by its shader's name.
  const auto type_text = [&](const char* shader, const char* cpu) {
    return std::string(on_gpu() ? shader : cpu) +
           (on_gpu() ? " shader called with unsupported type Bool" : " is not supported in currect context");
  };
  EXPECT_ERROR(avg_pool2d_fwd(tensor({2, 2}, {1, 0, 1, 0}, dtype_t::Bool), 2, 2, 0),
               type_text("AVGPOOLFWD", "input.dtype()"));
  EXPECT_ERROR(avg_pool2d_fwd(x, 2, {1, 0}, 0), "stride");
  EXPECT_ERROR(avg_pool2d_fwd(x, {0, 2}, 1, 0), "kernel_size");
  EXPECT_ERROR(avg_pool2d_fwd(x, 2, 1, -1), "padding must not be negative");
  // By the formula of out_size, kernel 3 at stride 2 over a side of 1 gives -2 / 2 + 1 = 0, and
  // kernel 4 at stride 1 gives -3 + 1 = -2. The two cases are refused with different texts.
  EXPECT_ERROR(avg_pool2d_fwd(random({1, 1}), 3, 2, 0), "Shape dim can't be zero");
  EXPECT_ERROR(avg_pool2d_fwd(random({1, 1}), 4, 1, 0), "unreal shape");
  if (on_gpu()) {
    // The shaders index in 32 bits.
    EXPECT_ERROR(avg_pool2d_fwd(random({1, 1}), 1, 1L << 30, (1L << 30) - 1), "Cast failed: out of range!");
  }
  // The gradient is floating on both devices.
  const Tensor grad64 = random({1, 2, 2, 2}, dtype_t::Float64);
  const Tensor dx64 = avg_pool2d_bwd(grad64, {1, 2, 4, 4}, 2, 2, 0);
  EXPECT_EQ(dx64.dtype(), dtype_t::Float64);
  EXPECT_TRUE(
      has_values(dx64, values_of(avg_pool2d_bwd(grad64.to(dtype_t::Float32), {1, 2, 4, 4}, 2, 2, 0)), 1e-7));
  EXPECT_ERROR(avg_pool2d_bwd(grad64.to(dtype_t::Int32), {1, 2, 4, 4}, 2, 2, 0),
               on_gpu() ? "AVGPOOLBWD shader called with unsupported type Int32"
                        : "grad.dtype() is not supported in currect context");
  EXPECT_ERROR(avg_pool2d_bwd(random({1, 2, 2, 3}), {1, 2, 4, 4}, 2, 2, 0),
               "gradient has shape [1, 2, 2, 3]");
  // {2, 2, 2} holds the right number of elements, eight, but lacks the batch dimension; the whole
  // shape is compared.
  EXPECT_ERROR(avg_pool2d_bwd(random({2, 2, 2}), {1, 2, 4, 4}, 2, 2, 0), "gradient has shape [2, 2, 2]");
  EXPECT_ERROR(avg_pool2d_bwd(random({2, 2}), {4}, 2, 2, 0), "Invalid input shape [4] for AvgPool2d");

  Tensor indices = Tensor::zeros(props({1, 2, 2, 2}, dtype_t::Int32));
  // Keeps hold of the tensor passed in, to show below that the refused forward calls neither
  // replaced it nor wrote into it.
  const Tensor kept = indices;
  EXPECT_ERROR(max_pool2d_fwd(random({4}), indices, 2, 2, 0, 1), "Invalid input shape [4] for MaxPool2d");
  EXPECT_ERROR(max_pool2d_fwd(x.to(dtype_t::Bool), indices, 2, 2, 0, 1),
               type_text("MAXPOOLFWD", "input.dtype()"));
  EXPECT_ERROR(max_pool2d_fwd(x, indices, 2, 2, 0, 0), "dilation");
  EXPECT_EQ(indices.impl(), kept.impl());
  EXPECT_TRUE(has_values(kept, Values(8, 0)));

  max_pool2d_fwd(x, indices, 2, 2, 0, 1);
  const Tensor g = random({1, 2, 2, 2});
  EXPECT_ERROR(max_pool2d_bwd(g.to(dtype_t::Bool), indices, {1, 2, 4, 4}, 2, 2, 0, 1),
               type_text("MAXPOOLBWD", "out_grad.dtype()"));
  EXPECT_ERROR(max_pool2d_bwd(g, indices.to(dtype_t::Float32), {1, 2, 4, 4}, 2, 2, 0, 1),
               "const_data_ptr failed: invalid dtype Int32 ~ Float32");
  EXPECT_ERROR(max_pool2d_bwd(g, Tensor(), {1, 2, 4, 4}, 2, 2, 0, 1), "indices");
  EXPECT_ERROR(max_pool2d_bwd(g, indices, {2, 2, 4, 4}, 2, 2, 0, 1), "gradient has shape [1, 2, 2, 2]");
  EXPECT_ERROR(
      max_pool2d_bwd(g, indices.index({indexing::Slice{}, indexing::Slice{0, 1}}), {1, 2, 4, 4}, 2, 2, 0, 1),
      "indices have shape [1, 1, 2, 2]");
  if (on_gpu()) {
    // The GPU reads no positions back to check them: each cell gathers the outputs of its own windows that
    // name it, so a position outside its window reaches no cell.
    const Tensor dx = max_pool2d_bwd(Tensor::ones(props({1, 2, 2, 2})),
                                     tensor({1, 2, 2, 2}, {0, 2, 8, 16, 0, 0, 8, -2}, dtype_t::Int32),
                                     {1, 2, 4, 4}, 2, 2, 0, 1);
    // In plane 0 the positions 0, 2 and 8 lie in their own windows, while 16 names no cell. In
    // plane 1 the first 0 and the 8 count and land in flat cells 16 and 24; the second 0 lies
    // outside its window and -2 names nothing.
    Values expected(32, 0);
    for (const long at : {0, 2, 8, 16, 24}) expected[at] = 1;
    EXPECT_TRUE(has_values(dx, expected));
    return;
  }
  // Sixteen cells are numbered 0 to 15, so 16 is the first position past the plane.
  EXPECT_ERROR(max_pool2d_bwd(g, tensor({1, 2, 2, 2}, {0, 1, 2, 16, 0, 0, 0, 0}, dtype_t::Int32),
                              {1, 2, 4, 4}, 2, 2, 0, 1),
               "position 16 lies outside a plane of 16 cells");
  // -1 is the mark of a window without cells, so -2 is the nearest negative value that has no
  // meaning.
  EXPECT_ERROR(max_pool2d_bwd(g, tensor({1, 2, 2, 2}, {0, 1, 2, -2, 0, 0, 0, 0}, dtype_t::Int32),
                              {1, 2, 4, 4}, 2, 2, 0, 1),
               "position -2");
}

}  // namespace
}  // namespace quorl::test
