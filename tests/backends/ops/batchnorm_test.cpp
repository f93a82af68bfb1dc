/*
 * Checks the forward and backward passes of 2D batch normalization against hand-worked cases and
 * against plain double-precision formulas, and checks the CPU plane kernels separately. A forward
 * call returns the output, the batch mean and a spread, and in training it folds the batch into
 * the running statistics it was given. The backward call takes that mean and spread back, so both
 * calls must agree on eps and on what the device means by spread. Expected values come from
 * stats_of and spread_of, with on_gpu() picking the device's convention. The last test shows that
 * rejected arguments leave the caller's tensors unchanged.
 */
#include <cmath>
#include <vector>

#include "backends/cpu/simd/batchnorm.h"
#include "backends/cpu/simd/level.h"
#include "quorl/operations.h"
#include "support/backend_test.h"

namespace quorl::test {
namespace {

QUORL_BACKEND_SUITE(BatchNorm, levels_and_gpu());

// Plain statistics of an [N, C, H, W] batch, in double.
struct Stats {
  // The three vectors hold one entry per channel, taken over the batch and both spatial axes.
  Values mean;
  Values biased_var;
  // Stays 0 when a channel has a single value, where dividing by count - 1 is impossible.
  Values unbiased_var;
};

// Expects x in row-major order, so channel ch of batch item b starts at (b * c + ch) * plane. In
// shape [2, 3, 1, 3], channel 2 of item 1 starts at (1 * 3 + 2) * 3 = 15.
Stats stats_of(const Values& x, const Shape& shape) {
  const long n = shape.dim(0);
  const long c = shape.dim(1);
  const long plane = shape.dim(2) * shape.dim(3);
  const long count = n * plane;
  Stats s{Values(c, 0), Values(c, 0), Values(c, 0)};
  for (long ch = 0; ch < c; ++ch) {
    double sum = 0;
    for (long b = 0; b < n; ++b) {
      for (long i = 0; i < plane; ++i) sum += x[(b * c + ch) * plane + i];
    }
    s.mean[ch] = sum / count;
    // The squares need the finished mean, so the channel is walked a second time. Summing in
    // double keeps the rounding error far below the float tolerances used by the tests.
    double sq = 0;
    for (long b = 0; b < n; ++b) {
      for (long i = 0; i < plane; ++i) sq += std::pow(x[(b * c + ch) * plane + i] - s.mean[ch], 2);
    }
    s.biased_var[ch] = sq / count;
    s.unbiased_var[ch] = count > 1 ? sq / (count - 1) : 0;
  }
  return s;
}

// The forward's third result, which the backward of the same device takes: the inverse deviation on the
// CPU, the biased variance on the GPU.
double spread_of(bool variance, double biased_var, double eps) {
  if (variance) return biased_var;
  // Without the zero case, a constant channel with eps 0 would give an infinite inverse deviation.
  // With eps 0.25 and variance 0 the result is 1 / 0.5 = 2.
  return biased_var == 0 && eps == 0 ? 0 : 1 / std::sqrt(biased_var + eps);
}

TEST_P(BatchNorm, TrainingNormalizesAndFoldsTheBatchIntoTheRunningStatistics) {
  // The values 1 and 3 have mean 2 and biased variance 1, so with weight 1, bias 0 and eps 0 they
  // normalize to -1 and 1.
  const Tensor x = tensor({1, 1, 1, 2}, {1, 3});
  Tensor weight = tensor({1}, {1});
  Tensor bias = tensor({1}, {0});
  Tensor running_mean = tensor({1}, {0});
  Tensor running_var = tensor({1}, {1});
  const auto [y, mean, spread] =
      batchnorm2d_fwd(x, weight, bias, running_mean, running_var, 0.0F, 0.1F, true);
  EXPECT_TRUE(has_values(y, Shape{1, 1, 1, 2}, {-1, 1}));
  EXPECT_TRUE(has_values(mean, Shape{1}, {2}));
  // With a variance of 1 and eps 0, the variance and the inverse deviation are both 1, so one
  // expectation serves both devices.
  EXPECT_TRUE(has_values(spread, Shape{1}, {1}));
  // The running variance takes the unbiased variance, 2.
  EXPECT_TRUE(has_values(running_mean, {0.2F}));
  // Momentum 0.1 weights the new batch: the mean becomes 0.9 * 0 + 0.1 * 2 = 0.2 and the variance
  // 0.9 * 1 + 0.1 * 2 = 1.1.
  EXPECT_TRUE(has_values(running_var, {1.1F}));

  // Evaluation uses the running statistics and leaves them alone.
  running_mean = tensor({1}, {0});
  running_var = tensor({1}, {1});
  // A running mean of 0 and variance of 1 make normalization the identity, so the output equals
  // the input. No batch statistics are taken here, and the returned mean and spread are zeros.
  const auto [same, zero_mean, zero_spread] =
      batchnorm2d_fwd(x, weight, bias, running_mean, running_var, 0.0F, 0.1F, false);
  EXPECT_TRUE(has_values(same, {1, 3}));
  EXPECT_TRUE(has_values(zero_mean, {0}));
  EXPECT_TRUE(has_values(zero_spread, {0}));
  EXPECT_TRUE(has_values(running_mean, {0}));
  EXPECT_TRUE(has_values(running_var, {1}));
}

TEST_P(BatchNorm, DegenerateChannelsDivideNothingByZero) {
  // A constant channel with eps 0 has no spread: its output is the bias.
  Tensor weight = tensor({2}, {2, 1});
  Tensor bias = tensor({2}, {0.5, -1});
  Tensor running_mean = tensor({2}, {0, 0});
  Tensor running_var = tensor({2}, {1, 1});
  // Momentum 1 replaces the running statistics with those of the batch, so running_var shows the
  // unbiased variances directly: 0 for the constant channel and 1 for the values 1, 2, 3.
  const auto [y, mean, spread] = batchnorm2d_fwd(tensor({1, 2, 1, 3}, {3, 3, 3, 1, 2, 3}), weight, bias,
                                                 running_mean, running_var, 0.0F, 1.0F, true);
  EXPECT_TRUE(has_values(mean, {3, 2}));
  EXPECT_TRUE(has_values(spread, {0, spread_of(on_gpu(), 2.0 / 3, 0)}, 1e-6));
  // Channel 1 has biased variance 2/3, so its inverse deviation is sqrt(1.5). The values 1, 2, 3
  // become -sqrt(1.5), 0 and sqrt(1.5), each shifted by the bias of -1.
  EXPECT_TRUE(has_values(y, {0.5, 0.5, 0.5, -1 - std::sqrt(1.5), -1, -1 + std::sqrt(1.5)}, 1e-6));
  EXPECT_TRUE(has_values(running_var, {0, 1}));

  // One value per channel: the biased variance is 0 and the running variance stays as it was.
  running_mean = tensor({2}, {0, 0});
  running_var = tensor({2}, {0.7, 0.9});
  // Slicing one element and expanding it gives both channels weight 1 and bias 0.5 from a single
  // stored value, which also exercises per-channel arguments that are not plain dense tensors.
  const auto [single, single_mean, single_spread] = batchnorm2d_fwd(
      tensor({1, 2, 1, 1}, {5, -3}), weight.index({indexing::Slice{1, 2}}).expand({2}),
      bias.index({indexing::Slice{0, 1}}).expand({2}), running_mean, running_var, 0.25F, 0.1F, true);
  // Each value equals its own channel mean, so the weighted term vanishes and the bias is left.
  EXPECT_TRUE(has_values(single, {0.5, 0.5}));
  EXPECT_TRUE(has_values(single_spread, Values(2, spread_of(on_gpu(), 0, 0.25))));
  EXPECT_TRUE(has_values(running_var, {0.7F, 0.9F}));
  // The running mean still moves although the running variance does not: 0.1 * 5 = 0.5 and 0.1 *
  // -3 = -0.3.
  EXPECT_TRUE(has_values(running_mean, {0.5F, -0.3F}));

  // A constant channel long enough to be summed in several pieces, of a value that no float sum of it
  // reproduces exactly: still no spread, and its gradient through the input and the weight is 0.
  const Shape shape({2, 1, 150, 150});
  // 45000 equal values in one channel. A mean even slightly off 0.1 would leave a tiny variance,
  // and with eps 0 its inverse square root would blow that error up into visible output.
  const Tensor constant = tensor(shape, Values(shape.numel(), 0.1));
  Tensor one_mean = tensor({1}, {0});
  Tensor one_var = tensor({1}, {1});
  const auto [flat, flat_mean, flat_spread] =
      batchnorm2d_fwd(constant, tensor({1}, {3}), tensor({1}, {0.25}), one_mean, one_var, 0.0F, 0.5F, true);
  EXPECT_TRUE(has_values(flat, Values(shape.numel(), 0.25)));
  EXPECT_TRUE(has_values(flat_spread, {0}));
  // The batch variance of 0 is folded in with momentum 0.5, giving 0.5 * 1 + 0.5 * 0.
  EXPECT_TRUE(has_values(one_var, {0.5}));
  Tensor dx = Tensor::zeros(props(shape));
  // Feeds back the mean and spread the forward returned, with the same eps of 0. The GPU therefore
  // receives a variance of 0 and has to treat its inverse deviation as 0, not as infinity.
  const auto [dweight, dbias] =
      batchnorm2d_bwd(dx, random(shape), constant, tensor({1}, {3}), flat_mean, flat_spread, 0.0F);
  EXPECT_TRUE(has_values(dx, Values(shape.numel(), 0)));
  EXPECT_TRUE(has_values(dweight, {0}));
}

TEST_P(BatchNorm, ForwardMatchesPlainStatisticsOnViews) {
  // Channels summed in several pieces, and more channels than a device has workgroups on an axis.
  const Shape shapes[] = {{3, 4, 5, 7}, {2, 3, 1, 1}, {2, 2, 9, 1}, {2, 3, 200, 201}, {1, 70000, 1, 2}};
  for (const dtype_t dtype : kFloatTypes) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(testing::Message() << dtype << " " << shape);
      const long c = shape.dim(1);
      const Tensor x = random(shape, dtype, -2, 3);
      // Reads the stored values back, so the expectations start from exactly what the tensor holds
      // after rounding to dtype.
      const Values xs = values_of(x);
      const Stats s = stats_of(xs, shape);
      // Per-channel arguments are kept as plain values: the formulas below use them directly, and
      // tensors of the same content are built from them in various layouts.
      const Values w = values_of(random({c}, dtype));
      const Values b = values_of(random({c}, dtype));
      const Values rm = values_of(random({c}, dtype));
      // Kept between 0.5 and 2 because a variance must not be negative.
      const Values rv = values_of(random({c}, dtype, 0.5, 2));
      constexpr float kMomentum = 0.25F;
      // Large enough that channels of two close values stay well conditioned.
      constexpr float kEps = 1e-2F;
      // Per-channel tensors are read and written through their own strides.
      Tensor running_mean = with_layout(tensor({c}, rm, dtype), Layout::Stepped);
      Tensor running_var = with_layout(tensor({c}, rv, dtype), Layout::Reversed);
      const auto [y, mean, spread] = batchnorm2d_fwd(with_layout(x, Layout::Transposed),
                                                     with_layout(tensor({c}, w, dtype), Layout::Offset),
                                                     with_layout(tensor({c}, b, dtype), Layout::Stepped),
                                                     running_mean, running_var, kEps, kMomentum, true);
      const double tolerance = dtype == dtype_t::Float32 ? 1e-5 : 1e-12;
      Values expected_y;
      const long plane = shape.dim(2) * shape.dim(3);
      Values expected_invstd;
      Values expected_spread;
      Values expected_rm;
      Values expected_rv;
      for (long ch = 0; ch < c; ++ch) {
        // Kept apart from expected_spread because the output needs the inverse deviation on both
        // devices, while the GPU returns the variance.
        expected_invstd.push_back(1 / std::sqrt(s.biased_var[ch] + kEps));
        expected_spread.push_back(spread_of(on_gpu(), s.biased_var[ch], kEps));
        expected_rm.push_back((1 - kMomentum) * rm[ch] + kMomentum * s.mean[ch]);
        const bool single = shape.dim(0) * plane == 1;
        // The running variance takes the unbiased variance although the output is normalized with
        // the biased one. A single value per channel has no unbiased variance, so the old value
        // must survive.
        expected_rv.push_back(single ? rv[ch] : (1 - kMomentum) * rv[ch] + kMomentum * s.unbiased_var[ch]);
      }
      for (long i = 0; i < shape.numel(); ++i) {
        // Recovers the channel from a flat index. In shape [3, 4, 5, 7] a plane has 35 values, so
        // index 150 lies in plane 4, and 4 % 4 gives channel 0 of the second batch item.
        const long ch = i / plane % c;
        expected_y.push_back(w[ch] * (xs[i] - s.mean[ch]) * expected_invstd[ch] + b[ch]);
      }
      EXPECT_TRUE(has_values(y, shape, expected_y, tolerance));
      // The output must be dense even though the input came in transposed.
      EXPECT_TRUE(y.is_contiguous());
      EXPECT_TRUE(has_values(mean, s.mean, tolerance));
      EXPECT_TRUE(has_values(spread, expected_spread, tolerance));
      EXPECT_TRUE(has_values(running_mean, expected_rm, tolerance));
      EXPECT_TRUE(has_values(running_var, expected_rv, tolerance));
    }
  }
}

