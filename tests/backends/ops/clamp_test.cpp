/*
 * Clamping is checked against two sources of expected values: scalar helpers for generated data,
 * and hand-written tables for the conversion of bounds to the element type. Most tests run once
 * for each suite parameter and branch on on_gpu() where the two backends differ in results,
 * accepted types or messages. Elements travel as doubles, which hold the tested types exactly, so
 * one comparison helper serves them all. Bounds are passed as Scalar, whose alternative follows
 * the type of the literal. The last test skips tensors and calls the CPU kernels directly on raw
 * arrays.
 */
#include <hwy/aligned_allocator.h>

#include <cmath>
#include <limits>
#include <vector>

#include "backends/cpu/simd/clamp.h"
#include "quorl/operations.h"
#include "support/backend_test.h"
#include "support/bits.h"

namespace quorl::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The float versions exist beside the double ones because a Scalar built from them holds another
// alternative, so each conversion path meets NaN and infinity.
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();

QUORL_BACKEND_SUITE(Clamp, levels_and_gpu());

// The element rules, written independently of the kernels.
double clamped(double x, double lo, double hi) {
  // A NaN x fails both comparisons and comes out as NaN. The upper bound is applied last, so
  // crossed bounds give hi: x = -7 with lo 5 and hi 2 becomes 5, then 2. At a tie with hi the
  // bound is returned, which matters only for the sign of zero.
  const double t = lo > x ? lo : x;
  return t >= hi ? hi : t;
}

// Both ends are inclusive, so x = 3 with lo 3 passes its gradient. A NaN x or a NaN bound fails a
// comparison and gives 0.
double passed(double x, double grad, double lo, double hi) { return x >= lo && x <= hi ? grad : 0; }

// The GPU has clamp shaders for these element types only and refuses the others.
bool served(dtype_t dtype, bool gpu) { return !gpu || (dtype != dtype_t::UInt32 && dtype != dtype_t::UInt8); }

// NaN never equals itself, so it needs its own test. Zeros of either sign compare equal here, so
// signs need separate signbit checks.
bool same(double actual, double expected) {
  return std::isnan(expected) ? std::isnan(actual) : actual == expected;
}

// Works on its own copy and sets positions 3, 10, 17 and so on. Seven shares no factor with a
// power of two, so the NaNs move through every lane of a vector as the array goes on. Fewer than
// four values stay unchanged.
Values every_seventh_nan(Values values) {
  for (std::size_t i = 3; i < values.size(); i += 7) values[i] = kNaN;
  return values;
}

TEST_P(Clamp, MatchesAScalarLoopForEveryLengthAndLayout) {
  // Bounds that every element type holds exactly, of two different alternatives.
  const Scalar min = 3;
  // An int and a double bound reach the same call, so each must be converted on its own. Both 3
  // and 100 fit even in Int8, which keeps saturation and rounding out of this test.
  const Scalar max = 100.0;
  std::vector<long> lengths;
  for (long n = 1; n <= 130; ++n) lengths.push_back(n);
  // A long, odd length still leaves a remainder after whole vectors, whatever their power-of-two
  // width.
  lengths.push_back(100003);

  for (const dtype_t dtype : kNumericTypes) {
    if (!served(dtype, on_gpu())) continue;
    const bool floating = dtype == dtype_t::Float32 || dtype == dtype_t::Float64;
    for (const long n : lengths) {
      for (const Layout layout : {Layout::Dense, Layout::Offset, Layout::Transposed}) {
        SCOPED_TRACE(testing::Message() << dtype << " n " << n << " " << layout);
        // Negative values wrap to large ones in the unsigned types, which tests their order too.
        const Shape shape = layout == Layout::Transposed ? Shape{2, n} : Shape{n};
        // The range reaches past both bounds, so elements below, between and above them all occur.
        // The transposed shape holds 2n elements, hence numel() and not n.
        Values data = random_values(shape.numel(), -20, 130);
        if (floating) data = every_seventh_nan(data);
        const Tensor x = with_layout(tensor(shape, data, dtype), layout);
        const Tensor grad = with_layout(random(shape, dtype, -50, 50), layout);
        // The reference starts from what the tensor holds and not from data, since conversion and
        // layout come in between. With the wrapping described above, -5 in UInt8 reads back as 251
        // and has to clamp to 100.
        const Values xs = values_of(x);
        const Values gs = values_of(grad);
        Values forward;
        Values backward;
        for (std::size_t i = 0; i < xs.size(); ++i) {
          forward.push_back(clamped(xs[i], 3, 100));
          backward.push_back(passed(xs[i], gs[i], 3, 100));
        }

        const Tensor y = clamp_fwd(x, min, max);
        // The result has to be dense even when the input is a transposed or offset view. A failing
        // ASSERT leaves the whole test, so only the first bad combination is reported.
        ASSERT_TRUE(y.is_contiguous());
        ASSERT_EQ(y.dtype(), dtype);
        ASSERT_TRUE(has_values(y, shape, forward));
        ASSERT_TRUE(has_values(clamp_bwd(x, grad, min, max), shape, backward));
      }
    }
  }
}

