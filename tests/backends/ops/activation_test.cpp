/*
 * Checks the activation functions, their gradients and Tensor::arange on the CPU's vector levels
 * and, for most tests, on the GPU. Expected values come from three sources: a table of fixed
 * cases, a scalar reference that repeats the arithmetic step by step, and central differences.
 * Inputs and results travel as lists of doubles, which become tensors of the tested dtype, pass
 * through the forward and backward dispatchers, and are read back for comparison. CPU results are
 * mostly compared bit for bit, GPU results within tolerances. Further tests cover strided views,
 * aligned kernels, in-place use and refused operands.
 */
#include <hwy/aligned_allocator.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "backends/cpu/simd/activation.h"
#include "backends/cpu/simd/level.h"
#include "quorl/index_utils.h"
#include "quorl/operations.h"
#include "support/backend_test.h"
#include "support/bits.h"

namespace quorl::test {
namespace {

using indexing::Slice;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The GPU's arctangent and exponential are good to about this much.
constexpr double kGpuTolerance = 1e-5;
// The CPU's sigmoid is a rational approximation, the GPU's an exponential; inside ±11.5 they differ by up
// to these.
constexpr double kSigmoidTolerance = 6e-5;
constexpr double kSiluGradientTolerance = 6e-4;

// The order must stay that of kNames in name_of, which is indexed by the enumerator's value.
enum class Act { Relu, LeakyRelu, Sigmoid, Silu, Atan };
const char* name_of(Act act) {
  constexpr const char* kNames[] = {"relu", "leaky_relu", "sigmoid", "silu", "atan"};
  return kNames[static_cast<int>(act)];
}

// Gives the five operations one signature, so that tests can loop over them. Only LeakyRelu reads
// the slope; the others ignore it.
Tensor forward(Act act, const Tensor& x, float slope = 0) {
  switch (act) {
    case Act::Relu: return relu_fwd(x);
    case Act::LeakyRelu: return leaky_relu_fwd(x, slope);
    case Act::Sigmoid: return sigmoid_fwd(x);
    case Act::Silu: return silu_fwd(x);
    case Act::Atan: return atan_fwd(x);
  }
  // Reached only with a value outside the enumeration. There is no default label, so a compiler
  // can warn when a new enumerator has no case.
  return {};
}

// For Sigmoid, x is the output of the forward pass, not its input: x = 0.5 with gradient 1 gives
// (1 - 0.5) * 0.5 * 1 = 0.25. The other gradients take the forward pass's input.
Tensor backward(Act act, const Tensor& x, const Tensor& grad, float slope = 0) {
  switch (act) {
    case Act::Relu: return relu_bwd(x, grad);
    case Act::LeakyRelu: return leaky_relu_bwd(x, grad, slope);
    case Act::Sigmoid: return sigmoid_bwd(x, grad);
    case Act::Silu: return silu_bwd(x, grad);
    case Act::Atan: return atan_bwd(x, grad);
  }
  return {};
}

// Equal bit for bit, a NaN matching any NaN: the sign of a zero counts.
testing::AssertionResult same_bits(const Values& actual, const Values& expected) {
  // The sizes are compared first because the loop indexes both lists by the length of actual.
  if (actual.size() != expected.size()) return testing::AssertionFailure() << actual.size() << " elements";
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const bool both_nan = std::isnan(actual[i]) && std::isnan(expected[i]);
    // The qualifier is needed: inside this function the plain name finds only this overload for
    // lists, which hides the comparison of single values in the enclosing namespace.
    if (!both_nan && !test::same_bits(actual[i], expected[i])) {
      return testing::AssertionFailure() << "element " << i << " is " << actual[i] << " (sign "
                                         << std::signbit(actual[i]) << "), not " << expected[i];
    }
  }
  return testing::AssertionSuccess();
}

// Expected values are written as doubles, so each is first brought to what an element of this
// dtype holds. Otherwise a decimal that Float32 has to round would never match bit for bit.
Values stored(const Values& values, dtype_t dtype) {
  Values result;
  for (double value : values) result.push_back(stored_as(value, dtype));
  return result;
}

// One call with its inputs and the values that the definition gives; the CPU must give them exactly.
struct Case {
  Act act;
  bool backward;
  // The element type of x and grad, and the one the result must have.
  dtype_t dtype;
  // Stays a float for integer cases too; the operation itself converts it to the element type.
  float slope;
  Values x;
  // Empty in the forward cases, which do not read it.
  Values grad;
  Values expected;
};

// Names the failing table entry in the trace of GivesTheDefinedValues.
std::ostream& operator<<(std::ostream& stream, const Case& c) {
  return stream << name_of(c.act) << (c.backward ? "_bwd " : "_fwd ") << c.dtype << " slope " << c.slope;
}

constexpr dtype_t F32 = dtype_t::Float32;
constexpr dtype_t F64 = dtype_t::Float64;
constexpr dtype_t I32 = dtype_t::Int32;
constexpr dtype_t U32 = dtype_t::UInt32;
constexpr dtype_t I8 = dtype_t::Int8;
constexpr dtype_t U8 = dtype_t::UInt8;
// Written as a double because the value lists hold doubles, which represent each 32-bit integer
// exactly.
constexpr double kInt32Min = -2147483648.0;

const Case kCases[] = {
    // ReLU: NaN and -0 give +0; unsigned types pass everything.
    {Act::Relu, false, F32, 0, {-2, -0.0, 0, 1.5, kNaN, -kInf, kInf}, {}, {0, 0, 0, 1.5, 0, 0, kInf}},
    {Act::Relu, false, I8, 0, {-128, 127, 0, -1}, {}, {0, 127, 0, 0}},
    {Act::Relu, false, I32, 0, {kInt32Min, 5}, {}, {0, 5}},
    {Act::Relu, false, U8, 0, {0, 255, 7}, {}, {0, 255, 7}},
    {Act::Relu, false, U32, 0, {0, 4294967295.0}, {}, {0, 4294967295.0}},
    {Act::Relu, true, F32, 0, {0, kNaN, 1, 2, -1}, {5, 5, kNaN, -0.0, 3}, {0, 0, kNaN, -0.0, 0}},
    {Act::Relu, true, U32, 0, {0, 4294967295.0, 1}, {7, 8, 9}, {0, 8, 9}},
    // Leaky ReLU: the float slope converted to the element type.
    {Act::LeakyRelu,
     false,
     F32,
     0.01f,
     {2.5, -2, 0, -0.0, kNaN, kInf, -kInf},
     {},
     {2.5, -0.019999999552965164, 0, -0.0, kNaN, kInf, -kInf}},
    {Act::LeakyRelu, false, F32, -0.5f, {0, -0.0, -4}, {}, {-0.0, 0, 2}},
    {Act::LeakyRelu, false, F32, 0, {-kInf, -3}, {}, {kNaN, -0.0}},
    {Act::LeakyRelu, false, F64, 0.1f, {-1}, {}, {-0.10000000149011612}},
    {Act::LeakyRelu, false, I32, 0.01f, {-7, 7}, {}, {0, 7}},
    {Act::LeakyRelu, false, I32, 2.9f, {-5}, {}, {-10}},
    {Act::LeakyRelu, false, I32, -1.5f, {-5, kInt32Min}, {}, {5, kInt32Min}},
    {Act::LeakyRelu, false, I32, 3, {-1073741824}, {}, {1073741824}},
    {Act::LeakyRelu, false, I8, 2, {-100}, {}, {56}},
    {Act::LeakyRelu, false, I8, 200, {-1}, {}, {56}},
    {Act::LeakyRelu, false, I8, -1, {-128, -5}, {}, {-128, 5}},
    {Act::LeakyRelu, false, U8, 200, {0, 1, 255}, {}, {0, 1, 255}},
    {Act::LeakyRelu, false, U32, 5, {0, 4294967295.0}, {}, {0, 4294967295.0}},
    {Act::LeakyRelu, true, F32, 0.01f, {0, kNaN, 1}, {2, 2, 2}, {0.02f, 0.02f, 2}},
    {Act::LeakyRelu, true, F32, 0, {-1}, {kInf}, {kNaN}},
    {Act::LeakyRelu, true, U8, -1, {0, 9}, {2, 2}, {254, 2}},
    // Slopes beyond the integers convert as x86-64 truncates, alike at every level.
    {Act::LeakyRelu, false, I32, NAN, {-1, 3}, {}, {kInt32Min, 3}},
    {Act::LeakyRelu, false, I8, 1e10f, {-5}, {}, {0}},
    {Act::LeakyRelu, true, U32, -2, {0}, {1}, {4294967294.0}},
    {Act::LeakyRelu, true, U32, NAN, {0}, {1}, {0}},
    {Act::LeakyRelu, true, U32, 1e10f, {0}, {1}, {1410065408.0}},
    // Sigmoid: the rational approximation, also in double; NaN stays NaN.
    {Act::Sigmoid,
     false,
     F64,
     0,
     {0, -0.0, 11.5, 20, kInf, -11.5, -kInf, kNaN},
     {},
     {0.5000017173101428, 0.5000017173101428, 0.999972132273893, 0.999972132273893, 0.999972132273893,
      2.9398067499699263e-05, 2.9398067499699263e-05, kNaN}},
    {Act::Sigmoid, false, I32, 0, {0, 5, -5}, {}, {0, 0, 0}},
    {Act::Sigmoid, false, U8, 0, {0, 200}, {}, {0, 0}},
    {Act::Sigmoid,
     true,
     F32,
     0,
     {0.5, 0.1f, 1, 0, kNaN},
     {1, 3, -2, kInf, 1},
     {0.25, 0.269999980926513671875, -0.0, kNaN, kNaN}},
    {Act::Sigmoid, true, F64, 0, {0.1}, {3}, {0.27}},
    {Act::Sigmoid, true, I32, 0, {2, 65536}, {3, 1}, {-6, 65536}},
    {Act::Sigmoid, true, U32, 0, {2}, {3}, {4294967290.0}},
    {Act::Sigmoid, true, I8, 0, {2, 16, 100, -128}, {3, 1, 7, 1}, {-6, 16, 76, -128}},
    {Act::Sigmoid, true, U8, 0, {2, 255}, {3, 2}, {250, 252}},
    // SiLU: the unclamped x times the approximation.
    {Act::Silu,
     false,
     F32,
     0,
     {1, -1, 2, 0, -0.0, kInf, -kInf, kNaN},
     {},
     {0.7310083f, -0.26899445f, 1.761673f, 0, -0.0, kInf, -kInf, kNaN}},
    {Act::Silu,
     false,
     F64,
     0,
     {1, -1, 2, 11.5, 1000, -100},
     {},
     {0.7310082332965095, -0.26899443988198296, 1.7616730828326366, 11.499679521149769, 999.9721322738931,
      -0.002939806749969926}},
    {Act::Silu, false, I8, 0, {-3, 0, 100}, {}, {0, 0, 0}},
    {Act::Silu,
     true,
     F32,
     0,
     {1, -1, 2, -2, 0, 5, kInf, -kInf, kInf, kNaN, 1},
     {1, 1, 1, 1, -2, 0, 1, -2, 0, 1, kNaN},
     {0.9276435f, 0.07235801f, 1.0907636f, -0.090764165f, -1.0000035f, 0, kInf, kInf, kNaN, kNaN, kNaN}},
    {Act::Silu,
     true,
     F64,
     0,
     {1, -1, 2, -2, 11.5, -11.5, 1000, -1e6},
     {1, 1, 1, 1, 1, 1, 1, 1},
     {0.927643429445735, 0.07235800868742176, 1.090763598860432, -0.09076418949599462, 1.0002926021931062,
      -0.000308669769913556, 1.0278390817707017, -29.397173855259044}},
    {Act::Silu, true, U32, 0, {7, 0}, {3, 3}, {0, 0}},
    // Arctangent.
    {Act::Atan,
     false,
     F32,
     0,
     {1, 0.5, 2, -2, 0, -0.0, kInf, -kInf, kNaN},
     {},
     {0.785398126f, 0.463647604f, 1.10714877f, -1.10714877f, 0, -0.0, 1.57079637f, -1.57079637f, kNaN}},
    {Act::Atan,
     false,
     F64,
     0,
     {1, 2, kInf},
     {},
     {0.7853981633974483, 1.1071487177940904, 1.5707963267948966}},
    {Act::Atan,
     true,
     F32,
     0,
     {0, 1, -1, kInf, 1e20f, kNaN, kInf, 2, 3},
     {3, 3, -5, 3, -1, 1, kInf, kInf, kNaN},
     {3, 1.5, -2.5, 0, -0.0, kNaN, kNaN, kInf, kNaN}},
    {Act::Atan, true, F64, 0, {0.5}, {1}, {0.8}},
};

// Tests in the first suite also run on the GPU, which matches the definitions only within a
// tolerance. Tests that compare last bits or call the CPU kernels directly belong to the second.
QUORL_BACKEND_SUITE(Activation, levels_and_gpu());
QUORL_BACKEND_SUITE(CpuActivation, cpu_levels());

// Runs each table entry as a one-dimensional tensor. The CPU has to reproduce the bits, the sign
// of zero included; the GPU has to come within a tolerance that depends on the function.
TEST_P(Activation, GivesTheDefinedValues) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c);
    const Shape shape{static_cast<long>(c.x.size())};
    const Tensor x = tensor(shape, c.x, c.dtype);
    if (on_gpu() && !FloatTypes::contains(c.dtype)) {
      // The GPU's shaders exist for floating-point types only.
      EXPECT_ERROR(c.backward ? backward(c.act, x, tensor(shape, c.grad, c.dtype), c.slope)
                              : forward(c.act, x, c.slope),
                   "shader called with unsupported type");
      continue;
    }
    const Tensor result =
        c.backward ? backward(c.act, x, tensor(shape, c.grad, c.dtype), c.slope) : forward(c.act, x, c.slope);
    EXPECT_EQ(result.dtype(), c.dtype);
    const Values expected = stored(c.expected, c.dtype);
    if (on_gpu()) {
      const bool logistic = c.act == Act::Sigmoid || c.act == Act::Silu;
      // The SiLU gradient gets the widest bound, since it multiplies the sigmoid's error by a
      // factor that grows with x.
      const double tolerance = c.act == Act::Silu && c.backward ? kSiluGradientTolerance
                               : logistic                       ? kSigmoidTolerance
                                                                : kGpuTolerance;
      // Beyond ±11.5 the CPU's approximation saturates and the GPU's exponential does not.
      const auto compared = [&](const Values& all) {
        Values kept;
        for (std::size_t i = 0; i < all.size(); ++i) {
          // Elements are selected by the input, not by the value itself, so filtering the expected
          // and the actual list drops the same positions. NaN needs its own test because it fails
          // the comparison with 11.5. Of the SiLU inputs 1, -1, 2, 11.5, 1000 and -100, the first
          // four remain.
          if (!logistic || std::isnan(c.x[i]) || std::abs(c.x[i]) <= 11.5) kept.push_back(all[i]);
        }
        return kept;
      };
      // The filtered results are wrapped in a Float64 tensor again because has_values takes a
      // tensor. That type keeps the doubles unrounded.
      const Values kept = compared(expected);
      EXPECT_TRUE(has_values(make_tensor({static_cast<long>(kept.size())}, compared(values_of(result)), F64),
                             kept, tolerance));
    } else {
      EXPECT_EQ(result.shape(), shape);
      EXPECT_TRUE(same_bits(values_of(result), expected));
    }
  }
}