TEST_P(BatchNorm, BackwardGivesTheGradientsOfTheTrainingForward) {
  // With mean 1 and inverse deviation 1 the normalized input is -1, -1, 1, 1. Only the first
  // output has a gradient, so the sum of dy is 1, its mean 0.25, and the weight gradient -1.
  const Tensor x = tensor({1, 1, 1, 4}, {0, 0, 2, 2});
  const Tensor dy = tensor({1, 1, 1, 4}, {1, 0, 0, 0});
  const Tensor mean = tensor({1}, {1});
  // An inverse deviation of 1, from eps and the variance.
  const auto unit_spread = [&](float eps) { return tensor({1}, {on_gpu() ? 1 - eps : 1}); };
  for (const double weight : {1.0, 2.0}) {
    // The gradient is overwritten, not added to.
    Tensor dx = tensor({1, 1, 1, 4}, {7, 7, 7, 7});
    const auto [dweight, dbias] =
        batchnorm2d_bwd(dx, dy, x, tensor({1}, {weight}), mean, unit_spread(0.5F), 0.5F);
    // For weight 1 the first element is 1 - 0.25 - (-1 * -1) / 4 = 0.5 and the second 0 - 0.25 -
    // 0.25 = -0.5. For the last two, the mean term and the variance term cancel.
    EXPECT_TRUE(has_values(dx, {0.5 * weight, -0.5 * weight, 0, 0}));
    EXPECT_TRUE(has_values(dweight, Shape{1}, {-1}));
    EXPECT_TRUE(has_values(dbias, Shape{1}, {1}));
  }
  // An undefined input gradient means it is not wanted: the call must leave it undefined and still
  // return the weight and bias gradients.
  Tensor none;
  const auto [dweight, dbias] = batchnorm2d_bwd(none, dy, x, tensor({1}, {1}), mean, unit_spread(0), 0.0F);
  EXPECT_FALSE(none.defined());
  EXPECT_TRUE(has_values(dweight, {-1}));
  EXPECT_TRUE(has_values(dbias, {1}));
}

