/*
 * Normalizes each channel of a batch by its mean and spread, then scales and shifts it, and
 * computes the matching gradients. In training the forward pass first reduces each channel to a
 * mean and an inverse standard deviation, folds these into the running statistics in place, and
 * transforms the input with the batch values; in evaluation it reads the running ones instead. The
 * backward pass takes the batch mean and inverse standard deviation back as inputs, so it must be
 * given those of the matching forward pass. Sums run in double and are narrowed to the element
 * type at the end. Tensors are brought to row-major order first, because the loops find a plane by
 * plain offset.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "backends/common/batchnorm_checks.h"
#include "backends/cpu/access.h"
#include "backends/cpu/kernels.h"
#include "backends/cpu/simd/batchnorm.h"
#include "backends/cpu/simd/level.h"
#include "parallel.h"
#include "quorl/math_utils.h"

namespace quorl::cpu {
namespace {

// The empty body is enough: the dispatch itself refuses an element type outside FloatTypes. Passed
// to the shared checks as a callback, which is why it takes a step it ignores.
void check_kernel_type(BatchNormStep, const Tensor& input) {
  DTYPE_SWITCH(input.dtype(), FloatTypes, []<class T>() {});
}

// Channels whose sums are formed side by side in one task: each sum keeps its own order, and the
// independent chains hide the latency of the additions.
constexpr long kChannelGroup = 4;
// From this plane size on the backward's dot product is a plain loop.
constexpr long kLongPlane = 8192;

// A tensor of one value per channel, or of the input's values, to be written in place: its own elements
// when they are row-major, else a dense stand-in whose values `finish` copies back through the strides.
class Destination {
 public:
  explicit Destination(Tensor& target)
      : target_(target),
        dense_(target.properties().contiguous() ? target : Tensor::empty(target.properties().dense())) {}

  template <class T>
  T* elements() const {
    return mutable_elements<T>(dense_);
  }
  /// Also the source of a read-modify-write: the stand-in starts as a copy.
  Destination& with_values() {
    if (dense_.impl() != target_.impl()) dense_.copy_from(target_);
    return *this;
  }
  // Must be called after the last write: no destructor does it, and a strided target would keep
  // its old values.
  void finish() {
    if (dense_.impl() != target_.impl()) target_.copy_from(dense_);
  }

 private:
  Tensor& target_;
  Tensor dense_;
};

// Element i of channel c in batch item n lies at (n * channels + c) * plane + i. With 3 channels
// and planes of 4, n = 1, c = 2, i = 1 gives 5 * 4 + 1 = 21.
struct ChannelLayout {
  long batch;
  long channels;
  long plane;
};

// The sums of `kGroup` channels from `first` on, each over n then i in increasing order, in double.
template <long kGroup, class T>
void channel_stats(const T* x, const ChannelLayout& layout, long first, long count, T* mean, T* sq_dev) {
  std::array<double, kGroup> sum{};
  for (long n = 0; n < layout.batch; ++n) {
    const T* planes = x + (n * layout.channels + first) * layout.plane;
    for (long i = 0; i < layout.plane; ++i) {
      for (long g = 0; g < kGroup; ++g) sum[g] += static_cast<double>(planes[g * layout.plane + i]);
    }
  }
  // The mean is rounded to T before the second pass, so deviations are taken from exactly the
  // value that is stored.
  std::array<T, kGroup> m{};
  for (long g = 0; g < kGroup; ++g) {
    m[g] = static_cast<T>(sum[g] / static_cast<double>(count));
    mean[first + g] = m[g];
  }
  std::array<double, kGroup> sq{};
  for (long n = 0; n < layout.batch; ++n) {
    const T* planes = x + (n * layout.channels + first) * layout.plane;
    for (long i = 0; i < layout.plane; ++i) {
      for (long g = 0; g < kGroup; ++g) {
        // The difference and its square are formed in T; only their sum is kept in double.
        const T d = planes[g * layout.plane + i] - m[g];
        sq[g] += static_cast<double>(d * d);
      }
    }
  }
  for (long g = 0; g < kGroup; ++g) sq_dev[first + g] = static_cast<T>(sq[g]);
}

// The momentum is the weight of the new batch, not of the old running value. The eps enters the
// inverse standard deviation only, never the running variance.
struct RunningUpdate {
  float momentum;
  float eps;
};

// Writes the batch statistics and folds them into the running ones.
template <class T>
void update_stats(const T* x, const ChannelLayout& layout, const RunningUpdate& update, T* batch_mean,
                  T* batch_invstd, T* running_mean, T* running_var) {
  const long count = layout.batch * layout.plane;
  std::vector<T> mean(layout.channels);
  std::vector<T> sq_dev(layout.channels);
  // A task takes whole groups, so that no channel's chain of additions runs alone.
  const long groups = ceil_div(layout.channels, kChannelGroup);
  parallel_for<Reads<T>>(0, groups, kChannelGroup * count, [&](long first, long last) {
    long c = first * kChannelGroup;
    // The last group may be partial. Ten channels make three groups; the third is cut to channels
    // 8 and 9, which the single-channel loop below takes with the same order of additions.
    const long end = std::min(last * kChannelGroup, layout.channels);
    for (; c + kChannelGroup <= end; c += kChannelGroup) {
      channel_stats<kChannelGroup>(x, layout, c, count, mean.data(), sq_dev.data());
    }
    for (; c < end; ++c) channel_stats<1>(x, layout, c, count, mean.data(), sq_dev.data());
  });

  const T eps = static_cast<T>(update.eps);
  const T take = static_cast<T>(update.momentum);
  // Formed in float for both types.
  const T keep = static_cast<T>(1.0F - update.momentum);
  for (long c = 0; c < layout.channels; ++c) {
    // The sum of squares is kept undivided because it serves two variances. Values 1, 2, 3, 6 have
    // mean 3 and sum 14: the batch uses 14 / 4 = 3.5, the running variance 14 / 3.
    const T var = sq_dev[c] / static_cast<T>(count);
    batch_mean[c] = mean[c];
    // A constant channel with no eps gets 0 instead of infinity, so its scale becomes 0 and its
    // output is the bias.
    batch_invstd[c] = var == T(0) && eps == T(0) ? T(0) : T(1) / std::sqrt(var + eps);
    // With momentum 0.1, a running mean of 2 and a batch mean of 3 give 0.9 * 2 + 0.1 * 3 = 2.1.
    running_mean[c] = keep * running_mean[c] + take * mean[c];
    // One value per channel has no unbiased variance.
    if (count > 1) running_var[c] = take * (sq_dev[c] / static_cast<T>(count - 1)) + keep * running_var[c];
  }
}

// Asked again for every plane, since planes need not start on a vector boundary: after a plane of
// 3 floats the next begins 12 bytes further on.
template <class T>
bool vectors_aligned(bool shape_aligned, const T* a, const T* b) {
  return shape_aligned && vector_aligned(a, b);
}

template <class T>
bool vectors_aligned(bool shape_aligned, const T* a, const T* b, const T* c) {
  return shape_aligned && vector_aligned(a, b, c);
}

// The last member is an inverse standard deviation in training and in the backward pass, but a
// variance in evaluation. All that are read must be row-major, as they are indexed directly by
// channel.
struct ChannelValues {
  Tensor weight;
  Tensor bias;
  Tensor mean;
  Tensor invstd_or_var;
};

// Output = a · x + s per channel, with a and s from the batch statistics or, in evaluation, the running ones.
template <class T>
void transform_input(const Tensor& x, const ChannelLayout& layout, const ChannelValues& values, float eps,
                     bool training, Tensor& output) {
  const T* weight = elements<T>(values.weight);
  const T* bias = elements<T>(values.bias);
  const T* mean = elements<T>(values.mean);
  const T* spread = elements<T>(values.invstd_or_var);
  std::vector<T> a(layout.channels);
  std::vector<T> s(layout.channels);
  for (long c = 0; c < layout.channels; ++c) {
    if (training) {
      a[c] = weight[c] * spread[c];
    } else {
      const T r = T(1) / std::sqrt(spread[c] + static_cast<T>(eps));
      a[c] = r * weight[c];
    }
    // Folds weight * (x - mean) * r + bias into one multiplication and one addition. Weight 2, r
    // 0.5, mean 3 and bias 1 give a = 1 and s = -2, so x = 5 becomes 3.
    s[c] = bias[c] - a[c] * mean[c];
  }

  const auto scale_shift = detail::batchnorm_kernels<T>().scale_shift;
  const T* in = elements<T>(x);
  T* out = mutable_elements<T>(output);
  const bool shape_aligned = x.is_shape_aligned();
  const auto plane = static_cast<std::size_t>(layout.plane);
  parallel_for<Writes<T>, Reads<T>>(
      0, layout.batch * layout.channels, layout.plane, [&](long begin, long end) {
        // The range counts planes over the whole batch, so a piece may start in the middle of an
        // item. With 3 channels, plane 5 is channel 2, and the next one wraps to channel 0.
        long c = begin % layout.channels;
        for (long p = begin; p < end; ++p) {
          const T* from = in + p * layout.plane;
          T* to = out + p * layout.plane;
          scale_shift(to, from, a[c], s[c], plane, vectors_aligned(shape_aligned, to, from));
          if (++c == layout.channels) c = 0;
        }
      });
}

// The weight and bias gradients of each channel and, when `in_grad` is given, the input gradient.
template <class T>
void batchnorm2d_backward(T* in_grad, T* grad_weight, T* grad_bias, const Tensor& out_grad,
                          const Tensor& input, const ChannelValues& values, const ChannelLayout& layout) {
  const detail::BatchNormKernels<T> kernels = detail::batchnorm_kernels<T>();
  const T* dy = elements<T>(out_grad);
  const T* x = elements<T>(input);
  const T* weight = elements<T>(values.weight);
  const T* mean = elements<T>(values.mean);
  const T* invstd = elements<T>(values.invstd_or_var);
  const bool shape_aligned = input.is_shape_aligned();
  const long count = layout.batch * layout.plane;
  const auto plane = static_cast<std::size_t>(layout.plane);

  const auto channels = [&](long begin, long end) {
    for (long c = begin; c < end; ++c) {
      double sum_dy = 0.0;
      double dot = 0.0;
      for (long n = 0; n < layout.batch; ++n) {
        const long o = (n * layout.channels + c) * layout.plane;
        const bool aligned = vectors_aligned(shape_aligned, x + o, dy + o);
        kernels.sum(sum_dy, dy + o, plane, aligned);
        if (layout.plane < kLongPlane) {
          kernels.dot(dot, mean[c], x + o, dy + o, plane, aligned);
        } else {
          double total = 0.0;
          for (long i = 0; i < layout.plane; ++i)
            total += static_cast<double>((x[o + i] - mean[c]) * dy[o + i]);
          dot = total + dot;
        }
      }
      // The sum of (x - mean) * dy times the inverse standard deviation is already the weight
      // gradient; the input gradient reuses it below.
      const double dots = dot * static_cast<double>(invstd[c]);
      if (in_grad != nullptr) {
        // These factors need the sums over the entire batch, hence the second loop over n. The
        // third is invstd² * dot / count, the part of the gradient that flows through the
        // variance.
        const detail::InputGradFactors<T> factors{
            static_cast<T>(sum_dy / static_cast<double>(count)), mean[c],
            static_cast<T>(static_cast<double>(invstd[c]) * dots / static_cast<double>(count)), invstd[c],
            weight[c]};
        for (long n = 0; n < layout.batch; ++n) {
          const long o = (n * layout.channels + c) * layout.plane;
          kernels.input_grad(factors, in_grad + o, x + o, dy + o, plane,
                             vectors_aligned(shape_aligned, in_grad + o, x + o, dy + o));
        }
      }
      grad_weight[c] = static_cast<T>(dots);
      grad_bias[c] = static_cast<T>(sum_dy);
    }
  };
  // The input gradient is written only where it is asked for.
  const long total = layout.channels * count;
  parallel_for_touching<Reads<T>, Reads<T>, Writes<T>>(0, layout.channels, grain_rows<T>(count), channels,
                                                       Spread::Fixed, {total, total, in_grad ? total : 0});
}

}  // namespace

TensorTriple batchnorm2d_fwd(const Tensor& input, const Tensor& weight, const Tensor& bias,
                             Tensor& running_mean, Tensor& running_var, float eps, float momentum,
                             bool training) {
  const BatchNormSizes sizes =
      check_batchnorm2d_fwd(check_kernel_type, training, input, weight, bias, running_mean, running_var);
  const ChannelLayout layout{sizes.batch, sizes.channels, sizes.plane};
  const Tensor x = row_major(input);
  const TensorProperties channel_props = input.properties().dense(Shape({sizes.channels}));
  Tensor output = Tensor::empty(input.properties().dense());
  // Evaluation leaves the batch statistics zero.
  Tensor batch_mean = training ? Tensor::empty(channel_props) : Tensor::zeros(channel_props);
  Tensor batch_invstd = training ? Tensor::empty(channel_props) : Tensor::zeros(channel_props);

  DTYPE_SWITCH(input.dtype(), FloatTypes, [&]<class T>() {
    if (training) {
      Destination mean_out(running_mean);
      Destination var_out(running_var);
      mean_out.with_values();
      var_out.with_values();
      update_stats<T>(elements<T>(x), layout, {momentum, eps}, mutable_elements<T>(batch_mean),
                      mutable_elements<T>(batch_invstd), mean_out.elements<T>(), var_out.elements<T>());
      mean_out.finish();
      var_out.finish();
      transform_input<T>(x, layout, {row_major(weight), row_major(bias), batch_mean, batch_invstd}, eps, true,
                         output);
    } else {
      transform_input<T>(
          x, layout, {row_major(weight), row_major(bias), row_major(running_mean), row_major(running_var)},
          eps, false, output);
    }
  });
  return {output, batch_mean, batch_invstd};
}

// The input gradient goes into `in_grad` in place, and is skipped when that tensor is undefined;
// only the weight and bias gradients are returned. `batch_spread` is used as the inverse standard
// deviation, which already contains eps.
TensorPair batchnorm2d_bwd(Tensor& in_grad, const Tensor& out_grad, const Tensor& input, const Tensor& weight,
                           const Tensor& batch_mean, const Tensor& batch_spread, float /*eps*/) {
  const BatchNormSizes sizes =
      check_batchnorm2d_bwd(check_kernel_type, in_grad, out_grad, input, weight, batch_mean, batch_spread);
  const ChannelLayout layout{sizes.batch, sizes.channels, sizes.plane};
  const TensorProperties channel_props = input.properties().dense(Shape({sizes.channels}));
  Tensor grad_weight = Tensor::empty(channel_props);
  Tensor grad_bias = Tensor::empty(channel_props);

  DTYPE_SWITCH(input.dtype(), FloatTypes, [&]<class T>() {
    const ChannelValues values{row_major(weight), Tensor(), row_major(batch_mean), row_major(batch_spread)};
    if (!in_grad.defined()) {
      batchnorm2d_backward<T>(nullptr, mutable_elements<T>(grad_weight), mutable_elements<T>(grad_bias),
                              row_major(out_grad), row_major(input), values, layout);
      return;
    }
    // No with_values() here: the old gradient is overwritten, not accumulated into.
    Destination destination(in_grad);
    batchnorm2d_backward<T>(destination.elements<T>(), mutable_elements<T>(grad_weight),
                            mutable_elements<T>(grad_bias), row_major(out_grad), row_major(input), values,
                            layout);
    destination.finish();
  });
  return {grad_weight, grad_bias};
}

}  // namespace quorl::cpu