// The last bits of these depend on whether MulAdd is fused, which it is from AVX2 on.
TEST_P(CpuActivation, FusedLevelsRoundOnce) {
  // Any level other than these two counts as fused. A level without fused multiply-add that joins
  // cpu_levels() has to be excluded here and in AgreesElementByElement.
  const bool fused = GetParam().level != HWY_SSSE3 && GetParam().level != HWY_SSE4;
  const auto first = [](const Tensor& result) { return values_of(result)[0]; };
  const auto one = [](double value, dtype_t dtype = F32) { return tensor({1}, {value}, dtype); };

  EXPECT_EQ(first(sigmoid_fwd(one(0))), 0.5000017f);
  EXPECT_EQ(first(sigmoid_fwd(one(11.5))), fused ? 0.9999723f : 0.99997216f);
  EXPECT_EQ(first(sigmoid_fwd(one(-11.5))), fused ? 2.9391314e-05f : 2.9406674e-05f);
  EXPECT_TRUE(std::isnan(first(sigmoid_fwd(one(kNaN)))));
  EXPECT_EQ(first(silu_fwd(one(1))), 0.7310083f);
  // Only the sigmoid's argument is clamped, so 1000 multiplies the sigmoid of 11.5: 1000 *
  // 0.9999723 = 999.9723. The difference in rounding between the levels carries over.
  EXPECT_EQ(first(silu_fwd(one(1000))), fused ? 999.9723f : 999.97217f);
  EXPECT_EQ(first(silu_fwd(one(3, F64))), fused ? 2.8578417556622284 : 2.857841755662231);
  EXPECT_EQ(first(silu_bwd(one(1), one(1))), 0.9276435f);
  // Close to the point where the gradient is zero, x * (1 - s) is about -0.9716 and adding 1
  // leaves about 0.028. The cancellation makes the single or double rounding of the product
  // visible.
  EXPECT_EQ(first(silu_bwd(one(-1.25), one(1))), fused ? 0.0063297907f : 0.0063297977f);
  EXPECT_EQ(first(silu_bwd(one(-100), one(1))), fused ? -0.0029096538f : -0.0029111744f);
  EXPECT_EQ(first(silu_bwd(one(-1.5, F64), one(1, F64))),
            fused ? -0.04129371561927406 : -0.04129371561927409);
  EXPECT_EQ(first(atan_fwd(one(1))), 0.785398126f);
}

