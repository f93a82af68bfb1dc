// The network operations on small CPU tensors of decoded shapes and window settings, forward and then
// backward, in either grad mode: convolution and its transpose, both poolings, batch normalization,
// upsampling, softmax, the losses, and layers used twice in one graph. Each call either refuses with
// `Exception` or succeeds; a convolution or a max pooling that succeeds must give what a plain loop gives.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "input_bytes.h"
#include "memory_file.h"
#include "quorl/autograd/grad_guard.h"
#include "quorl/operations.h"
#include "quorl/quorl.h"

namespace {

using quorl::dtype_t;
using quorl::Shape;
using quorl::Size2d;
using quorl::Tensor;
using quorl::fuzz::fail;

// Decodes the input into at most eight calls on CPU tensors. Program turns bytes into sizes and
// settings, and Network draws from it in turn: a grad choice, an operation, then shapes, settings
// and element values, so adding or moving a read changes what later bytes mean. NoTensor ends a
// call whose shape cannot be built, and refusal checks the type of what the library throws; the
// loop then goes on. Convolution and max pooling results are recomputed by plain loops, and layers
// used twice have their gradients checked.
constexpr int kMaxCalls = 8;

// A decoded shape that no tensor can have: the call is skipped, as there is nothing to hand it.
struct NoTensor {};

class Program : public quorl::fuzz::InputBytes {
 public:
  using InputBytes::InputBytes;
  // A size of a tensor: mostly small, sometimes one that a check has to refuse.
  long size() {
    const std::uint8_t b = byte();
    // Bytes below 244 give 1 to 6; the last twelve share the four listed sizes, so 244 gives 0,
    // 245 gives -1 and 246 gives 9.
    return b < 244 ? 1 + b % 6 : std::array<long, 4>{0, -1, 9, 1}[b % 4];
  }
  // A window setting: mostly small, sometimes 0, negative or past the input.
  long setting(long low) {
    const std::uint8_t b = byte();
    // For low 1, bytes below 236 give 1 to 3. The listed values ignore low: 236 gives 0, 237 gives
    // -1 and 239 gives 11.
    return b < 236 ? low + b % 3 : std::array<long, 4>{0, -1, -2, 11}[b % 4];
  }
  // On a spent input this gives low twice, as a zero byte asks for a second setting and setting
  // then returns low.
  Size2d pair(long low) {
    const long first = setting(low);
    return byte() % 4 == 0 ? Size2d{first, setting(low)} : Size2d(first);
  }
};

long numel_of(const std::vector<long>& dims) {
  long n = 1;
  for (const long d : dims) n *= d;
  return n;
}

// The elements of any CPU tensor in row-major order, read through its own layout.
std::vector<double> values_of(const Tensor& tensor) {
  // The elements are read through a double pointer below, so the conversion to Float64 must come
  // before that cast. The result is a copy, which check_separate_gradients needs to compare values
  // from before and after a write.
  const Tensor dense = tensor.contiguous().to(dtype_t::Float64).contiguous();
  const auto& impl = static_cast<const quorl::cpu::TensorImpl&>(*dense.impl());
  const double* data = static_cast<const double*>(impl.data()) + dense.properties().offset();
  return std::vector<double>(data, data + dense.shape().numel());
}

// The tolerance is absolute up to 1 and relative beyond: 0.001 for an expected 0.5, 0.2 for an
// expected 200. A NaN that was not expected fails, since comparisons with NaN are false.
bool near(double actual, double expected) {
  if (std::isnan(expected)) return std::isnan(actual);
  return std::abs(actual - expected) <= 1e-3 * std::max(1.0, std::abs(expected));
}

// Bad arguments throw `Exception`; a dimension outside a shape may also throw `std::out_of_range`.
void refusal(const std::exception& e) {
  // The pointer form of dynamic_cast gives null on a mismatch instead of throwing. Other standard
  // exceptions, such as std::bad_alloc, therefore end in fail.
  if (dynamic_cast<const quorl::Exception*>(&e) == nullptr &&
      dynamic_cast<const std::out_of_range*>(&e) == nullptr)
    fail(std::string("a refusal that is neither Exception nor std::out_of_range: ") + e.what());
}

class Network {
 public:
  explicit Network(Program& program) : p_(program) {}

