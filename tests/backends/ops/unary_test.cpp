/*
 * Checks elementwise negation, exponential, square root, inverse square root and power against the
 * C library, first on raw arrays and then on tensors. For the kernels, check_kernel fills a
 * guarded buffer, runs one kernel in place and hands each result with its reference value to
 * acceptable. For tensors, expected_of computes the wanted values in the element type, while
 * apply_in_place and out_of_place route an Op to the matching tensor call. Expected values have to
 * be taken from the operand before an in-place call, because that call overwrites them.
 */
#include <hwy/aligned_allocator.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <type_traits>
#include <vector>

#include "backends/cpu/access.h"
#include "backends/cpu/simd/unary.h"
#include "quorl/index_utils.h"
#include "support/backend_test.h"
#include "support/bits.h"

namespace quorl::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Failure messages print these as int(op), so the order gives the numbers seen there: Neg is 0 and
// Pow is 4.
enum class Op { Neg, Exp, Sqrt, InvSqrt, Pow };

// The C library's value, computed in T.
template <class T>
T reference(Op op, T x, T p = T(0)) {
  if constexpr (std::is_integral_v<T>) {
    // Integers ignore op and are negated in unsigned arithmetic, where the lowest value wraps
    // instead of overflowing. For a signed char of -128 the subtraction gives 128, and the cast
    // back gives -128 again.
    return static_cast<T>(0u - static_cast<unsigned>(x));
  } else {
    switch (op) {
      case Op::Neg: return -x;
      case Op::Exp: return std::exp(x);
      case Op::Sqrt: return std::sqrt(x);
      case Op::InvSqrt: return T(1) / std::sqrt(x);
      case Op::Pow: return std::pow(x, p);
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return x;
  }
}

// Whether the approximations of exp and pow may give `actual`: exact where the result is special or the
// operation is exact, otherwise within a few units in the last place.
template <class T>
bool acceptable(Op op, T actual, T expected) {
  // Negation and both roots get no tolerance. Integer types leave here too, because they are
  // tested with Neg alone.
  if (op != Op::Exp && op != Op::Pow) return same_bits(actual, expected);
  if (std::isnan(expected)) return std::isnan(actual);
  // Infinities and zeros must match in sign as well, so a power that should give -0.0 fails if it
  // gives 0.0.
  if (std::isinf(expected) || expected == 0) return same_bits(actual, expected);
  // The bound is relative to the expected value: a float result near 1000 may be off by 0.002.
  const T tolerance = sizeof(T) == 4 ? T(2e-6) : T(1e-13);
  // The second test accepts an absolute error up to the smallest normal number, for results so
  // small that the relative bound shrinks to almost nothing. With T = float, 0 is accepted where
  // 1e-40 is expected, as min() is about 1.18e-38. The reverse fails, since an expected 0 was
  // compared exactly above.
  return std::abs(actual - expected) <= tolerance * std::abs(expected) ||
         std::abs(actual - expected) <= std::numeric_limits<T>::min();
}

// Inputs that the kernel tests cycle through. OutOfPlaceKernelsLeaveTheirInputAlone looks up the
// NaN by its index, 10, so new floating-point entries belong after it or that index has to change.
template <class T>
std::vector<T> special_values() {
  using L = std::numeric_limits<T>;
  if constexpr (std::is_integral_v<T>) {
    // Both ends of the range matter: L::min() negates to itself, and L::min() + 1 to L::max().
    return {0, 1, T(-1), 5, T(-7), L::max(), L::min(), T(L::min() + 1), 42, T(-100)};
  } else {
    // The values 88.5 and 89.5 lie on either side of the point, about 88.72, where a float
    // exponential overflows; -105 and -200 underflow to zero. In double these four stay finite and
    // nonzero.
    return {T(0),
            T(-0.0),
            T(1),
            T(-1),
            T(2),
            T(-2),
            T(0.5),
            T(4),
            L::infinity(),
            -L::infinity(),
            L::quiet_NaN(),
            -L::quiet_NaN(),
            L::denorm_min(),
            T(1e-3),
            T(7.5),
            T(-3.25),
            T(88.5),
            T(89.5),
            T(200),
            T(-105),
            T(-200),
            T(1e30),
            T(-1e30),
            T(0.999),
            T(1.001),
            T(3),
            T(-3)};
  }
}

// Runs `kernel` over every length up to a few vectors at a shifted and at an aligned start, with guard
// elements around, and compares each element with its own reference value.
template <class T, class Kernel>
void check_kernel(Op op, T p, const Kernel& kernel) {
  constexpr long kGuard = 4;
  constexpr long kLongest = 200;
  const std::vector<T> specials = special_values<T>();
  const T guard = T(77);
  for (const bool aligned : {false, true}) {
    // The spare 64 elements make room for the aligned start. The tightest case is signed char,
    // where first is 64 elements in and the last guard ends at 64 + 200 + 4 = 268 of the 272
    // allocated.
    auto buffer = hwy::AllocateAligned<T>(kLongest + 2 * kGuard + 64);
    // The aligned start is 64 bytes into the allocation whatever the size of T. The other is 5
    // elements in, which is 20 bytes for float, and still leaves room for the 4 guards in front.
    T* first = aligned ? buffer.get() + 64 / sizeof(T) : buffer.get() + kGuard + 1;
    for (long n = 0; n <= kLongest; ++n) {
      std::vector<T> input(n);
      // The step of 7 shares no factor with the list sizes, 10 and 27, so a long enough run visits
      // the whole list. Adding n shifts the values, so that a given position sees different inputs
      // at different lengths.
      for (long i = 0; i < n; ++i) input[i] = specials[(i * 7 + n) % specials.size()];
      // The guards are written again for each length, because the end of the array moves with n
      // and the previous pass left results there.
      for (long i = -kGuard; i < n + kGuard; ++i) first[i] = i < 0 || i >= n ? guard : input[i];
      kernel(first, n, aligned);
      for (long i = -kGuard; i < 0; ++i) ASSERT_EQ(first[i], guard) << "before " << n;
      for (long i = n; i < n + kGuard; ++i) ASSERT_EQ(first[i], guard) << "after " << n;
      for (long i = 0; i < n; ++i) {
        const T expected = reference(op, input[i], p);
        // ASSERT_TRUE returns from check_kernel alone, so the calling test goes on with its next
        // kernel or type. The unary plus prints a signed char as a number rather than a character.
        ASSERT_TRUE(acceptable(op, first[i], expected))
            << dtype_of<T> << " op " << int(op) << " x=" << +input[i] << " p=" << p << " gives " << +first[i]
            << ", not " << +expected << " (n=" << n << ", aligned " << aligned << ")";
      }
    }
  }
}

QUORL_BACKEND_SUITE(UnaryKernels, cpu_levels());

TEST_P(UnaryKernels, EachElementEqualsItsReferenceAtEveryLengthAndTouchesNothingElse) {
  // T appears in no parameter and can't be deduced, which is why the calls below spell out
  // operator() with the type.
  const auto types = []<class T>(Op op) {
    check_kernel<T>(op, T(0), [](T* a, long n, bool aligned) { cpu::detail::neg::apply(a, n, aligned); });
  };
  types.operator()<float>(Op::Neg);
  types.operator()<double>(Op::Neg);
  types.operator()<int>(Op::Neg);
  types.operator()<signed char>(Op::Neg);
  const auto floats = []<class T>() {
    check_kernel<T>(Op::Exp, T(0),
                    [](T* a, long n, bool aligned) { cpu::detail::exp::apply(a, n, aligned); });
    check_kernel<T>(Op::Sqrt, T(0),
                    [](T* a, long n, bool aligned) { cpu::detail::sqrt::apply(a, n, aligned); });
    check_kernel<T>(Op::InvSqrt, T(0),
                    [](T* a, long n, bool aligned) { cpu::detail::invsqrt::apply(a, n, aligned); });
  };
  floats.operator()<float>();
  floats.operator()<double>();
}

TEST_P(UnaryKernels, PowMatchesTheCLibraryOnSpecialBasesAndExponents) {
  const auto check = []<class T>() {
    using L = std::numeric_limits<T>;
    // The exponents select the special rules of std::pow. Zero of either sign gives 1 even for a
    // NaN base, odd integers keep the sign of a negative base, and 0.5 or 2.5 turn a negative
    // finite base into NaN. With 1e10, 0.999 vanishes and 1.001 overflows.
    for (const T p : {T(0), T(-0.0), T(1), T(2), T(3), T(-3), T(0.5), T(-0.5), T(2.5), T(-2), T(7), T(1e10),
                      L::infinity(), -L::infinity(), L::quiet_NaN(), T(-1e-3), T(1.0 / 3)}) {
      check_kernel<T>(Op::Pow, p,
                      [p](T* a, long n, bool aligned) { cpu::detail::pow::apply(a, p, n, aligned); });
    }
  };
  check.operator()<float>();
  check.operator()<double>();
}

TEST_P(UnaryKernels, OutOfPlaceKernelsLeaveTheirInputAlone) {
  const std::vector<float> in = special_values<float>();
  std::vector<float> out(in.size());
  // A std::vector promises no vector alignment, so the aligned flag has to be false.
  cpu::detail::exp::apply(in.data(), out.data(), std::ssize(in), false);
  // NaN compares unequal to itself, so this entry is checked by its bits.
  EXPECT_TRUE(same_bits(in[10], std::numeric_limits<float>::quiet_NaN()));
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_TRUE(acceptable(Op::Exp, out[i], std::exp(in[i])));
}

// The same table runs on every device: each operation on every layout, compared with the C library.
QUORL_BACKEND_SUITE(Unary, levels_and_gpu());

// The whole buffer under a CPU view, as a flat tensor.
Tensor storage_of(const Tensor& view) {
  // The result shares the view's storage and copies nothing, so it shows later in-place writes,
  // including those outside the view. It needs a CPU tensor; callers check on_gpu() first.
  const cpu::TensorImpl& impl = cpu::impl_of(view);
  const long count = static_cast<long>(impl.storage()->buffer()->size() / element_size(view.dtype()));
  return Tensor(std::make_shared<cpu::TensorImpl>(TensorProperties({count}, device_t::CPU, view.dtype()),
                                                  impl.storage()));
}

// Both x and the exponent are converted to the element type before the computation, and the result
// is then widened to double. A Float32 case is thus compared with the float result of the C
// library, not with a rounded double one.
double expected_of(Op op, dtype_t dtype, double x, const Scalar& p) {
  return DTYPE_SWITCH(dtype, SignedTypes, [&]<class T>() -> double {
    return reference(op, convert_number<T>(x), scalar_cast<T>(p));
  });
}

void apply_in_place(Tensor& t, Op op, const Scalar& p) {
  switch (op) {
    case Op::Neg: t.neg_(); break;
    case Op::Exp: t.exp_(); break;
    case Op::Sqrt: t.sqrt_(); break;
    case Op::InvSqrt: t.invsqrt_(); break;
    case Op::Pow: t.pow_(p); break;
  }
}

// Each branch must leave t unchanged. Negation goes through the unary operator, and p matters to
// Pow alone.
Tensor out_of_place(const Tensor& t, Op op, const Scalar& p) {
  switch (op) {
    case Op::Neg: return -t;
    case Op::Exp: return t.exp();
    case Op::Sqrt: return t.sqrt();
    case Op::InvSqrt: return t.invsqrt();
    case Op::Pow: return t.pow(p);
  }
  return {};
}

// One operation with its exponent and the element types it is run on. Operations other than Pow
// carry 0 for p, since expected_of converts it in any case.
struct OpCase {
  Op op;
  Scalar p;
  std::vector<dtype_t> dtypes;
};

// The exponent -1.5 covers three outcomes on the test values: NaN for -3, infinity for 0 and 8 for
// 0.25.
const OpCase kOpCases[] = {
    {Op::Neg, 0, {dtype_t::Float32, dtype_t::Float64, dtype_t::Int32, dtype_t::Int8}},
    {Op::Exp, 0, {dtype_t::Float32, dtype_t::Float64}},
    {Op::Sqrt, 0, {dtype_t::Float32, dtype_t::Float64}},
    {Op::InvSqrt, 0, {dtype_t::Float32, dtype_t::Float64}},
    {Op::Pow, 2, {dtype_t::Float32, dtype_t::Float64}},
    {Op::Pow, -1.5, {dtype_t::Float32, dtype_t::Float64}},
    {Op::Pow, 3, {dtype_t::Float32, dtype_t::Float64}},
    {Op::Pow, 1, {dtype_t::Float32}},
};

TEST_P(Unary, EveryLayoutTransformsEachViewedElementOnceAndNothingElse) {
  const double tolerance = on_gpu() ? 1e-5 : 2e-6;
  const Values values = {-3, -0.5, 0, 0.25, 1, 2.5, 4, 7, -2, 3, 9, 0.75};
  for (const OpCase& c : kOpCases) {
    for (const dtype_t dtype : c.dtypes) {
      // Two rows, so that an expanded view applying the operation once per index would show it.
      const Tensor source = tensor({2, 6}, values, dtype);
      for (const Layout layout : kAllLayouts) {
        SCOPED_TRACE(testing::Message() << dtype << " op " << int(c.op) << " " << layout);
        Tensor t = with_layout(source, layout);
        // Read back from the view rather than taken from values: an integer tensor can't hold
        // 0.25, and a layout may show other elements than the source.
        const Values before = values_of(t);
        Values expected(before.size());
        for (std::size_t i = 0; i < before.size(); ++i)
          expected[i] = expected_of(c.op, dtype, before[i], c.p);

        const Tensor fresh = out_of_place(t, c.op, c.p);
        EXPECT_TRUE(has_values(fresh, {2, 6}, expected, tolerance)) << "out of place";
        EXPECT_TRUE(has_values(t, before)) << "the operand of a copying operation";

        Values storage;
        // Taken before the in-place call, so that elements outside the view keep their old values
        // in the expectation.
        if (!on_gpu()) storage = values_of(storage_of(t));
        apply_in_place(t, c.op, c.p);
        EXPECT_TRUE(has_values(t, expected, tolerance)) << "in place";
        if (on_gpu()) continue;
        const std::vector<long> positions = positions_of(t.properties());
        // Only the viewed positions get new values. Where an expanded view maps two indices to one
        // position, both write the same expected value, so a kernel that negated that element
        // twice would differ here.
        for (std::size_t i = 0; i < positions.size(); ++i) storage[positions[i]] = expected[i];
        EXPECT_TRUE(has_values(storage_of(t), storage, tolerance)) << "the buffer around the view";
      }
    }
  }
}

TEST_P(Unary, ManyChunksGiveEachElementItsOwnValue) {
  // 100000 elements, about half of them negative, for which the square root is NaN.
  const Tensor x = random({400, 250}, dtype_t::Float32, -20, 20);
  const Values before = values_of(x);
  for (const Op op : {Op::Exp, Op::Neg, Op::Sqrt}) {
    Values expected(before.size());
    for (std::size_t i = 0; i < before.size(); ++i)
      expected[i] = expected_of(op, dtype_t::Float32, before[i], 0);
    // The clone keeps x intact for the next operation and for the transposed comparison below.
    Tensor t = x.clone();
    apply_in_place(t, op, 0);
    EXPECT_TRUE(has_values(t, expected, 2e-6));
    EXPECT_TRUE(has_values(out_of_place(with_layout(x, Layout::Transposed), op, 0), expected, 2e-6));
  }
}

// The exponent is converted to the element type by the library's number conversion, never through float.
TEST_P(Unary, TheExponentIsConvertedToTheElementType) {
  // Each row gives the exponent in a different C++ type. True acts as 1 and false as 0, so a NaN
  // base gives 1; 2u squares -3 to 9; 1e300 is beyond the range of Float32, and 2 raised to it
  // must be infinite.
  const struct {
    dtype_t dtype;
    Scalar p;
    double x;
    double expected;
  } cases[] = {
      {dtype_t::Float64, 0.1, 2, std::pow(2.0, 0.1)},
      {dtype_t::Float32, 0.1, 2, std::pow(2.0f, 0.1f)},
      {dtype_t::Float32, true, 3.5, 3.5},
      {dtype_t::Float32, false, 3.5, 1},
      {dtype_t::Float64, false, kNaN, 1},
      {dtype_t::Float64, static_cast<signed char>(-2), 4, 0.0625},
      {dtype_t::Float32, 2u, -3, 9},
      {dtype_t::Float32, 1e300, 2, kInf},
      {dtype_t::Float64, -1, -0.0, -kInf},
  };
  for (const auto& c : cases) {
    Tensor t = tensor({1}, {c.x}, c.dtype);
    t.pow_(c.p);
    EXPECT_TRUE(has_values(t, {c.expected}, 1e-6)) << c.dtype << " " << c.x;
  }
}

// The GPU names the shader that has no variant for the type, and negates unsigned integers modulo 2^n.
// Float64 exponentials and powers keep the range and precision of a double, down to its subnormals.
TEST_P(Unary, Float64ExpAndPowKeepTheirRangeAndPrecision) {
  // Several results lie outside the range of float, such as 10 to the 300th. The exponential of
  // -720 and 2 to the -1070th are subnormal even in double, the latter being 16 times
  // denorm_min().
  const struct {
    Op op;
    double x;
    double p;
  } cases[] = {
      {Op::Exp, 100, 0},      {Op::Exp, -200, 0},   {Op::Exp, 709.7, 0}, {Op::Exp, -720, 0},
      {Op::Exp, 1e-10, 0},    {Op::Exp, -0.3, 0},   {Op::Pow, 10, 300},  {Op::Pow, 2, -1070},
      {Op::Pow, 1e-300, 0.5}, {Op::Pow, 7.5, 0.1},  {Op::Pow, -2, 101},  {Op::Pow, 0.5, -1000.5},
      {Op::Pow, 3, 7},        {Op::Pow, 1.1, -127}, {Op::Pow, -0.0, 3},  {Op::Pow, -1e-5, -3},
  };
  for (const auto& c : cases) {
    Tensor t = tensor({1}, {c.x}, dtype_t::Float64);
    apply_in_place(t, c.op, c.p);
    const double actual = values_of(t)[0];
    const double expected = reference(c.op, c.x, c.p);
    // For subnormal results the relative part rounds to zero, so the bound never falls below two
    // of the smallest steps.
    const double tolerance =
        std::max(1e-13 * std::abs(expected), 2 * std::numeric_limits<double>::denorm_min());
    EXPECT_NEAR(actual, expected, tolerance) << "op " << int(c.op) << " x=" << c.x << " p=" << c.p;
    // EXPECT_NEAR treats 0.0 and -0.0 as equal, so the sign is compared separately, as for -0.0
    // cubed.
    EXPECT_EQ(std::signbit(actual), std::signbit(expected)) << "op " << int(c.op) << " x=" << c.x;
  }
}

TEST_P(Unary, UnsupportedElementTypesAreRefusedAndLeftAlone) {
  // Both devices name the operand, not a kernel of their own.
  constexpr const char* kMessage = "props_.dtype() is not supported in currect context";
  for (const dtype_t dtype : {dtype_t::UInt32, dtype_t::UInt8, dtype_t::Bool}) {
    Tensor t = tensor({3}, {0, 1, 1}, dtype);
    // The GPU negates the two unsigned types, so for them the results are checked instead of an
    // error. Bool is refused on both devices.
    if (on_gpu() && dtype != dtype_t::Bool) {
      const double minus_one = dtype == dtype_t::UInt8 ? 255 : 4294967295.0;
      EXPECT_TRUE(has_values(-t, {0, minus_one, minus_one}));
      EXPECT_TRUE(has_values(with_layout(t, Layout::Reversed).neg_(), {0, minus_one, minus_one}));
      continue;
    }
    EXPECT_ERROR(t.neg_(), kMessage);
    EXPECT_ERROR(-t, kMessage);
    EXPECT_TRUE(has_values(t, {0, 1, 1}));
  }
  for (const dtype_t dtype : kIntegerTypes) {
    // The values are perfect squares, so their roots would fit an integer type, yet the operations
    // must still refuse.
    Tensor t = tensor({3}, {4, 1, 9}, dtype);
    EXPECT_ERROR(t.exp_(), kMessage);
    EXPECT_ERROR(t.pow_(2), kMessage);
    EXPECT_ERROR(t.sqrt_(), kMessage);
    EXPECT_ERROR(t.invsqrt_(), kMessage);
    EXPECT_ERROR(t.exp(), kMessage);
    EXPECT_ERROR(t.pow(2), kMessage);
    EXPECT_ERROR(t.invsqrt(), kMessage);
    EXPECT_ERROR(with_layout(t, Layout::Stepped).sqrt_(), kMessage);
    EXPECT_TRUE(has_values(t, {4, 1, 9}));
  }
  Tensor flags = tensor({2}, {1, 0}, dtype_t::Bool);
  EXPECT_ERROR(flags.sqrt_(), kMessage);
}

TEST_P(Unary, NegationIsACopyWhileNegUnderscoreWorksInPlace) {
  Tensor t = tensor({2, 2}, {1, -2, 0, 3});
  // Copying a Tensor shares its elements, so the later neg_() must show through this handle too,
  // whereas the unary minus must not.
  const Tensor shared = t;
  const Tensor negated = -t;
  EXPECT_TRUE(has_values(negated, {-1, 2, -0.0, -3}));
  EXPECT_TRUE(has_values(t, {1, -2, 0, 3}));
  EXPECT_TRUE(std::signbit(values_of(negated)[2]));

  const Tensor same = t.neg_();
  EXPECT_TRUE(has_values(shared, {-1, 2, 0, -3}));
  EXPECT_TRUE(has_values(same, {-1, 2, 0, -3}));
  // has_values accepted 0 for this element just above, so the negative zero needs its own check.
  EXPECT_TRUE(std::signbit(values_of(t)[2]));

  Tensor lowest = tensor({2}, {-128, 127}, dtype_t::Int8);
  lowest.neg_();
  // In Int8 -128 has no positive counterpart and wraps to itself.
  EXPECT_TRUE(has_values(lowest, {-128, -127}));
  Tensor undefined;
  EXPECT_ERROR(undefined.neg_(), "Tensor is not defined!");
}

}  // namespace
}  // namespace quorl::test