// An element-by-element evaluation of each definition in T, with MulAdd fused or not.
template <class T>
struct Reference {
  // Selects in mul_add whether product and sum are rounded together or one after the other.
  bool fused;
  // Already converted to T, so an unsigned type holds a negative slope in its wrapped form.
  T slope;

  // Integers keep the low bits of sums and products, which 64 unsigned bits hold.
  static T mul(T a, T b) {
    if constexpr (std::is_integral_v<T>) {
      // Unsigned arithmetic avoids signed overflow, which is undefined. For Int8, -100 * 2 is
      // extended to 64 bits and multiplied modulo 2^64, and the cast keeps the low byte, 56.
      return static_cast<T>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
    } else {
      return a * b;
    }
  }

  // Wraps for unsigned types instead of stopping at 0. In UInt8, 1 - 2 is 255, and the sigmoid
  // gradient at 2 with gradient 3 becomes 255 * 2 * 3 = 1530, whose low byte is 250.
  static T one_minus(T x) {
    if constexpr (std::is_integral_v<T>) {
      return static_cast<T>(std::uint64_t{1} - static_cast<std::uint64_t>(x));
    } else {
      return T{1} - x;
    }
  }

  T mul_add(T a, T b, T c) const {
    if constexpr (std::is_integral_v<T>) {
      return static_cast<T>(static_cast<std::uint64_t>(mul(a, b)) + static_cast<std::uint64_t>(c));
    } else {
      // std::fma rounds once, the plain expression twice. The second branch stands for the unfused
      // levels only as long as the compiler does not itself contract a * b + c into a fused
      // operation.
      return fused ? std::fma(a, b, c) : a * b + c;
    }
  }