TEST_P(BatchNorm, BackwardMatchesTheAnalyticGradientOnViews) {
  // Planes shorter than a vector, with a tail, and long enough for the plain loop; channels summed in
  // several pieces, and more channels than a device has workgroups on an axis.
  const Shape shapes[] = {{2, 3, 1, 3}, {3, 2, 5, 7}, {1, 2, 96, 90}, {2, 3, 150, 151}, {1, 70000, 1, 2}};
  for (const dtype_t dtype : kFloatTypes) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(testing::Message() << dtype << " " << shape);
      const long c = shape.dim(1);
      const long plane = shape.dim(2) * shape.dim(3);
      const long count = shape.dim(0) * plane;
      const Tensor x = random(shape, dtype, -1, 2);
      const Tensor dy = random(shape, dtype);
      const Values xs = values_of(x);
      const Values dys = values_of(dy);
      const Values w = values_of(random({c}, dtype));
      const Stats s = stats_of(xs, shape);
      const Tensor mean_t = tensor({c}, s.mean, dtype);
      Values spread;
      for (const double v : s.biased_var) spread.push_back(spread_of(on_gpu(), v, 1e-2));
      const Tensor spread_t = tensor({c}, spread, dtype);
      // Mean and spread are rounded to dtype when stored, so the expectations are computed from
      // the stored values rather than from the double originals.
      const Values mean = values_of(mean_t);
      Values invstd;
      for (const double v : values_of(spread_t)) {
        // The backward receives eps as a float, so the GPU expectation adds 1e-2 rounded to float.
        // In the double case the difference from 1e-2, about 2e-10, is comparable to the
        // tolerance. On the CPU the spread already is the inverse deviation.
        invstd.push_back(on_gpu() ? 1 / std::sqrt(v + stored_as(1e-2, dtype_t::Float32)) : v);
      }

      Values sum_dy(c, 0);
      // Sums the centred input times the output gradient; scaled by the inverse deviation, it
      // becomes the weight gradient. sum_dy is the bias gradient as it stands.
      Values dot(c, 0);
      for (long i = 0; i < shape.numel(); ++i) {
        const long ch = i / plane % c;
        sum_dy[ch] += dys[i];
        dot[ch] += (xs[i] - mean[ch]) * dys[i];
      }
      Values expected_dx;
      Values expected_dw;
      for (long ch = 0; ch < c; ++ch) expected_dw.push_back(dot[ch] * invstd[ch]);
      for (long i = 0; i < shape.numel(); ++i) {
        const long ch = i / plane % c;
        const double xhat = (xs[i] - mean[ch]) * invstd[ch];
        // The mean and the variance depend on the input too, so the gradient loses the average of
        // dy and the part of dy that follows the normalized input.
        expected_dx.push_back(w[ch] * invstd[ch] *
                              (dys[i] - sum_dy[ch] / count - xhat * expected_dw[ch] / count));
      }
      // The GPU writes the input gradient in place only into a dense tensor.
      Tensor dx = Tensor::zeros(props(shape, dtype));
      if (!on_gpu()) dx = with_layout(dx, Layout::Transposed);
      // Each argument gets a layout of its own, so a kernel that applied one tensor's strides to
      // another would give wrong values.
      const auto [dweight, dbias] = batchnorm2d_bwd(
          dx, with_layout(dy, Layout::Reversed), with_layout(x, Layout::Offset),
          with_layout(tensor({c}, w, dtype), Layout::Stepped), with_layout(mean_t, Layout::Offset),
          with_layout(spread_t, Layout::Reversed), 1e-2F);
      const double tolerance = dtype == dtype_t::Float32 ? 1e-4 : 1e-10;
      EXPECT_TRUE(has_values(dx, expected_dx, tolerance));
      EXPECT_TRUE(has_values(dweight, {c}, expected_dw, tolerance));
      EXPECT_TRUE(has_values(dbias, {c}, sum_dy, tolerance));
    }
  }
}