// One row of the forward table. An empty on_gpu list means that both backends give expected.
struct ForwardCase {
  dtype_t dtype;
  Values input;
  Scalar min;
  Scalar max;
  Values expected;
  // Where the GPU differs: it tests the lower bound first, so crossed bounds keep it below itself.
  Values on_gpu = {};
};

TEST_P(Clamp, ForwardConvertsEachBoundAndKeepsNaNElements) {
  // 0.1F widened to double is the value a Float32 element holds for 0.1. The double 0.1 differs
  // from it and would fail the comparison.
  constexpr double kFloatTenth = 0.1F;
  // Crossed Int32 bounds 5 and 2 show the backend difference: the CPU turns -7 into 5 and then 2,
  // while the GPU stops at 5. For saturation, the Int8 bounds 200 and 4294967295 both become 127,
  // so -128 and 127 both end at 127. In Float32, 4294967295 rounds to 4294967296, which is what
  // 5e9 clamps to. The bound 1e300 has to act as infinity there, since infinite elements must
  // survive it.
  const ForwardCase cases[] = {
      {dtype_t::Float32, {-3.5, 0.25, kNaN, 7}, 0, 1, {0, 0.25, kNaN, 1}},
      {dtype_t::Float64, {-3.5, kNaN, 7}, 5, 2, {2, kNaN, 2}, {5, kNaN, 2}},
      {dtype_t::UInt32, {3e9, 50}, 0, 100, {100, 50}},
      {dtype_t::Int32, {-7, 3, 9}, 5, 2, {2, 2, 2}, {5, 5, 2}},
      {dtype_t::UInt32, {0, 5, 4e9}, -1, 10, {0, 5, 10}},
      // A bound beyond the element type's range saturates instead of wrapping.
      {dtype_t::UInt8, {0, 200}, -1, 256, {0, 200}},
      {dtype_t::UInt8, {0, 7, 255}, 0, 256, {0, 7, 255}},
      {dtype_t::Int8, {-128, 127, 5}, -10, 200, {-10, 127, 5}},
      {dtype_t::Int8, {-128, 127}, static_cast<unsigned char>(200), 4294967295U, {127, 127}},
      {dtype_t::Int32, {-5, 2147483647}, 0, kInf, {0, 2147483647}},
      {dtype_t::Int32, {-2147483648.0, 0}, -kInf, -3e10F, {-2147483648.0, -2147483648.0}},
      {dtype_t::UInt8, {0, 44, 255}, -1.2F, 300.0, {0, 44, 255}},
      {dtype_t::UInt32, {4e9, 1}, 3e9F, 4294967295U, {4e9, 3e9}},
      {dtype_t::UInt32, {4294967295.0}, 1e20, 1e20, {4294967295.0}},
      // Fractions truncate toward zero.
      {dtype_t::Int32, {1, 2, 3}, 2.9F, 100, {2, 2, 3}},
      {dtype_t::Int32, {-3, -2, -1}, -10, -2.9, {-3, -2, -2}},
      // A NaN bound leaves its side open.
      {dtype_t::Float32, {3, -7, kNaN}, kNaNf, 1, {1, -7, kNaN}},
      {dtype_t::Float32, {-2, 5, kNaN}, 0, kNaNf, {0, 5, kNaN}},
      {dtype_t::Float64, {-2, 5}, kNaN, kNaN, {-2, 5}},
      {dtype_t::Int32, {-5, 3}, kNaNf, 2, {-5, 2}},
      {dtype_t::Int8, {-128, 127}, 0, kNaN, {0, 127}},
      {dtype_t::UInt8, {0, 255}, kNaN, kNaN, {0, 255}},
      // Floating tensors round a bound to their own type.
      {dtype_t::Float32, {0}, 0.1, 1, {kFloatTenth}},
      {dtype_t::Float32, {5e9}, 0, 4294967295U, {4294967296.0}},
      {dtype_t::Float32, {0x1p127, -0x1p127}, -1e300, 1e300, {0x1p127, -0x1p127}},
      {dtype_t::Float32, {-kInf, kInf}, -1e300, 1e300, {-kInf, kInf}},
      {dtype_t::Float64, {-2, 0.5, 3}, false, true, {0, 0.5, 1}},
      {dtype_t::UInt8, {0, 1, 2}, false, true, {0, 1, 1}},
  };
  for (const ForwardCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dtype << " alternatives " << c.min.index() << ", " << c.max.index());
    const Tensor input = tensor({std::ssize(c.input)}, c.input, c.dtype);
    // A refused type must raise the error, and there is then no result to compare.
    if (!served(c.dtype, on_gpu())) {
      EXPECT_ERROR(clamp_fwd(input, c.min, c.max), "CLAMPFWD shader called with unsupported type ");
      continue;
    }
    const Values& expected = on_gpu() && !c.on_gpu.empty() ? c.on_gpu : c.expected;
    EXPECT_TRUE(has_values(clamp_fwd(input, c.min, c.max), {std::ssize(c.input)}, expected));
    // The forward call must leave its operand alone, unlike clamp_.
    EXPECT_TRUE(has_values(input, c.input)) << "the input changed";
  }
}