  // Evaluates a quotient p / q at the clamped input. The operations have to keep this order and
  // grouping, because the results are compared with the kernels' bit for bit. At x = 0, u and t
  // are 0, p is about 0.034708263 and q about 0.069416285, which gives the table's 0.5000017
  // rather than exactly 0.5.
  T sigmoid(T x) const {
    if constexpr (std::is_integral_v<T>) {
      return 0;  // every constant but 1 truncates to 0
    } else {
      if (std::isnan(x)) return x;
      // The coefficients are floats also when T is double. Widening them is exact, so Float64
      // evaluates the same approximation with finer rounding and is no closer to the true sigmoid
      // by design of the constants.
      const auto k = [](float value) { return static_cast<T>(value); };
      // Inputs beyond the limits, infinities included, give the value at the limit: 20 gives the
      // same 0.99997 as 11.5.
      const T c = std::min(std::max(x, k(-11.5f)), k(11.5f));
      // The factor is 1/12 rounded to a float, so the clamped input lands within about ±0.958.
      const T u = c * k(0x1.555556p-4f);
      const T t = u + u;
      const T p1 = mul_add(t, k(0x1.3700dep-7f), k(0x1.0c3af0p-4f));
      const T p2 = mul_add(t, p1, k(0x1.c6c584p-3f));
      // From here on the steps have the form of Clenshaw's recurrence: t = 2u times the previous
      // value, plus a coefficient, minus the value before that. The last step of p and of q
      // multiplies by u instead of t.
      const T p3 = mul_add(t, p2, k(0x1.0fc234p-1f)) - p1;
      const T p4 = mul_add(t, p3, k(0x1.b5ee76p-1f)) - p2;
      const T p = mul_add(p4, u, k(0x1.00001ep-1f)) - p3;
      const T q1 = mul_add(t, k(0x1.0c3a54p-3f), k(0x1.ad156ap-22f));
      const T q2 = mul_add(t, q1, k(0x1.dc7578p-1f));
      const T q3 = mul_add(t, q2, k(0x1.6ac66cp-20f)) - q1;
      const T q = mul_add(q3, u, T{1}) - q2;
      return p / q;
    }
  }