// The plane kernels at each level: every length up to two vectors and a tail at the widest level, fused
// exactly where the level has fused multiply-add, and nothing written beyond n.
template <class T>
void check_plane_kernels() {
  using cpu::Level;
  const bool fused = cpu::current_level() >= Level::AVX2;
  const cpu::detail::BatchNormKernels<T> kernels = cpu::detail::batchnorm_kernels<T>();
  constexpr std::size_t kMaxLength = 2 * 16 + 1;
  // Placed one element past the n that a kernel is asked to write, so a store beyond the end
  // changes it.
  constexpr T kGuard = T(-12345);
  std::vector<T> x(kMaxLength);
  std::vector<T> dy(kMaxLength);
  for (std::size_t i = 0; i < kMaxLength; ++i) {
    // Tenths, like the thirds and sevenths below, have no exact binary form, so products round and
    // a fused result can differ from an unfused one.
    x[i] = static_cast<T>(0.1 * static_cast<double>(i) + 0.3);
    dy[i] = static_cast<T>(0.7 - 0.05 * static_cast<double>(i * i % 7));
  }
  const T a = T(1) / T(3);
  const T b = T(2) / T(7);
  const cpu::detail::InputGradFactors<T> f{T(0.1), T(0.9), T(1) / T(11), T(1.5), T(-0.75)};
  for (std::size_t n = 0; n <= kMaxLength - 1; ++n) {
    SCOPED_TRACE(testing::Message() << "n = " << n);
    std::vector<T> out(n + 1, kGuard);
    kernels.scale_shift(out.data(), x.data(), a, b, n, false);
    std::vector<T> grad(n + 1, kGuard);
    kernels.input_grad(f, grad.data(), x.data(), dy.data(), n, false);
    // Starting from 10 rather than 0 shows that the reductions add to the accumulator instead of
    // overwriting it.
    double dot = 10;
    double sum = 10;
    kernels.dot(dot, f.mean, x.data(), dy.data(), n, false);
    kernels.sum(sum, dy.data(), n, false);
    double dot_expected = 10;
    double sum_expected = 10;
    for (std::size_t i = 0; i < n; ++i) {
      // Exact equality is wanted, so vector lanes and tail elements must round alike: once when
      // fused, twice otherwise.
      ASSERT_EQ(out[i], fused ? std::fma(a, x[i], b) : a * x[i] + b) << i;
      const T u = x[i] - f.mean;
      const T v = dy[i] - f.mean_dy;
      // The same gradient as in the analytic test with the channel constants worked out
      // beforehand: k stands for the weight gradient times the inverse deviation over the count.
      const T t = fused ? std::fma(-u, f.k, v) : v - u * f.k;
      ASSERT_EQ(grad[i], t * f.invstd * f.weight) << i;
      // The product is rounded in T and only then widened, while the sum runs in double.
      dot_expected += static_cast<double>(u * dy[i]);
      sum_expected += static_cast<double>(dy[i]);
    }
    EXPECT_EQ(out[n], kGuard);
    EXPECT_EQ(grad[n], kGuard);
    // The reductions get a tolerance instead of exact equality because the order in which elements
    // are added may differ from this loop.
    EXPECT_NEAR(dot, dot_expected, 1e-5);
    EXPECT_NEAR(sum, sum_expected, 1e-5);
  }
  const T ones[] = {1, 1, 1};
  const T counts[] = {1, 2, 3};
  double acc = 10;
  // Small whole numbers make the result exact: 10 + 1 + 2 + 3 = 16.
  kernels.dot(acc, T(0), counts, ones, 3, false);
  EXPECT_EQ(acc, 16);
  const T values[] = {0, 1, 2, 3};
  T mapped[4];
  // Computes 2 * v - 1 for 0 to 3, again without rounding.
  kernels.scale_shift(mapped, values, T(2), T(-1), 4, false);
  EXPECT_EQ(std::vector<T>(mapped, mapped + 4), (std::vector<T>{-1, 1, 3, 5}));
}