  void run() {
    // The end of the input is tested between calls, so a call that has begun runs on with zero
    // bytes.
    for (int call = 0; call < kMaxCalls && !p_.done(); ++call) {
      // Declared inside the loop, so the guard is destroyed after its call, also when the call
      // throws, and the next call chooses its mode afresh.
      std::optional<quorl::NoGradGuard> grad_off;
      if (p_.byte() & 1) grad_off.emplace();
      try {
        step(!grad_off);
      } catch (const NoTensor&) {
      } catch (const std::exception& e) {
        refusal(e);
      }
    }
  }

 private:
  // Dims of a decoded rank in [low, high], each a decoded size.
  std::vector<long> dims(long low, long high) {
    std::vector<long> out(static_cast<std::size_t>(p_.in(low, high)));
    for (long& d : out) d = p_.size();
    return out;
  }

  // A tensor of small values, mostly of the first floating type, sometimes of a layout that is not dense.
  Tensor tensor(std::vector<long> shape, dtype_t dtype = dtype_t::Float32) {
    // One byte decides both type and layout, and the tests overlap: 32 passes all three, and as
    // the Int32 test comes last it gives a transposed Int32 tensor. The byte can override the type
    // that a caller asked for, so the operands of one call may differ in type.
    const std::uint8_t kind = p_.byte();
    if (kind % 8 == 0) dtype = dtype_t::Float64;
    if (kind % 31 == 1) dtype = dtype_t::Int32;
    const bool transposed = shape.size() >= 2 && kind % 5 == 2;
    // Swapping the last two dims here and transposing at the end keeps the caller's shape but
    // changes the layout: a request for {2, 3} is built as {3, 2} and turned.
    if (transposed) std::swap(shape[shape.size() - 1], shape[shape.size() - 2]);
    // Tested before the product and the vector size below, where a size of -1 could turn into a
    // huge count.
    if (std::any_of(shape.begin(), shape.end(), [](long d) { return d < 1; })) throw NoTensor{};
    const long n = numel_of(shape);
    if (n > kMaxElements) throw NoTensor{};
    std::vector<float> values(static_cast<std::size_t>(n));
    // Gives -2 to 2 in steps of a quarter, which floats hold exactly; byte 10 gives 0.5 and a
    // spent input gives -2.
    for (float& v : values) v = static_cast<float>(static_cast<int>(p_.byte() % 17) - 8) / 4;
    Tensor t = Tensor::from_blob(values.data(), quorl::TensorProperties(Shape(shape))).to(dtype);
    const long rank = static_cast<long>(shape.size());
    return transposed ? t.transpose(rank - 1, rank - 2) : t;
  }

  // Supplies the gradient for a backward call. It passes through tensor's tests, so a result that
  // is empty or above kMaxElements throws NoTensor and the backward call is skipped.
  Tensor like(const Tensor& t) { return tensor(t.shape().dims(), t.dtype()); }

  // Convolution and the reused layers stop after the forward pass when gradients are off. The
  // others call their backward functions whatever the mode, batch normalization when it is
  // training.
  void step(bool grad_mode) {
    switch (p_.byte() % 9) {
      case 0: return convolution(grad_mode);
      case 1: return transposed_convolution();
      case 2: return max_pooling();
      case 3: return average_pooling();
      case 4: return batch_normalization();
      case 5: return upsampling();
      case 6: return softmax();
      case 7: return layers_used_twice(grad_mode);
      default: return losses();
    }
  }