  T forward(Act act, T x) const {
    switch (act) {
      // Testing for x > 0 rather than x <= 0 sends NaN to the zero branch, and -0 comes out as +0.
      case Act::Relu: return x > 0 ? x : T{0};
      case Act::LeakyRelu: return x > 0 ? x : mul(slope, x);
      case Act::Sigmoid: return sigmoid(x);
      // For integers the sigmoid is 0, so the product is 0 for each input.
      case Act::Silu: return static_cast<T>(sigmoid(x) * x);
      case Act::Atan: break;
    }
    return static_cast<T>(std::atan(x));
  }

  T backward(Act act, T x, T g) const {
    switch (act) {
      case Act::Relu: return x > 0 ? g : T{0};
      case Act::LeakyRelu: return x > 0 ? g : mul(slope, g);
      // Here x is the sigmoid's output, so (1 - x) * x is the derivative. The product with g comes
      // last; another grouping could round differently.
      case Act::Sigmoid: return mul(mul(one_minus(x), x), g);
      case Act::Silu: {
        const T s = sigmoid(x);
        // The derivative s + x * s * (1 - s), factored as s * (1 + x * (1 - s)). At x = 1, s is
        // 0.7310083 and the result 0.7310083 * 1.2689917 = 0.9276435.
        return static_cast<T>(s * mul_add(x, T{1} - s, T{1}) * g);
      }
      case Act::Atan: break;
    }
    // Where x * x overflows, the quotient becomes a zero with the sign of g: in Float32, x = 1e20
    // with g = -1 gives -0.
    return static_cast<T>(g / mul_add(x, x, T{1}));
  }
};

// Lengths below, at and beyond a vector and beyond one parallel piece; under the address sanitizer a read
// or write past the end of a result also fails.
TEST_P(CpuActivation, AgreesElementByElement) {
  const bool fused = GetParam().level != HWY_SSSE3 && GetParam().level != HWY_SSE4;
  // A fraction and a negative sign exercise the conversion to integers: signed types use -2, and
  // UInt8 uses 254.
  constexpr float kSlope = -2.5f;
  for (const Act act : {Act::Relu, Act::LeakyRelu, Act::Sigmoid, Act::Silu, Act::Atan}) {
    for (const dtype_t dtype : kNumericTypes) {
      const bool floating = dtype == F32 || dtype == F64;
      // The arctangent accepts floating-point types only; RefusesBadOperands checks the error for
      // others.
      if (act == Act::Atan && !floating) continue;
      for (const long n : {1L, 17L, 8193L}) {
        SCOPED_TRACE(testing::Message() << name_of(act) << " " << dtype << " n " << n);
        // The floating range goes past the clamp at ±11.5, and the integer range past what 8-bit
        // types hold.
        Values x = random_values(n, floating ? -14 : -1000, floating ? 14 : 1000);
        if (floating && n > 8) {
          const double specials[] = {kNaN, kInf, -kInf, -0.0, 0, 11.5, -11.5, 1};
          // The last eight elements are replaced, which puts special values into the remainder
          // after the last full vector as well. The condition n > 8 keeps the iterator inside the
          // list.
          std::copy(std::begin(specials), std::end(specials), x.end() - 8);
        }
        const Values g = random_values(n, -3, 3);
        const Tensor xt = tensor({n}, x, dtype);
        const Tensor gt = tensor({n}, g, dtype);
        const Tensor fwd_tensor = forward(act, xt, kSlope);
        const Values fwd = values_of(fwd_tensor);
        const Values bwd = values_of(backward(act, xt, gt, kSlope));
        // The reference reads its inputs back from the tensors. The random doubles have been
        // rounded or converted there, and evaluating the originals would give other bits.
        const Values xs = values_of(xt);
        const Values gs = values_of(gt);
        // Turns the runtime dtype into the type T that the reference is instantiated with.
        DTYPE_SWITCH(dtype, NumericTypes, [&]<class T>() {
          const Reference<T> reference{fused, convert_number<T>(kSlope)};
          Values want_fwd(n), want_bwd(n);
          for (long i = 0; i < n; ++i) {
            want_fwd[i] = reference.forward(act, static_cast<T>(xs[i]));
            want_bwd[i] = reference.backward(act, static_cast<T>(xs[i]), static_cast<T>(gs[i]));
          }
          if (act == Act::Atan) {
            // Highway's arctangent is within a few units in the last place of the exact one.
            const double tolerance = 4 * std::numeric_limits<T>::epsilon();
            EXPECT_TRUE(has_values(fwd_tensor, want_fwd, tolerance));
            // The gradient uses only a multiply-add and a division, not the arctangent, so it can
            // be held to exact bits where the forward pass cannot.
            EXPECT_TRUE(same_bits(bwd, want_bwd));
          } else {
            EXPECT_TRUE(same_bits(fwd, want_fwd));
            EXPECT_TRUE(same_bits(bwd, want_bwd));
          }
        });
      }
    }
  }
}

// Since atan(-x) = -atan(x), negating both the input and the result has to restore each bit. This
// holds the approximation to exact symmetry, which a tolerance would not show.
TEST_P(CpuActivation, ArctangentIsOddBitForBit) {
  for (const dtype_t dtype : kFloatTypes) {
    const Values x = random_values(100, -40, 40);
    Values negated;
    for (double value : x) negated.push_back(-value);
    const Values up = values_of(atan_fwd(tensor({100}, x, dtype)));
    Values down = values_of(atan_fwd(tensor({100}, negated, dtype)));
    for (double& value : down) value = -value;
    EXPECT_TRUE(same_bits(down, up)) << dtype;
  }
}

