#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "backends/common/strided_walker.h"
#include "backends/cpu/access.h"
#include "backends/cpu/kernels.h"

namespace quorl::cpu {
namespace {

// Every thread starts its own sequence from this seed.
constexpr std::mt19937::result_type kSeed = 42;

std::mt19937& generator() {
  thread_local std::mt19937 rnd(kSeed);
  return rnd;
}

// In [0, 1): the nearest float to a 32-bit draw, scaled, and kept below 1 where rounding reaches it.
float next_unit(std::mt19937& rnd) {
  constexpr float kScale = 0x1p-32F;
  constexpr float kBelowOne = 1.0F - 0x1p-24F;
  const float unit = static_cast<float>(rnd()) * kScale;
  return unit >= 1.0F ? kBelowOne : unit;
}

// Marsaglia's polar method: each accepted pair gives two values, of which the second waits for the next
// element. A sampler lives for one fill, so nothing carries over between calls.
class NormalSampler {
 public:
  explicit NormalSampler(std::mt19937& rnd) : rnd_(rnd) {}

  float operator()() {
    if (has_saved_) {
      has_saved_ = false;
      return saved_;
    }
    float x = 0;
    float y = 0;
    float s = 0;
    do {
      x = 2.0F * next_unit(rnd_) - 1.0F;
      y = 2.0F * next_unit(rnd_) - 1.0F;
      s = x * x + y * y;
    } while (s > 1.0F || s == 0.0F);
    const float scale = std::sqrt(-2.0F * std::log(s) / s);
    saved_ = x * scale;
    has_saved_ = true;
    return y * scale;
  }

 private:
  std::mt19937& rnd_;
  float saved_ = 0;
  bool has_saved_ = false;
};

// Sets the view's elements to `next()`, in row-major order, on this thread.
template <class T, class Next>
void fill_in_order(TensorImpl& tensor, Next next) {
  T* data = tensor.mutable_data_ptr<T>();
  const StridedWalker walker(tensor.properties().shape(), tensor.properties());
  const long step = walker.steps()[0];
  walker.for_each_run([&](const auto& at, long count) {
    T* out = data + at[0];
    for (long i = 0; i < count; ++i) out[i * step] = next();
  });
}

template <class T>
void fill_with(TensorImpl& tensor, T value) {
  T* data = tensor.mutable_data_ptr<T>();
  const StridedWalker walker(tensor.properties().shape(), tensor.properties());
  const long step = walker.steps()[0];
  // One byte repeated, as for any 8-bit value and for a zero of any type but -0.
  const auto bytes = std::bit_cast<std::array<unsigned char, sizeof(T)>>(value);
  const bool bytewise = sizeof(T) == 1 || bytes == decltype(bytes){};
  const int byte = bytes[0];
  const auto run = [&](const auto& at, long count) {
    T* out = data + at[0];
    if (step == 1 && bytewise) {
      std::memset(out, byte, count * sizeof(T));
    } else {
      for (long i = 0; i < count; ++i) out[i * step] = value;
    }
  };
  // Threads must not write one element each.
  if (walker.repeats(0)) {
    walker.for_each_run(run);
  } else {
    walker.template parallel_for_each_run<Writes<T>>(run);
  }
}

}  // namespace

void fill_zero_tensor(Tensor& tensor) {
  DTYPE_SWITCH(tensor.properties().dtype(), AllTypes, [&]<class T>() { fill_with(impl_of(tensor), T{}); });
}

void fill_tensor(Tensor& tensor, const Scalar& value) {
  const bool is_bool = tensor.properties().dtype() == dtype_t::Bool;
  DTYPE_SWITCH(tensor.properties().dtype(), AllTypes, [&]<class T>() {
    fill_with(impl_of(tensor), is_bool ? static_cast<T>(scalar_cast<bool>(value)) : scalar_cast<T>(value));
  });
}

void fill_uniform_tensor(float low, float high, Tensor& tensor) {
  DTYPE_SWITCH(tensor.properties().dtype(), NumericTypes, [&]<class T>() {
    std::mt19937& rnd = generator();
    fill_in_order<T>(impl_of(tensor), [&] { return convert_number<T>((high - low) * next_unit(rnd) + low); });
  });
}

void fill_normal_tensor(float mean, float stddev, Tensor& tensor) {
  DTYPE_SWITCH(tensor.properties().dtype(), NumericTypes, [&]<class T>() {
    NormalSampler sample(generator());
    fill_in_order<T>(impl_of(tensor), [&] { return convert_number<T>(sample() * stddev + mean); });
  });
}

}  // namespace quorl::cpu