  // A Linear or a convolution layer with a bias broadcast to its output, or of the output's own shape,
  // applied to two inputs. The backward pass of sum(y1) + sum(2 y2) gives y1 ones, y2 twos, and each bias
  // element three for every output element that it took; no two gradients share elements.
  void layers_used_twice(bool grad_mode) {
    const bool convolution = p_.byte() & 1;
    const long in = p_.size(), out = p_.size(), rows = p_.size(), side = p_.size();
    const std::vector<long> input_dims =
        convolution ? std::vector<long>{rows, in, side, side} : std::vector<long>{rows, in};
    // A convolution picks from the first two shapes and a Linear from all four, which adds a bias
    // as large as the output and one of a single element.
    const std::vector<long> bias_dims = std::array<std::vector<long>, 4>{
        std::vector<long>{out}, {1, out}, {rows, out}, {1}}[p_.byte() % (convolution ? 2 : 4)];
    const quorl::Variable x1(tensor(input_dims), true);
    const quorl::Variable x2(tensor(input_dims), true);
    const Tensor bias = tensor(bias_dims);
    std::function<quorl::Variable(const quorl::Variable&)> layer;
    std::vector<quorl::Variable> parameters;
    if (convolution) {
      auto conv = std::make_shared<quorl::Conv2dImpl>(quorl::Conv2dOptions{in, out, 1, 1, 0, 1, true, 1});
      conv->set_bias(bias);
      layer = [conv](const quorl::Variable& x) { return conv->forward(x); };
      parameters = {conv->weights(), conv->bias()};
    } else {
      auto linear = std::make_shared<quorl::LinearImpl>(in, out, true);
      linear->set_bias(bias);
      layer = [linear](const quorl::Variable& x) { return linear->forward(x); };
      parameters = {linear->weights(), linear->bias()};
    }
    const quorl::Variable y1 = layer(x1);
    const quorl::Variable y2 = layer(x2);
    if (!grad_mode) return;
    const quorl::Variable loss = quorl::sum(y1) + quorl::sum(y2 * 2.0);
    loss.backward();
    const auto all_equal = [](const Tensor& t, double value) {
      const std::vector<double> values = values_of(t);
      return std::all_of(values.begin(), values.end(), [value](double v) { return near(v, value); });
    };
    if (!all_equal(y1.grad(), 1) || !all_equal(y2.grad(), 2)) fail("a layer's output took another gradient");
    const Tensor& bias_grad = parameters[1].grad();
    if (bias_grad.shape() != bias.shape()) fail("the bias gradient lost the bias's shape");
    // For 4 rows and 2 outputs, y1 has 8 elements: a bias {2} serves 4 each and expects 12, {4, 2}
    // expects 3 and {1} expects 24.
    if (!all_equal(bias_grad, 3.0 * static_cast<double>(y1.data().shape().numel() / bias.shape().numel())))
      fail("the bias gradient is not the sum of both uses' gradients");
    // The weight gradient is tested here for sharing alone; its values are not compared with
    // expected ones.
    check_separate_gradients({x1.grad(), x2.grad(), y1.grad(), y2.grad(), parameters[0].grad(), bias_grad});
  }

  // Writing into one gradient must change no other.
  static void check_separate_gradients(const std::vector<Tensor>& grads) {
    // Every snapshot is taken before the first write, so that a write reaching a second gradient
    // shows as a difference.
    std::vector<std::vector<double>> before;
    for (const Tensor& grad : grads) before.push_back(values_of(grad));
    for (std::size_t i = 0; i < grads.size(); ++i) {
      Tensor written = grads[i];
      const Tensor saved = written.clone();
      written.add_(1.0);
      for (std::size_t j = 0; j < grads.size(); ++j)
        if (j != i && values_of(grads[j]) != before[j]) fail("two gradients share elements");
      // Puts the values back, or the next round would take this write for a shared element.
      written.copy_from(saved);
    }
  }

  void convolution(bool grad_mode) {
    const long groups = p_.byte() % 4 == 0 ? p_.setting(1) : 1;
    const long in_channels = p_.size();
    // A decoded groups can be 0 or negative; the clamp keeps the shapes buildable so that the bad
    // value reaches conv2d_fwd. With groups 2 and sizes 3 and 2, w starts {4, 3} and x has 6
    // channels.
    const long out_channels = p_.size() * std::max(groups, 1L);
    const Size2d kernel = p_.pair(1), stride = p_.pair(1), padding = p_.pair(0), dilation = p_.pair(1);
    std::vector<long> input_dims = {p_.size(), in_channels * std::max(groups, 1L), p_.size(), p_.size()};
    if (p_.byte() % 4 == 0) input_dims.erase(input_dims.begin());
    const Tensor x = tensor(input_dims);
    // The kernel sizes are dims of w, so one below 1 ends in NoTensor here, while a bad stride,
    // padding or dilation goes on to conv2d_fwd.
    const Tensor w = tensor({out_channels, in_channels, kernel[0], kernel[1]});
    const std::uint8_t bias_kind = p_.byte() % 4;
    const Tensor b = bias_kind == 0   ? Tensor()
                     : bias_kind == 1 ? tensor({out_channels})
                     : bias_kind == 2 ? tensor({1, out_channels})
                                      : tensor({p_.size()});
    const Tensor y = quorl::conv2d_fwd(x, w, b, kernel, stride, padding, dilation, groups);
    check_convolution(x, w, b, y, stride, padding, dilation, groups);
    if (!grad_mode) return;
    Tensor dx = Tensor::zeros(quorl::TensorProperties(x.shape(), quorl::device_t::CPU, x.dtype()));
    Tensor dw = Tensor::zeros(quorl::TensorProperties(w.shape(), quorl::device_t::CPU, x.dtype()));
    Tensor db =
        b.defined()
            ? Tensor::zeros(quorl::TensorProperties(Shape{out_channels}, quorl::device_t::CPU, x.dtype()))
            : Tensor();
    quorl::conv2d_bwd(like(y), x, w, dx, dw, db, kernel, stride, padding, dilation, groups);
  }