// The aligned loads and stores give the results of the unaligned ones and write nothing past the end.
TEST_P(CpuActivation, AlignedKernelsMatchAndStayInBounds) {
  // The number of floats in one vector at the level under test, so the lengths below follow the
  // vector width. With four lanes they are 1, 3, 4, 5 and 11.
  const long lanes = static_cast<long>(cpu::vector_bytes() / sizeof(float));
  constexpr float kGuard = -1234.5f;
  for (const long n : {1L, lanes - 1, lanes, lanes + 1, 2 * lanes + 3}) {
    SCOPED_TRACE(testing::Message() << "n " << n);
    // One spare vector behind the n results. A full-width store at the tail lands there on a guard
    // value instead of outside the allocation.
    const long size = n + lanes;
    auto x = hwy::AllocateAligned<float>(size);
    auto g = hwy::AllocateAligned<float>(size);
    auto aligned = hwy::AllocateAligned<float>(size);
    // The extra element lets the output start one float after an aligned address, which makes it
    // unaligned.
    auto shifted = hwy::AllocateAligned<float>(size + 1);
    // The first half fills x, the second half g.
    const Values random = random_values(2 * size, -13, 13);
    for (long i = 0; i < size; ++i) {
      x[i] = static_cast<float>(random[i]);
      g[i] = static_cast<float>(random[size + i]);
    }
    // Runs a kernel twice, with an aligned and with a shifted output, and refills both buffers
    // with the guard first so that results of an earlier kernel cannot pass. The inputs are
    // aligned in both runs; only the output moves.
    const auto check = [&](const char* what, const auto& run) {
      std::fill(aligned.get(), aligned.get() + size, kGuard);
      std::fill(shifted.get(), shifted.get() + size + 1, kGuard);
      run(aligned.get(), true);
      run(shifted.get() + 1, false);
      EXPECT_TRUE(test::same_bits(aligned.get(), shifted.get() + 1, n)) << what;
      // The element before the shifted output must be untouched too: an aligned store there would
      // round the address down or fault.
      EXPECT_EQ(shifted[0], kGuard) << what;
      for (long i = n; i < size; ++i) ASSERT_EQ(aligned[i], kGuard) << what << " wrote element " << i;
    };
    using namespace cpu::detail;
    // The kernels share one argument order, with the slope before n. Only the leaky one is given a
    // slope other than 0.
    check("relu", [&](float* out, bool a) { relu::backward(out, x.get(), g.get(), 0.f, n, a); });
    check("leaky", [&](float* out, bool a) { leaky_relu::forward(out, x.get(), 0.5f, n, a); });
    check("sigmoid", [&](float* out, bool a) { sigmoid::forward(out, x.get(), 0.f, n, a); });
    check("sigmoid_bwd", [&](float* out, bool a) { sigmoid::backward(out, x.get(), g.get(), 0.f, n, a); });
    check("silu", [&](float* out, bool a) { silu::forward(out, x.get(), 0.f, n, a); });
    check("silu_bwd", [&](float* out, bool a) { silu::backward(out, x.get(), g.get(), 0.f, n, a); });
    check("atan", [&](float* out, bool a) { atan::forward(out, x.get(), 0.f, n, a); });
    check("atan_bwd", [&](float* out, bool a) { atan::backward(out, x.get(), g.get(), 0.f, n, a); });
  }
}

// f'(x) g against (f(x + h) - f(x - h)) / 2h g, away from the kink of the ReLUs. The sigmoid and SiLU
// gradients are checked by their values above: they are not those of the approximation.
TEST_P(Activation, GradientsMatchCentralDifferences) {
  // A small step keeps the error of the difference formula low, but divides rounding errors by
  // 2e-6. Double precision leaves about 1e-10 of them, below the CPU's bound of 1e-8; single
  // precision would not.
  constexpr double kStep = 1e-6;
  constexpr float kSlope = 0.2f;
  Values x = random_values(64, -4, 4);
  // Moves each input at least 0.01 from zero, far more than the step, so that x - h and x + h lie
  // on the same side of the kink. An input of exactly 0 moves to 0.01.
  for (double& value : x) value += value < 0 ? -0.01 : 0.01;
  const Values g = random_values(64, -2, 2);
  Values above, below;
  for (double value : x) {
    above.push_back(value + kStep);
    below.push_back(value - kStep);
  }
  for (const Act act : {Act::Relu, Act::LeakyRelu, Act::Atan}) {
    SCOPED_TRACE(name_of(act));
    // The GPU's Float64 arctangent has single precision, too coarse for a step this small; its gradient's
    // values are checked above.
    if (on_gpu() && act == Act::Atan) continue;
    const Values up = values_of(forward(act, tensor({64}, above, F64), kSlope));
    const Values down = values_of(forward(act, tensor({64}, below, F64), kSlope));
    Values expected;
    for (long i = 0; i < 64; ++i) expected.push_back((up[i] - down[i]) / (2 * kStep) * g[i]);
    EXPECT_TRUE(has_values(backward(act, tensor({64}, x, F64), tensor({64}, g, F64), kSlope), expected,
                           on_gpu() ? kGpuTolerance : 1e-8));
  }
}