// The CPU gives the bound at the upper end and the GPU, whose tests are strict, the element.
TEST_P(Clamp, ForwardTiesKeepTheElementAtLoAndTheBoundAtHi) {
  // Zeros of opposite sign compare equal, so only the sign bit tells whether the element or the
  // bound was returned. Here -0.0 is not below 0.0, and the element's sign has to survive.
  const Values lower = values_of(clamp_fwd(tensor({1}, {-0.0}), 0.0F, 1));
  EXPECT_TRUE(std::signbit(lower[0]));
  const Values upper = values_of(clamp_fwd(tensor({1}, {0.0}, dtype_t::Float64), -1, -0.0));
  EXPECT_EQ(std::signbit(upper[0]), !on_gpu());
}

// One row of the backward table. x and grad have the same length and type, and one expected list
// serves both backends.
struct BackwardCase {
  dtype_t dtype;
  Values x;
  Values grad;
  Scalar min;
  Scalar max;
  Values expected;
};

TEST_P(Clamp, BackwardPassesTheGradientWithinBothEnds) {
  // Bounds are converted before the test: 0.5F and 2.7F become 0 and 2 for Int32, so x = 0, 1 and
  // 2 pass their gradients while 3 and -1 do not. UInt32 rows around 2147483648 would fail under a
  // signed comparison. In the last row x equals both rounded bounds and passes.
  const BackwardCase cases[] = {
      {dtype_t::Float32, {-3.5, 0.25, kNaN, 7}, {1, 2, 3, 4}, 0, 1, {0, 2, 0, 0}},
      {dtype_t::Int32, {2, 5, 6, 1}, {1, 2, 3, 4}, 2, 5, {1, 2, 0, 0}},
      {dtype_t::Float64, {2, 5, 4.999}, {1, 2, 3}, 5.0F, 5.0, {0, 2, 0}},
      {dtype_t::Int32, {2, 3, 5}, {1, 2, 3}, 5, 2, {0, 0, 0}},
      {dtype_t::UInt8, {0, 5, 10, 200}, {1, 2, 3, 4}, -1, 10, {1, 2, 3, 0}},
      {dtype_t::UInt8, {200, 255}, {1, 2}, 100, 250, {1, 0}},
      {dtype_t::Int8, {-128, 127, 0}, {1, 2, 3}, -200, 300, {1, 2, 3}},
      {dtype_t::Int8, {127, 0}, {1, 2}, -1, 1, {0, 2}},
      {dtype_t::UInt32, {3e9, 2147483648.0}, {1, 2}, 2147483648U, 4294967295U, {1, 2}},
      {dtype_t::UInt32, {3e9, 2147483648.0, 7}, {1, 2, 3}, 0, 2147483647, {0, 0, 3}},
      {dtype_t::Int32, {0, 1, 2, 3, -1}, {1, 2, 3, 4, 5}, 0.5F, 2.7F, {1, 2, 3, 0, 0}},
      {dtype_t::Float32, {-kInf, kInf, kNaN}, {1, 2, 3}, -kInff, kInff, {1, 2, 0}},
      // A NaN bound blocks a floating gradient, and leaves an integer side open as it does forward.
      {dtype_t::Float64, {1, 2}, {1, 2}, kNaN, 5, {0, 0}},
      {dtype_t::Float32, {1, 2}, {1, 2}, 0, kNaNf, {0, 0}},
      {dtype_t::Int8, {-128, 127}, {1, 2}, kNaNf, kNaN, {1, 2}},
      {dtype_t::Float32, {0.1F}, {7}, 0.1, 0.1, {7}},
  };
  for (const BackwardCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dtype << " alternatives " << c.min.index() << ", " << c.max.index());
    const Shape shape{std::ssize(c.x)};
    const Tensor x = tensor(shape, c.x, c.dtype);
    const Tensor grad = tensor(shape, c.grad, c.dtype);
    if (!served(c.dtype, on_gpu())) {
      EXPECT_ERROR(clamp_bwd(x, grad, c.min, c.max), "CLAMPBWD shader called with unsupported type ");
      continue;
    }
    EXPECT_TRUE(has_values(clamp_bwd(x, grad, c.min, c.max), shape, c.expected));
  }
}