QUORL_BACKEND_SUITE(BatchNormKernels, cpu_levels());

TEST_P(BatchNormKernels, GiveTheSameArithmeticToEveryElement) {
  check_plane_kernels<float>();
  check_plane_kernels<double>();
}

TEST_P(BatchNorm, BadArgumentsThrowBeforeAnythingIsWritten) {
  Tensor weight = tensor({2}, {1, 1});
  Tensor bias = tensor({2}, {0, 0});
  Tensor running_mean = tensor({2}, {0, 0});
  Tensor running_var = tensor({2}, {1, 1});
  const Tensor x = random({2, 2, 3, 3});
  EXPECT_ERROR(batchnorm2d_fwd(random({2, 3, 4}), weight, bias, running_mean, running_var, 0.0F, 0.1F, true),
               "Invalid input shape [2, 3, 4] for batchnorm2d");
  // Each device refuses other element types in its own words: the GPU by the first kernel of the step
  // that has no body for it.
  struct TypeCase {
    dtype_t dtype;
    bool training;
    const char* gpu;
  };
  // In training Bool is refused at SUMCH but Int32 only at VARCH, and evaluation names BNFWD, so
  // the message depends on both the type and the mode.
  for (const TypeCase& c :
       {TypeCase{dtype_t::Int32, true, "VARCH shader called with unsupported type Int32"},
        TypeCase{dtype_t::Bool, true, "SUMCH shader called with unsupported type Bool"},
        TypeCase{dtype_t::UInt8, false, "BNFWD shader called with unsupported type UInt8"},
        TypeCase{dtype_t::Bool, false, "tensor.properties().dtype() is not supported"}}) {
    SCOPED_TRACE(c.dtype);
    EXPECT_ERROR(
        batchnorm2d_fwd(x.to(c.dtype), weight, bias, running_mean, running_var, 0.0F, 0.1F, c.training),
        on_gpu() ? c.gpu : "input.dtype() is not supported in currect context");
  }
  Tensor no_grad;
  EXPECT_ERROR(batchnorm2d_bwd(no_grad, x.to(dtype_t::Int8), x.to(dtype_t::Int8), weight, running_mean,
                               running_var, 0.0F),
               on_gpu() ? "BNBWDSUM shader called with unsupported type Int8"
                        : "input.dtype() is not supported in currect context");
  const Tensor x64 = x.to(dtype_t::Float64);
  Tensor mean64 = running_mean.to(dtype_t::Float64);
  Tensor var64 = running_var.to(dtype_t::Float64);
  // Only running_mean is left in Float32 here; the other arguments match the Float64 input.
  EXPECT_ERROR(batchnorm2d_fwd(x64, weight.to(dtype_t::Float64), bias.to(dtype_t::Float64), running_mean,
                               var64, 0.0F, 0.1F, true),
               "const_data_ptr failed: invalid dtype Float64 ~ Float32");
  // A weight of the wrong type fails before the running statistics change.
  EXPECT_ERROR(batchnorm2d_fwd(x64, weight, bias.to(dtype_t::Float64), mean64, var64, 0.0F, 0.1F, true),
               "const_data_ptr failed: invalid dtype Float64 ~ Float32");
  EXPECT_TRUE(has_values(mean64, {0, 0}));
  EXPECT_TRUE(has_values(var64, {1, 1}));
  EXPECT_ERROR(batchnorm2d_fwd(x, tensor({3}, {1, 1, 1}), bias, running_mean, running_var, 0.0F, 0.1F, true),
               "weight must hold one value for each of 2 channels, got shape [3]");
  Tensor short_var = tensor({1}, {1});
  // Evaluation only reads the running statistics, yet their shape is still checked.
  EXPECT_ERROR(batchnorm2d_fwd(x, weight, bias, running_mean, short_var, 0.0F, 0.1F, false), "running_var");
  EXPECT_TRUE(has_values(running_mean, {0, 0}));

  // Shared by the failing backward calls below and compared with zeros at the end, so a write
  // before any of those errors would show.
  Tensor dx = Tensor::zeros(props({2, 2, 3, 3}));
  const Tensor dy = random({2, 2, 3, 3});
  EXPECT_ERROR(
      batchnorm2d_bwd(dx, random({2, 3, 4}), random({2, 3, 4}), weight, running_mean, running_var, 0.0F),
      "Invalid input shape [2, 3, 4] for batchnorm2d");
  EXPECT_ERROR(batchnorm2d_bwd(dx, dy.to(dtype_t::Float64), x, weight, running_mean, running_var, 0.0F),
               "const_data_ptr failed: invalid dtype Float32 ~ Float64");
  EXPECT_ERROR(batchnorm2d_bwd(dx, random({2, 2, 3, 2}), x, weight, running_mean, running_var, 0.0F),
               "out_grad has shape [2, 2, 3, 2]");
  Tensor short_dx = Tensor::zeros(props({2, 2, 3}));
  EXPECT_ERROR(batchnorm2d_bwd(short_dx, dy, x, weight, running_mean, running_var, 0.0F),
               "in_grad has shape [2, 2, 3]");
  EXPECT_ERROR(batchnorm2d_bwd(dx, dy, x, weight, tensor({1}, {0}), running_var, 0.0F), "batch_mean");
  if (on_gpu()) {
    Tensor transposed = with_layout(dx, Layout::Transposed);
    EXPECT_ERROR(batchnorm2d_bwd(transposed, dy, x, weight, running_mean, running_var, 0.0F),
                 "batchnorm2d in_grad must be contiguous");
    EXPECT_TRUE(has_values(transposed, Values(36, 0)));
    // 2^31 values, more than the kernels index, refused before anything is allocated.
    Tensor one_mean = tensor({1}, {0});
    Tensor one_var = tensor({1}, {1});
    // The expanded tensor stores one value but counts 65536 * 32768 elements, one more than the
    // largest signed 32-bit integer. The same two tensors serve as weight, bias and running
    // statistics. Since the value is 1, folding it in would move the mean from 0 to 0.1.
    EXPECT_ERROR(batchnorm2d_fwd(tensor({1, 1, 1, 1}, {1}).expand({1, 1, 65536, 32768}), one_var, one_mean,
                                 one_mean, one_var, 0.0F, 0.1F, true),
                 "Cast failed: out of range!");
    EXPECT_TRUE(has_values(one_mean, {0}));
  }
  EXPECT_TRUE(has_values(dx, Values(36, 0)));
}

}  // namespace
}  // namespace quorl::test