// Strided inputs have to give what dense copies of them give, and the result has to be dense
// whatever the layout of the input.
TEST_P(Activation, ViewsGiveTheValuesOfTheirCopies) {
  const Tensor x = random({3, 4}, F32, -3, 3);
  const Tensor g = random({3, 4}, F32, -3, 3);
  for (const Layout layout : kAllLayouts) {
    SCOPED_TRACE(testing::Message() << layout);
    const Tensor xv = with_layout(x, layout);
    const Tensor gv = with_layout(g, layout);
    // Takes the view's shape, not that of x, since a layout may change it.
    const Tensor xc = tensor(xv.shape(), values_of(xv));
    const Tensor gc = tensor(gv.shape(), values_of(gv));
    for (const Act act : {Act::Relu, Act::LeakyRelu, Act::Sigmoid, Act::Silu, Act::Atan}) {
      SCOPED_TRACE(name_of(act));
      const Tensor fwd = forward(act, xv, 0.3f);
      EXPECT_TRUE(fwd.is_contiguous());
      EXPECT_TRUE(matches(fwd, forward(act, xc, 0.3f)));
      EXPECT_TRUE(matches(backward(act, xv, gv, 0.3f), backward(act, xc, gc, 0.3f)));
      // A dense input with a strided gradient: the two operands must be walked with their own
      // strides.
      EXPECT_TRUE(matches(backward(act, xc, gv, 0.3f), backward(act, xc, gc, 0.3f)));
    }
    // The operations must leave the viewed input as it was.
    EXPECT_TRUE(has_values(xv, values_of(xc)));
  }
}

TEST_P(Activation, RefusesBadOperands) {
  const Tensor flags = tensor({3}, {1, 0, 1}, dtype_t::Bool);
  const Tensor x = tensor({4}, {1, 2, 3, 4});
  for (const Act act : {Act::Relu, Act::LeakyRelu, Act::Sigmoid, Act::Silu, Act::Atan}) {
    SCOPED_TRACE(name_of(act));
    // The GPU's arctangent leaves every element type to its shader.
    EXPECT_ERROR(forward(act, flags), on_gpu() && act == Act::Atan
                                          ? "ATAN shader called with unsupported type Bool"
                                          : "input.dtype() is not supported in currect context");
    if (act != Act::Atan) {
      // The sigmoid gradient reports the dtype of its result where the others report that of the
      // input, and the name in the message differs between GPU and CPU. The strings follow the
      // library's wording, spelling included.
      EXPECT_ERROR(backward(act, flags, flags),
                   act != Act::Sigmoid ? "input.dtype() is not supported in currect context"
                   : on_gpu()          ? "result.dtype() is not supported in currect context"
                                       : "op_result.dtype() is not supported in currect context");
    }
    EXPECT_ERROR(backward(act, x, tensor({4}, {1, 2, 3, 4}, F64)),
                 "const_data_ptr failed: invalid dtype Float32 ~ Float64");
    // A short gradient would be read past its end, a long one only in part.
    const std::string name = std::string(name_of(act)) + "_bwd failed: grad holds ";
    // The gradient is checked by element count, not by shape, which is why the [1, 1] seed below
    // is accepted for an input of shape [1].
    EXPECT_ERROR(backward(act, x, tensor({3}, {1, 2, 3})), name + "3 elements, expected 4");
    EXPECT_ERROR(backward(act, x, tensor({5}, {1, 2, 3, 4, 5})), name + "5 elements, expected 4");
    // The seed of a root of shape [1] has shape [1, 1].
    EXPECT_EQ(backward(act, tensor({1}, {2}), tensor({1, 1}, {1})).shape(), Shape({1}));
  }
  EXPECT_ERROR(atan_fwd(tensor({2}, {1, 2}, I32)), on_gpu()
                                                       ? "ATAN shader called with unsupported type Int32"
                                                       : "input.dtype() is not supported in currect context");
  EXPECT_ERROR(atan_bwd(tensor({2}, {1, 2}, U8), tensor({2}, {1, 2}, U8)),
               on_gpu() ? "ATANBWD shader called with unsupported type UInt8"
                        : "input.dtype() is not supported in currect context");
}

TEST_P(Activation, ArctangentInPlaceChangesExactlyTheView) {
  const Values base = random_values(24, -5, 5);
  const Tensor whole = tensor({4, 6}, base);
  // Selects a 2 by 2 block with gaps between its columns and swaps its axes, so a loop that walked
  // the storage densely would change the wrong elements.
  Tensor view = whole.index({Slice{1, 3}, Slice{1, 5, 2}}).transpose2d();
  // Copied before the call, because atan_ overwrites the values that the expectation is computed
  // from.
  const Values before = values_of(view);
  const Tensor expected = atan_fwd(tensor(view.shape(), before));
  const Tensor returned = view.atan_();
  // The in-place call returns the same tensor object, not a new one over the same storage.
  EXPECT_EQ(returned.impl(), view.impl());
  EXPECT_TRUE(matches(view, expected));
  // Rows 1 and 2, columns 1 and 3 are viewed; the rest of the storage keeps its values.
  const Values after = values_of(whole);
  for (long i = 0; i < 24; ++i) {
    // With six columns, i / 6 is the row and i % 6 the column. The viewed elements are 7, 9, 13
    // and 15.
    const bool viewed = (i / 6 == 1 || i / 6 == 2) && (i % 6 == 1 || i % 6 == 3);
    if (!viewed) {
      EXPECT_EQ(after[i], stored_as(base[i], F32)) << "element " << i;
    }
  }

  Tensor integers = tensor({3}, {1, 2, 3}, I32);
  EXPECT_ERROR(integers.atan_(), on_gpu() ? "ATAN shader called with unsupported type Int32"
                                          : "input.dtype() is not supported in currect context");
  // A refused call must not have changed any element.
  EXPECT_TRUE(has_values(integers, {1, 2, 3}));
}