  // The sum of every tap; a succeeding call must have had a consistent shape, which the sum reads.
  static void check_convolution(const Tensor& x, const Tensor& w, const Tensor& b, const Tensor& y,
                                const Size2d& stride, const Size2d& padding, const Size2d& dilation,
                                long groups) {
    const std::vector<double> xs = values_of(x), ws = values_of(w), ys = values_of(y);
    const std::vector<double> bs = b.defined() ? values_of(b) : std::vector<double>();
    const long batched = x.shape().rang() == 4;
    const long images = batched ? x.shape().dim(0) : 1;
    const long channels = x.shape().dim(-3), height = x.shape().dim(-2), width = x.shape().dim(-1);
    const long outs = w.shape().dim(0), cg = w.shape().dim(1), kh = w.shape().dim(2), kw = w.shape().dim(3);
    const long oh = y.shape().dim(-2), ow = y.shape().dim(-1), og = outs / groups;
    if (y.shape().dim(-3) != outs || (batched && y.shape().dim(0) != images)) fail("conv2d: output shape");
    for (long n = 0; n < images; ++n)
      for (long o = 0; o < outs; ++o)
        for (long i = 0; i < oh; ++i)
          for (long j = 0; j < ow; ++j) {
            // Flattening makes biases of {outs} and {1, outs} read alike, one value per output
            // channel.
            double sum = bs.empty() ? 0 : bs[static_cast<std::size_t>(o)];
            for (long c = 0; c < cg; ++c)
              for (long ki = 0; ki < kh; ++ki)
                for (long kj = 0; kj < kw; ++kj) {
                  const long h = i * stride[0] - padding[0] + ki * dilation[0];
                  const long v = j * stride[1] - padding[1] + kj * dilation[1];
                  // A tap outside the image falls on padding and adds nothing: with padding 1,
                  // output row 0 and kernel row 0 meet at row -1.
                  if (h < 0 || h >= height || v < 0 || v >= width) continue;
                  // Finds the input channels of o's group: 4 outputs, 2 groups and 3 channels per
                  // group give og 2, so output 3 reads channels 3 to 5.
                  const long channel = o / og * cg + c;
                  sum += ws[static_cast<std::size_t>(((o * cg + c) * kh + ki) * kw + kj)] *
                         xs[static_cast<std::size_t>(((n * channels + channel) * height + h) * width + v)];
                }
            if (!near(ys[static_cast<std::size_t>(((n * outs + o) * oh + i) * ow + j)], sum))
              fail("conv2d differs from the sum of its taps");
          }
  }

  // No loop checks the values here; the calls have to finish or refuse. In w the input channels
  // come first and the outputs per group second, the reverse of convolution.
  void transposed_convolution() {
    const long groups = p_.byte() % 4 == 0 ? p_.setting(1) : 1;
    const long in_channels = p_.size() * std::max(groups, 1L);
    const long out_per_group = p_.size();
    const Size2d kernel = p_.pair(1), stride = p_.pair(1), padding = p_.pair(0), dilation = p_.pair(1);
    const Size2d output_padding = p_.pair(0);
    const Tensor x = tensor({p_.size(), in_channels, p_.size(), p_.size()});
    const Tensor w = tensor({in_channels, out_per_group, kernel[0], kernel[1]});
    const Tensor b = p_.byte() & 1 ? tensor({p_.size()}) : Tensor();
    const Tensor y =
        quorl::conv_transpose2d_fwd(x, w, b, kernel, stride, padding, output_padding, dilation, groups);
    Tensor dx = Tensor::zeros(quorl::TensorProperties(x.shape(), quorl::device_t::CPU, x.dtype()));
    Tensor dw = Tensor::zeros(quorl::TensorProperties(w.shape(), quorl::device_t::CPU, x.dtype()));
    // The length comes from the output's channels, as the bias has a length decoded on its own.
    Tensor db =
        b.defined()
            ? Tensor::zeros(quorl::TensorProperties(Shape{y.shape().dim(1)}, quorl::device_t::CPU, x.dtype()))
            : Tensor();
    quorl::conv_transpose2d_bwd(like(y), x, w, dx, dw, db, kernel, stride, padding, output_padding, dilation,
                                groups);
  }