TEST_P(Clamp, BackwardCopiesThePassedBitsAndWritesPositiveZero) {
  // The gradient must be selected, not computed: multiplying the blocked -1 by 0 would leave -0.0.
  // The sign is checked apart because -0.0 also equals 0.
  const Values result = values_of(clamp_bwd(tensor({3}, {0.5, 0.5, 9}), tensor({3}, {-0.0, kNaN, -1}), 0, 1));
  EXPECT_TRUE(std::signbit(result[0]));
  EXPECT_TRUE(std::isnan(result[1]));
  EXPECT_EQ(result[2], 0);
  EXPECT_FALSE(std::signbit(result[2]));
}

TEST_P(Clamp, BackwardPairsTheGradientByRowMajorPosition) {
  const Tensor x = tensor({2, 2}, {0, 5, 2, 9}, dtype_t::Int32);
  // A transposed gradient is read in its own row-major order, and a gradient of another shape by position.
  const Tensor transposed = tensor({2, 2}, {1, 3, 2, 4}, dtype_t::Int32).transpose2d();
  // Bounds 1 and 5 pass only the two middle positions. The transposed gradient reads 1, 2, 3, 4 in
  // row-major order; its memory order would give 3 and 2 there instead.
  EXPECT_TRUE(has_values(clamp_bwd(x, transposed, 1, 5), {2, 2}, {0, 2, 3, 0}));
  EXPECT_TRUE(has_values(clamp_bwd(x.transpose2d(), tensor({4}, {1, 2, 3, 4}, dtype_t::Int32), 1, 5), {2, 2},
                         {0, 2, 3, 0}));
  // A UInt8 input takes a Bool gradient byte for byte.
  if (on_gpu()) return;
  // The last gradient is 1 but its element 9 lies above 5, so the range test still applies to Bool
  // gradients.
  EXPECT_TRUE(has_values(
      clamp_bwd(tensor({3}, {1, 2, 9}, dtype_t::UInt8), tensor({3}, {1, 0, 1}, dtype_t::Bool), 0, 5),
      {1, 0, 0}));
}

// Views large enough to be walked in tiles, with their tails: each pair gives what its row-major copies give.
TEST_P(Clamp, BackwardOfAnyViewsEqualsThatOfTheirCopies) {
  for (const Layout x_layout : kAllLayouts) {
    for (const Layout g_layout : kAllLayouts) {
      SCOPED_TRACE(testing::Message() << x_layout << ", " << g_layout);
      const Tensor x = with_layout(random({70, 300}, dtype_t::Float32, -2, 2), x_layout);
      const Tensor g = with_layout(random({70, 300}), g_layout);
      // The reference is the same operation on dense copies, so this checks only the walk over
      // strides. The element rule itself is checked against the scalar loop above.
      EXPECT_TRUE(has_values(clamp_bwd(x, g, -1, 1), x.shape(),
                             values_of(clamp_bwd(x.contiguous(), g.contiguous(), -1, 1))));
    }
  }
}