struct RangeCase {
  // The bounds and the step are Scalars, so one table can mix integers, floats, a bool and
  // characters.
  Scalar start;
  Scalar end;
  Scalar step;
  dtype_t dtype;
  Values expected;
};

// The length is (end - start) / step rounded up, taken before conversion to the dtype; start and
// step are converted afterwards. From 0 to 5 by 0.5 in Int32 gives ten elements, all 0 because the
// step becomes 0. From 2.7 to 5 by 1 gives three, starting at 2. Integer elements wrap: in Int8,
// 120 + 2 * 5 = 130 is stored as -126.
const RangeCase kRanges[] = {
    {0, 5, 1, F32, {0, 1, 2, 3, 4}},
    {0, 0.3, 0.1, F64, {0, 0.1, 0.2}},
    {10, 0, -3, I32, {10, 7, 4, 1}},
    {5, 0, -1, U8, {5, 4, 3, 2, 1}},
    {120, 140, 5, I8, {120, 125, -126, -121}},
    {2.7, 5, 1, I32, {2, 3, 4}},
    {0, 5, 0.5, I32, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {true, 3.5f, static_cast<unsigned char>(1), F64, {1, 2, 3}},
    {-1, 2, 1, U32, {4294967295.0, 0, 1}},
    {static_cast<signed char>(-1), 2, 1, U8, {255, 0, 1}},
    // Starts beyond the integers convert as x86-64 truncates.
    {3e9, 3e9 + 2, 1, I32, {kInt32Min, kInt32Min + 1}},
    {1e10, 1e10 + 2, 1, U8, {0, 1}},
    {1e10, 1e10 + 2, 1, U32, {1410065408.0, 1410065409.0}},
};

TEST_P(Activation, RangesHoldTheirValues) {
  for (const RangeCase& c : kRanges) {
    SCOPED_TRACE(testing::Message() << c.dtype << " from " << scalar_cast<double>(c.start));
    // The shape in the props has no influence on the result; the dtype does.
    const Tensor range = Tensor::arange(c.start, c.end, c.step, props({2, 3}, c.dtype));
    EXPECT_EQ(range.dtype(), c.dtype);
    EXPECT_TRUE(has_values(range, Shape({static_cast<long>(c.expected.size())}), c.expected));
  }
  const Values tenths = values_of(Tensor::arange(0, 1, 0.1, props({1}, F64)));
  // Adding 0.1 ten times gives a little less than 1 in double, so counting by repeated addition
  // would produce an eleventh element. The assertion also guards the index below.
  ASSERT_EQ(tenths.size(), 10u);
  // An element is the index times the step: 3 * 0.1 is 0.30000000000000004, not the double nearest
  // to 0.3.
  EXPECT_EQ(tenths[3], 3 * 0.1);
  EXPECT_TRUE(has_values(Tensor::arange(4, props({7}, I8)), Shape({4}), {0, 1, 2, 3}));

  // The props of a view: the range is still dense.
  const Tensor view = tensor({2, 3}, iota(6)).index({Slice{1, 2}});
  const Tensor from_view = Tensor::arange(3, view.properties());
  EXPECT_TRUE(from_view.is_contiguous());
  EXPECT_TRUE(has_values(from_view, Shape({3}), {0, 1, 2}));
}

// Float32 has 24 significant bits, so 2^24 + 1 = 16777217 lies halfway between two floats and
// rounds to the even one, 16777216. The last two elements are therefore equal.
TEST_P(CpuActivation, LongFloatRangesRoundTheIndex) {
  constexpr long kTwoTo24 = 1L << 24;
  const Tensor range = Tensor::arange(0, static_cast<double>(kTwoTo24 + 2), 1, props({1}, F32));
  const Tensor last = range.index({Slice{kTwoTo24, std::nullopt}});
  EXPECT_TRUE(has_values(last, {kTwoTo24, kTwoTo24}));
}

TEST_P(Activation, RefusesBadRanges) {
  const TensorProperties floats = props({1}, F32);
  EXPECT_ERROR(Tensor::arange(0, 5, 0, floats), "arange failed: step must be non-zero");
  // Negative zero counts as zero, and the step is checked before the dtype, since Bool would be
  // refused as well.
  EXPECT_ERROR(Tensor::arange(0, 5, -0.0, props({1}, dtype_t::Bool)), "arange failed: step must be non-zero");
  struct Range {
    double start;
    double end;
    double step;
  };
  // None of these has a positive, finite length: the quotients are 0, -5, NaN three times and
  // infinity twice. The last overflows, since 1e300 / 1e-300 exceeds the largest double.
  for (const Range& r : {Range{1, 1, 1}, Range{0, 5, -1}, Range{kNaN, 5, 1}, Range{0, kNaN, 1},
                         Range{0, 5, kNaN}, Range{0, kInf, 1}, Range{0, 1e300, 1e-300}}) {
    EXPECT_ERROR(Tensor::arange(r.start, r.end, r.step, floats), "arange failed: number of elements is zero");
  }
  EXPECT_ERROR(Tensor::arange(0, 3, 1, props({1}, dtype_t::Bool)),
               "props.dtype() is not supported in currect context");
}

}  // namespace
}  // namespace quorl::test