  // Unlike in convolution, the kernel shapes no tensor, so zero and negative kernels reach
  // max_pool2d_fwd. The indices it gives serve both the check and the backward call.
  void max_pooling() {
    const Size2d kernel = p_.pair(1), stride = p_.pair(1), padding = p_.pair(0), dilation = p_.pair(1);
    const Tensor x = tensor(dims(2, 4));
    Tensor indices;
    const Tensor y = quorl::max_pool2d_fwd(x, indices, kernel, stride, padding, dilation);
    check_max_pooling(x, y, indices, kernel, stride, padding, dilation);
    quorl::max_pool2d_bwd(like(y), indices, x.shape(), kernel, stride, padding, dilation);
  }

  // The first maximum of the cells of each window inside the plane, where a NaN takes over.
  static void check_max_pooling(const Tensor& x, const Tensor& y, const Tensor& indices, const Size2d& kernel,
                                const Size2d& stride, const Size2d& padding, const Size2d& dilation) {
    const std::vector<double> xs = values_of(x), ys = values_of(y), at = values_of(indices);
    const long h = x.shape().dim(-2), w = x.shape().dim(-1);
    const long oh = y.shape().dim(-2), ow = y.shape().dim(-1);
    // The leading dims fold into one count, so the same loop serves ranks 2 to 4: {2, 3, h, w}
    // gives 6 planes.
    const long planes = x.shape().numel() / (h * w);
    if (y.shape().numel() != planes * oh * ow) fail("max_pool2d: output shape");
    for (long p = 0; p < planes; ++p)
      for (long i = 0; i < oh; ++i)
        for (long j = 0; j < ow; ++j) {
          std::optional<double> best;
          long position = -1;
          for (long ki = 0; ki < kernel[0]; ++ki)
            for (long kj = 0; kj < kernel[1]; ++kj) {
              const long r = i * stride[0] - padding[0] + ki * dilation[0];
              const long c = j * stride[1] - padding[1] + kj * dilation[1];
              if (r < 0 || r >= h || c < 0 || c >= w) continue;
              const double v = xs[static_cast<std::size_t>((p * h + r) * w + c)];
              // The strict comparison keeps the first of equal maxima: 1, 3, 3 gives the position
              // of the first 3. Once best is NaN, just another NaN replaces it.
              if (!best || v > *best || std::isnan(v)) {
                best = v;
                // Counted within its plane, not over the tensor: row 1, column 2 of a plane 4 wide
                // is 6.
                position = r * w + c;
              }
            }
          const auto o = static_cast<std::size_t>((p * oh + i) * ow + j);
          // A window wholly in the padding leaves best empty and is not compared.
          if (best && (!near(ys[o], *best) || at[o] != static_cast<double>(position)))
            fail("max_pool2d differs from the maximum of its window");
        }
  }

  // Values are not compared; the backward call gets the shape of x, not its elements.
  void average_pooling() {
    const Size2d kernel = p_.pair(1), stride = p_.pair(1), padding = p_.pair(0);
    const Tensor x = tensor(dims(2, 4));
    const Tensor y = quorl::avg_pool2d_fwd(x, kernel, stride, padding);
    quorl::avg_pool2d_bwd(like(y), x.shape(), kernel, stride, padding);
  }