TEST_P(Clamp, RefusesBoolAndAGradientOfAnotherTypeOrCount) {
  const Tensor flags = tensor({2, 2}, {1, 0, 0, 1}, dtype_t::Bool);
  const char* kBool = "input.dtype() is not supported in currect context";
  EXPECT_ERROR(clamp_fwd(flags, false, true), kBool);
  EXPECT_ERROR(clamp_fwd(with_layout(flags, Layout::Transposed), 0.5, 2), kBool);
  // The gradient's type differs from Bool too, yet the message is about the input, so that check
  // has to come first.
  EXPECT_ERROR(clamp_bwd(flags, tensor({2, 2}, {1, 2, 3, 4}), 0, 1), kBool);

  const Tensor x = tensor({4}, {1, 2, 3, 4});
  EXPECT_ERROR(
      clamp_bwd(x, tensor({4}, {1, 2, 3, 4}, dtype_t::Int32), 0, 1),
      on_gpu() ? "incompatible data types!" : "const_data_ptr failed: invalid dtype Float32 ~ Int32");
  // The element type is checked before the count.
  EXPECT_ERROR(
      clamp_bwd(x, tensor({3}, {1, 2, 3}, dtype_t::Float64), 0, 1),
      on_gpu() ? "incompatible data types!" : "const_data_ptr failed: invalid dtype Float32 ~ Float64");
  EXPECT_ERROR(clamp_bwd(x, tensor({3}, {1, 2, 3}), 0, 1),
               "clamp_bwd failed: grad holds 3 elements, expected 4");
  // A surplus is refused like a shortage, so extra gradient elements are not silently ignored.
  EXPECT_ERROR(clamp_bwd(x, tensor({5}, iota(5)), 0, 1),
               "clamp_bwd failed: grad holds 5 elements, expected 4");
}

TEST_P(Clamp, TensorMethodsLeaveTheOpenSideUnlimited) {
  for (const dtype_t dtype : kFloatTypes) {
    SCOPED_TRACE(dtype);
    const Tensor t = tensor({5}, {-1, kInf, -kInf, kNaN, 2}, dtype);
    // Infinity has to pass through the open side. Using the largest finite value as the missing
    // bound would turn it into a finite number.
    EXPECT_TRUE(has_values(t.clamp_min(0), {0, kInf, 0, kNaN, 2}));
    EXPECT_TRUE(has_values(t.clamp_max(0), {-1, 0, -kInf, kNaN, 0}));
    EXPECT_TRUE(has_values(t.clamp(-kInf, kInf), {-1, kInf, -kInf, kNaN, 2}));
  }
  // The extremes of Int32 show that the open side cuts off nothing at the ends of an integer
  // range.
  const Tensor ints = tensor({2}, {-2147483648.0, 2147483647}, dtype_t::Int32);
  EXPECT_TRUE(has_values(ints.clamp_min(-5), {-5, 2147483647}));
  EXPECT_TRUE(has_values(ints.clamp_max(-5), {-2147483648.0, -5}));
  // The remaining types are unsigned, which the GPU refuses.
  if (on_gpu()) return;
  const Tensor bytes = tensor({2}, {0, 255}, dtype_t::UInt8);
  EXPECT_TRUE(has_values(bytes.clamp_min(3), {3, 255}));
  EXPECT_TRUE(has_values(bytes.clamp_max(7), {0, 7}));
  const Tensor words = tensor({2}, {0, 4294967295.0}, dtype_t::UInt32);
  EXPECT_TRUE(has_values(words.clamp_min(1), {1, 4294967295.0}));
  EXPECT_TRUE(has_values(words.clamp_max(1), {0, 1}));
}

TEST_P(Clamp, InPlaceClampWritesThroughAView) {
  const Tensor base = tensor({2, 3}, {0, 1, 2, 3, 4, 5}, dtype_t::Int8);
  Tensor view = base.transpose2d();
  // The view reads 0, 3, 1, 4, 2, 5, and clamping has to change the storage it shares with base.
  // The address check shows that the call returns the tensor itself and not a copy.
  Tensor& same = view.clamp_(1, 4);
  EXPECT_EQ(&same, &view);
  EXPECT_TRUE(has_values(view, {3, 2}, {1, 3, 1, 4, 2, 4}));
  EXPECT_TRUE(has_values(base, {1, 1, 2, 3, 4, 4}));
}

// More elements than groups of the widest workgroup can reach: the shaders stride over the rest.
QUORL_BACKEND_SUITE(ClampPastTheGroupLimit, gpu_only());