  void batch_normalization() {
    const Tensor x = tensor(dims(3, 5));
    const long channels = x.shape().rang() >= 2 ? x.shape().dim(1) : 1;
    const long per_channel = p_.byte() % 8 == 0 ? p_.size() : channels;
    const Tensor weight = tensor({per_channel}, x.dtype());
    const Tensor bias = tensor({per_channel}, x.dtype());
    Tensor mean = tensor({per_channel}, x.dtype());
    // Ones rather than decoded values, which reach down to -2 and could not be variances.
    Tensor var = Tensor::ones(quorl::TensorProperties(Shape{per_channel}, quorl::device_t::CPU, x.dtype()));
    const bool training = p_.byte() & 1;
    const float eps = p_.byte() % 8 == 0 ? 0.0F : 1e-5F;
    const auto [y, batch_mean, batch_spread] =
        quorl::batchnorm2d_fwd(x, weight, bias, mean, var, eps, 0.1F, training);
    if (!training) return;
    Tensor dx = Tensor::zeros(quorl::TensorProperties(x.shape(), quorl::device_t::CPU, x.dtype()));
    quorl::batchnorm2d_bwd(dx, like(y), x, weight, batch_mean, batch_spread, eps);
  }

  void upsampling() {
    const Tensor x = tensor(dims(3, 5));
    const long in_h = x.shape().rang() >= 2 ? x.shape().dim(-2) : 1;
    const long in_w = x.shape().dim(-1);
    const long out_h = p_.size() * (p_.byte() % 3 + 1), out_w = p_.size() * (p_.byte() % 3 + 1);
    const auto mode = p_.byte() & 1 ? quorl::UpsampleMode::bilinear : quorl::UpsampleMode::nearest;
    const bool align_corners = p_.byte() & 1;
    // One byte value in eight replaces the stated input height with a size that may disagree with
    // x.
    const Tensor y = quorl::upsample_fwd(x, p_.byte() % 8 == 0 ? p_.size() : in_h, in_w, out_h, out_w, mode,
                                         align_corners);
    quorl::upsample_bwd(like(y), x.shape(), out_h, out_w, mode, align_corners);
  }

  void softmax() {
    const Tensor x = tensor(dims(1, 4));
    // The range is wider than ranks 1 to 4 allow: rank 2 has dims -2 to 1, so values on both sides
    // fall outside.
    const long dim = p_.in(-5, 4);
    // Both backward calls take the forward result y instead of x. The log form works on the last
    // dim, so the decoded dim plays no part in it.
    if (p_.byte() & 1) {
      const Tensor y = quorl::softmax_fwd(x, dim);
      quorl::softmax_bwd(y, like(y), dim);
    } else {
      const Tensor y = quorl::log_softmax_last_dim_fwd(x);
      quorl::log_softmax_last_dim_bwd(y, like(y));
    }
  }

  void losses() {
    const Tensor x = tensor(dims(1, 3));
    const long samples = x.shape().dim(0);
    const long classes = x.shape().rang() >= 2 ? x.shape().dim(1) : 1;
    if (p_.byte() & 1) {
      // Class indices mostly among the classes, sometimes outside them.
      const long count = p_.byte() % 8 == 0 ? p_.size() : samples;
      // A decoded count can be -1, which as an unsigned size would ask for an enormous vector.
      if (count < 1) return;
      std::vector<std::int32_t> labels(static_cast<std::size_t>(count));
      // For 3 classes the labels run from -1 to 3, one step outside the valid 0 to 2 at both ends.
      for (std::int32_t& label : labels) label = static_cast<std::int32_t>(p_.in(-1, classes));
      const Tensor target =
          Tensor::from_blob(labels.data(), quorl::TensorProperties(Shape{static_cast<long>(labels.size())},
                                                                   quorl::device_t::CPU, dtype_t::Int32));
      const Tensor loss = quorl::nll_loss_fwd(x, target);
      quorl::nll_loss_bwd(target, like(loss), p_.byte() % 8 == 0 ? p_.size() : classes);
    } else {
      const Tensor target = tensor({samples, p_.byte() % 8 == 0 ? p_.size() : 1}, x.dtype());
      const Tensor loss = quorl::bce_loss_fwd(x, target);
      quorl::bce_loss_bwd(x, target, like(loss));
    }
  }

  // Limits what tensor builds to 16384 elements; forward results are not limited, but a gradient
  // made from them by like is.
  static constexpr long kMaxElements = 1 << 14;
  Program& p_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Program program(data, size);
  Network(program).run();
  return 0;
}