TEST_P(ClampPastTheGroupLimit, EveryElementIsWritten) {
  // At one element per invocation, 65,535 groups of 1024 would cover 67,107,840 elements, and this
  // is 67,121,209. The count is odd, so the last group of bytes is incomplete as well.
  constexpr long kCount = (1L << 26) + 12345;
  std::vector<signed char> data(kCount);
  // i * 7 alone repeats every 256 elements in a byte. Adding i / 256 shifts each block, so element
  // 256 holds 1 where element 0 holds 0, and a block written one place off shows up.
  for (long i = 0; i < kCount; ++i) data[i] = static_cast<signed char>(i * 7 + i / 256);
  const Tensor x = Tensor::from_blob(data.data(), props({kCount}, dtype_t::Int8));
  std::vector<signed char> forward(kCount);
  std::vector<signed char> backward(kCount);
  // Results are copied into byte arrays because a list of doubles this long would take about 537
  // MB.
  clamp_fwd(x, -100, 100).impl()->copy_to(forward.data());
  // x serves as its own gradient, so the expected value is v inside the bounds and 0 outside.
  clamp_bwd(x, x, -100, 100).impl()->copy_to(backward.data());
  for (long i = 0; i < kCount; ++i) {
    const int v = data[i];
    ASSERT_EQ(forward[i], v < -100 ? -100 : v > 100 ? 100 : v) << i;
    ASSERT_EQ(backward[i], v < -100 || v > 100 ? 0 : v) << i;
  }
}

// The kernels themselves: with vector-aligned arrays the aligned mode gives what the unaligned one gives,
// and a call writes nothing past its count.
TEST_P(Clamp, KernelsAlignedAndUnalignedAgreeAndStopAtTheCount) {
  // The capacity exceeds the largest count tested, so element n exists and can be checked as a
  // guard. The guard value lies outside the bounds and above every gradient, so no kernel result
  // can equal it.
  constexpr std::size_t kCapacity = 300;
  constexpr float kGuard = 12345;
  // Highway aligns these arrays for its vectors, which the aligned mode requires of every pointer
  // it gets.
  const auto in = hwy::AllocateAligned<float>(kCapacity);
  const auto grad = hwy::AllocateAligned<float>(kCapacity);
  const auto aligned_out = hwy::AllocateAligned<float>(kCapacity);
  const auto plain_out = hwy::AllocateAligned<float>(kCapacity);
  const Values data = every_seventh_nan(random_values(kCapacity, -2, 2));
  for (std::size_t i = 0; i < kCapacity; ++i) {
    in[i] = static_cast<float>(data[i]);
    grad[i] = static_cast<float>(i);
  }
  // Zero must write nothing, 16 and 64 fill whole vectors of common widths, and the others leave
  // tails.
  for (const long n : {0L, 1L, 3L, 16L, 17L, 64L, 255L}) {
    SCOPED_TRACE(n);
    for (std::size_t i = 0; i < kCapacity; ++i) aligned_out[i] = plain_out[i] = kGuard;
    cpu::detail::clamp::forward(aligned_out.get(), in.get(), -1.0F, 1.0F, n, true);
    cpu::detail::clamp::forward(plain_out.get(), in.get(), -1.0F, 1.0F, n, false);
    // All 300 elements are compared by bits, which covers NaN results and the guards of both
    // arrays.
    EXPECT_TRUE(same_bits(aligned_out.get(), plain_out.get(), kCapacity));
    for (long i = 0; i < n; ++i) ASSERT_TRUE(same(plain_out[i], clamped(in[i], -1, 1))) << i;
    EXPECT_EQ(plain_out[n], kGuard);

    // The guards are restored first, or results of the forward call could hide a missing or
    // surplus write.
    for (std::size_t i = 0; i < kCapacity; ++i) aligned_out[i] = plain_out[i] = kGuard;
    cpu::detail::clamp::backward(aligned_out.get(), in.get(), grad.get(), -1.0F, 1.0F, n, true);
    cpu::detail::clamp::backward(plain_out.get(), in.get(), grad.get(), -1.0F, 1.0F, n, false);
    EXPECT_TRUE(same_bits(aligned_out.get(), plain_out.get(), kCapacity));
    // Plain equality is enough here, since the gradients are finite and a NaN input gives 0.
    for (long i = 0; i < n; ++i) ASSERT_EQ(plain_out[i], passed(in[i], grad[i], -1, 1)) << i;
    EXPECT_EQ(plain_out[n], kGuard);
  }
}

}  // namespace
}  // namespace quorl::test
