/*
 * Runs the CPU vector kernels at each instruction-set level the machine supports and compares
 * their results with plain scalar oracles. The fixture forces one Highway target per case, and the
 * level and lane count of that case then decide what the oracles expect and which lengths are
 * tried. Random inputs are copied into arrays fenced by protected pages and guard bytes, a kernel
 * runs on them, and results, inputs and guards are checked afterwards. Float results are compared
 * bit for bit apart from NaN payloads, so the oracles have to repeat the order of the kernels'
 * roundings. Later tests pin single cases by hand: wrapping, division by zero, ties, empty rows,
 * transposes and streamed copies.
 */
#include <gtest/gtest.h>
#include <hwy/targets.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "backends/cpu/simd/arithmetic.h"
#include "backends/cpu/simd/blocks.h"
#include "backends/cpu/simd/level.h"
#include "backends/cpu/simd/optimizer.h"
#include "support/bits.h"

namespace quorl::cpu {
namespace {

using detail::add;
using detail::div;
using detail::elementwise_max;
using detail::elementwise_min;
using detail::mul;
using detail::sub;

// Ties Highway's target bit to the library's own Level. vector_bytes is the register width from
// which the tests derive lane counts, so it must agree with the level.
struct LevelCase {
  const char* name;
  std::int64_t target;
  Level level;
  std::size_t vector_bytes;
};

// Evaluated when the parameterized tests are registered, before any SetUp has narrowed Highway's
// target set, so it sees what the CPU really offers.
std::vector<LevelCase> supported_levels() {
  std::vector<LevelCase> levels = {{"SSSE3", HWY_SSSE3, Level::SSSE3, 16},
                                   {"SSE4", HWY_SSE4, Level::SSE4, 16},
                                   {"AVX2", HWY_AVX2, Level::AVX2, 32},
                                   {"AVX3", HWY_AVX3, Level::AVX3, 64}};
  // A level the CPU lacks has to go, since running its kernels would stop the process on an
  // illegal instruction.
  std::erase_if(levels, [](const LevelCase& level) { return (hwy::SupportedTargets() & level.target) == 0; });
  return levels;
}

/// Runs each case at one instruction-set level.
class SimdKernels : public testing::TestWithParam<LevelCase> {
 protected:
  // Narrows Highway to a single target, so that code which dispatches through it takes this level
  // even where the CPU offers a better one.
  void SetUp() override { hwy::SetSupportedTargetsForTest(GetParam().target); }
  // Zero lifts the restriction again. Without this the forced target would outlive the test,
  // because it is state of the whole process.
  void TearDown() override { hwy::SetSupportedTargetsForTest(0); }

  static Level level() { return GetParam().level; }
  // Elements of T in one vector, for example 32 / 4 = 8 floats at AVX2 and 64 / 1 = 64 bytes at
  // AVX3.
  template <class T>
  static std::size_t lanes() {
    return GetParam().vector_bytes / sizeof(T);
  }
};

// The level's name becomes the suffix of each test name, as in FoldCases/AVX2, so a failure tells
// at once which level it belongs to.
INSTANTIATE_TEST_SUITE_P(, SimdKernels, testing::ValuesIn(supported_levels()),
                         [](const testing::TestParamInfo<LevelCase>& info) { return info.param.name; });

// Takes a lambda with an explicit template parameter and no arguments. The type cannot be deduced,
// hence the spelled-out call of operator().
template <class F>
void for_each_type(const F& f) {
  f.template operator()<float>();
  f.template operator()<double>();
  f.template operator()<int>();
  f.template operator()<unsigned>();
  f.template operator()<signed char>();
  f.template operator()<unsigned char>();
}

// ---------------------------------------------------------------------------------------------------------
// Arrays whose one end touches an unmapped page and whose other end is followed by guard bytes, so that a
// kernel that reads or writes one element too many faults or leaves a trace.

enum class Edge { kPageAfter, kPageBefore };

// Lays out one protected page, the data pages and a second protected page. The elements sit flush
// against one of the two fences, and the rest of the data pages holds the guard pattern. Touching
// a fence raises a fault at the very access that went astray.
template <class T>
class GuardedArray {
 public:
  // The elements hold guard bytes until fill() is called, because the whole data area is painted
  // here.
  GuardedArray(std::size_t n, Edge edge) : n_(n) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t bytes = n * sizeof(T);
    // Rounds up to whole pages after adding the guard bytes, so at least 64 of them always remain.
    // With 4096-byte pages, 36 bytes of data need one page, while 4040 bytes need two, since 4040
    // + 64 exceeds one page.
    data_pages_ = (bytes + kGuardBytes + page - 1) / page * page;
    mapped_ = data_pages_ + 2 * page;
    void* base = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The destructor does not run for an object whose constructor throws, so nothing may be left
    // to release at this point.
    if (base == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<unsigned char*>(base);
    mprotect(base_, page, PROT_NONE);
    mprotect(base_ + page + data_pages_, page, PROT_NONE);
    begin_ = base_ + page;
    end_ = begin_ + data_pages_;
    // At the far edge the address is a multiple of sizeof(T) but of the vector size only when the
    // byte count is one too. At the near edge the array starts on a page boundary and is aligned
    // for every level.
    elements_ = edge == Edge::kPageAfter ? end_ - bytes : begin_;
    std::memset(begin_, kGuard, data_pages_);
  }
  // The destructor unmaps the pages, so a copy would unmap them a second time.
  GuardedArray(const GuardedArray&) = delete;
  GuardedArray& operator=(const GuardedArray&) = delete;
  ~GuardedArray() { munmap(base_, mapped_); }

  T* data() { return reinterpret_cast<T*>(elements_); }
  // Expects at least n_ values. The test for zero keeps a possibly null data() of an empty vector
  // away from memcpy.
  void fill(const std::vector<T>& values) {
    if (n_ > 0) std::memcpy(elements_, values.data(), n_ * sizeof(T));
  }
  /// Whether the array holds `values`, bit for bit.
  bool holds(const std::vector<T>& values) const {
    // Comparing bytes tells -0 from +0 and lets a NaN equal itself, neither of which operator==
    // would do.
    return n_ == 0 || std::memcmp(elements_, values.data(), n_ * sizeof(T)) == 0;
  }
  std::vector<T> values() const {
    std::vector<T> out(n_);
    if (n_ > 0) std::memcpy(out.data(), elements_, n_ * sizeof(T));
    return out;
  }
  /// Whether every byte outside the array is as it was.
  bool guards_intact() const {
    // Walks only the readable pages between the fences. Stray writes show up here, while a stray
    // read shows only as a fault on the fenced side, which is why many tests try both edges.
    for (const unsigned char* p = begin_; p < end_; ++p) {
      if ((p < elements_ || p >= elements_ + n_ * sizeof(T)) && *p != kGuard) return false;
    }
    return true;
  }

 private:
  // As wide as the largest vector in the level table, so one whole vector stored just past the
  // array still lands on guard bytes.
  static constexpr std::size_t kGuardBytes = 64;
  static constexpr unsigned char kGuard = 0xA5;

  std::size_t n_;
  std::size_t data_pages_ = 0;
  std::size_t mapped_ = 0;
  unsigned char* base_ = nullptr;
  unsigned char* begin_ = nullptr;
  unsigned char* end_ = nullptr;
  unsigned char* elements_ = nullptr;
};

// ---------------------------------------------------------------------------------------------------------
// Values, with the limits, zeros and NaNs mixed in.

template <class T>
std::vector<T> random_values(std::size_t n, std::mt19937& random, bool many_zeros = false,
                             bool specials_too = true) {
  // Boundary values meet each other often enough this way to produce infinity minus infinity,
  // division by zero and, for signed integers, the minimum divided by -1.
  std::vector<T> specials;
  if constexpr (std::is_floating_point_v<T>) {
    using L = std::numeric_limits<T>;
    specials = {T(0),     -T(0),           T(1), T(-1), L::infinity(), -L::infinity(), L::quiet_NaN(),
                L::max(), L::denorm_min(), T(3), T(0.1)};
  } else {
    using L = std::numeric_limits<T>;
    // T(-1) is the maximum for unsigned types. The last entry is half the range, such as 64 for
    // signed char, whose double already wraps.
    specials = {T(0), T(1), T(-1), L::min(), L::max(), T(2), T(L::max() / 2 + 1)};
  }
  std::vector<T> values(n);
  std::uniform_int_distribution<int> pick(0, 9);
  for (T& value : values) {
    // One draw from 0 to 9 picks the kind of value. Specials take 0 to 2, or 1 and 2 when
    // many_zeros claims 0. For floats, what remains below 6 is uniform and 6 to 9 cancel.
    const int choice = pick(random);
    if (many_zeros && choice == 0) {
      value = T(0);
    } else if (specials_too && choice < 3) {
      value = specials[random() % specials.size()];
    } else if constexpr (std::is_floating_point_v<T>) {
      // Large values that cancel, so that a sum depends on the order of its steps.
      constexpr T kCancelling[] = {T(0x1p60), T(-0x1p60), T(1), T(-1), T(3), T(0.25)};
      // 2^60 + 1 rounds back to 2^60 in double as well as in float, so (2^60 + 1) - 2^60 is 0
      // while (2^60 - 2^60) + 1 is 1. A kernel that adds in another order is therefore found out.
      value = choice < 6 ? static_cast<T>(std::uniform_real_distribution<double>(-1000, 1000)(random))
                         : kCancelling[random() % std::size(kCancelling)];
    } else {
      value = static_cast<T>(random());
    }
  }
  return values;
}

// ---------------------------------------------------------------------------------------------------------
// Oracles: plain element loops in wide integer arithmetic, written apart from the library's own rules.

template <class T>
T wrap(std::uint64_t bits) {
  return static_cast<T>(bits);  // modular since C++20
}

// Widens with sign extension, so that unsigned 64-bit arithmetic has the right low bits and cannot
// overflow in the undefined way. For signed char, -128 times -1 gives 128, which wrap() turns back
// into -128.
template <class T>
std::uint64_t bits_of(T value) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

// The quotient expected for any dividend over zero, including 0 / 0. It depends on the type, and
// for unsigned on the level as well.
template <class T>
T zero_division(Level level) {
  if constexpr (std::is_same_v<T, int>) return std::numeric_limits<int>::min();
  if constexpr (std::is_same_v<T, signed char>) return -128;
  if constexpr (std::is_same_v<T, unsigned char>) return 0;
  return level == Level::AVX3 ? 4294967295u : 2147483648u;
}

// The four arithmetic operations must stay ahead of the minimum and maximum: the elementwise test
// writes op <= Op::kDiv to ask whether a NaN payload may differ.
enum class Op { kAdd, kSub, kMul, kDiv, kMin, kMax };

template <class T>
T oracle(Op op, T a, T b, Level level) {
  if constexpr (std::is_floating_point_v<T>) {
    switch (op) {
      case Op::kAdd: return a + b;
      case Op::kSub: return a - b;
      case Op::kMul: return a * b;
      case Op::kDiv: return a / b;
      // A comparison with a NaN is false and so is one between equal zeros, so both cases yield b.
      // The maximum below follows the same rule.
      case Op::kMin: return a < b ? a : b;
      case Op::kMax: return a > b ? a : b;
    }
  } else {
    switch (op) {
      case Op::kAdd: return wrap<T>(bits_of(a) + bits_of(b));
      case Op::kSub: return wrap<T>(bits_of(a) - bits_of(b));
      case Op::kMul: return wrap<T>(bits_of(a) * bits_of(b));
      case Op::kMin: return a < b ? a : b;
      case Op::kMax: return a > b ? a : b;
      case Op::kDiv: {
        if (b == 0) return zero_division<T>(level);
        // In 64 bits even -2^31 / -1 is an ordinary 2^31, where a division in int would overflow.
        const std::int64_t quotient = std::int64_t{a} / std::int64_t{b};
        // Only the minimum of a signed type divided by -1 gets here. Signed char saturates, so
        // -128 / -1 gives 127, while int wraps back to its minimum.
        if (quotient > std::numeric_limits<T>::max()) {
          return sizeof(T) == 1 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
        }
        return static_cast<T>(quotient);
      }
    }
  }
  return T{};
}

/// Equal bit for bit, except that an arithmetic NaN may carry either operand's payload.
template <class T>
bool same(T expected, T actual, bool any_nan) {
  if constexpr (std::is_floating_point_v<T>) {
    // With any_nan false the payload must match too. That suits the minimum and maximum, which
    // hand on one operand unchanged.
    if (any_nan && std::isnan(expected)) return std::isnan(actual);
  }
  return test::same_bits(expected, actual);
}

template <class T>
std::string show(T value) {
  if constexpr (sizeof(T) == 1) {
    return std::to_string(int{value});
  } else {
    return std::to_string(value);
  }
}

// The operations tested in place and as folds. The minimum and maximum are tested through apply_to
// and of alone.
constexpr Op kArithmetic[] = {Op::kAdd, Op::kSub, Op::kMul, Op::kDiv};

// Works in place, a[i] = a[i] op b[i]. FAIL() returns from the enclosing function, so this helper
// and the two below have to return void.
template <class T>
void apply_vectors(Op op, T* a, const T* b, long n, bool aligned) {
  switch (op) {
    case Op::kAdd: return add::apply(a, b, n, aligned);
    case Op::kSub: return sub::apply(a, b, n, aligned);
    case Op::kMul: return mul::apply(a, b, n, aligned);
    case Op::kDiv: return div::apply(a, b, n, aligned);
    default: FAIL();
  }
}

// T is deduced from both the pointer and the scalar, so a scalar of another type does not compile
// instead of being converted on the way.
template <class T>
void apply_scalar(Op op, T* a, T s, long n, bool aligned) {
  switch (op) {
    case Op::kAdd: return add::apply(a, s, n, aligned);
    case Op::kSub: return sub::apply(a, s, n, aligned);
    case Op::kMul: return mul::apply(a, s, n, aligned);
    case Op::kDiv: return div::apply(a, s, n, aligned);
    default: FAIL();
  }
}

// Folds the whole row into s. Subtraction takes the sum of the row from s, and division divides s
// by the product of the row, as expected_fold() spells out.
template <class T>
void fold(Op op, T& s, const T* v, long n, bool aligned) {
  switch (op) {
    case Op::kAdd: return add::apply(s, v, n, aligned);
    case Op::kSub: return sub::apply(s, v, n, aligned);
    case Op::kMul: return mul::apply(s, v, n, aligned);
    case Op::kDiv: return div::apply(s, v, n, aligned);
    default: FAIL();
  }
}

/// Runs `f.operator()<Tag>()` with the op tag of `op`.
template <class F>
void with_tag(Op op, const F& f) {
  switch (op) {
    case Op::kAdd: return f.template operator()<add>();
    case Op::kSub: return f.template operator()<sub>();
    case Op::kMul: return f.template operator()<mul>();
    case Op::kDiv: return f.template operator()<div>();
    case Op::kMin: return f.template operator()<elementwise_min>();
    case Op::kMax: return f.template operator()<elementwise_max>();
  }
}

// The form for a single pair. It takes no level, yet its result is held to the same oracle as the
// vectors, including the unsigned division by zero that differs between levels.
template <class T>
T one_element(Op op, T a, T b) {
  switch (op) {
    case Op::kAdd: return add::of(a, b);
    case Op::kSub: return sub::of(a, b);
    case Op::kMul: return mul::of(a, b);
    case Op::kDiv: return div::of(a, b);
    case Op::kMin: return elementwise_min::of(a, b);
    case Op::kMax: return elementwise_max::of(a, b);
  }
  return T{};
}

/// The counts that reach every path: nothing, tails alone, whole vectors with and without a tail.
std::vector<std::size_t> counts(std::size_t lanes) {
  // For 4 lanes this gives 0 to 9 and then 15, which is three whole vectors and a tail of three.
  std::vector<std::size_t> out;
  for (std::size_t n = 0; n <= 2 * lanes + 1; ++n) out.push_back(n);
  out.push_back(3 * lanes + lanes / 2 + 1);
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// Elementwise forms.

TEST_P(SimdKernels, ElementwiseFormsEqualAScalarLoopAndStayInTheirArrays) {
  // The seed is fixed, so a failing case comes back on the next run with the same build.
  std::mt19937 random(7);
  for_each_type([&]<class T>() {
    for (const std::size_t n : counts(lanes<T>())) {
      for (const Edge edge : {Edge::kPageAfter, Edge::kPageBefore}) {
        const std::vector<T> x = random_values<T>(n, random);
        // These values serve as divisors, and so does the scalar below, hence the extra zeros.
        const std::vector<T> y = random_values<T>(n, random, /*many_zeros=*/true);
        const T s = random_values<T>(1, random, true)[0];
        GuardedArray<T> a(n, edge), b(n, edge), out(n, edge);
        // Compares one result with the oracle and checks guards and inputs along the way. A failed
        // assertion leaves only this lambda, so the loops around it go on to the next form.
        const auto check = [&](const std::vector<T>& actual, Op op, const std::vector<T>& lhs,
                               const std::vector<T>& rhs, const char* form) {
          ASSERT_TRUE(a.guards_intact() && b.guards_intact() && out.guards_intact()) << form << " n=" << n;
          ASSERT_TRUE(b.holds(y)) << "an input changed";
          for (std::size_t i = 0; i < n; ++i) {
            const T expected = oracle(op, lhs[i], rhs[i], level());
            ASSERT_TRUE(same(expected, actual[i], op <= Op::kDiv))
                << form << " op " << int(op) << " n=" << n << " i=" << i << ": " << show(lhs[i]) << ", "
                << show(rhs[i]) << " gives " << show(actual[i]) << ", not " << show(expected);
            ASSERT_TRUE(same(expected, one_element(op, lhs[i], rhs[i]), op <= Op::kDiv))
                << "of, op " << int(op);
          }
        };
        const std::vector<T> repeated(n, s);
        b.fill(y);
        // The flag is a promise about the pointers, so true is passed only if all three really are
        // aligned. Otherwise the second pass repeats the first with false.
        for (const bool aligned : {false, vector_aligned(a.data(), b.data(), out.data())}) {
          for (const Op op : kArithmetic) {
            a.fill(x);
            apply_vectors(op, a.data(), static_cast<const T*>(b.data()), static_cast<long>(n), aligned);
            check(a.values(), op, x, y, "vectors");
            // The vector form has just overwritten a, so the input must be restored before the
            // next form runs.
            a.fill(x);
            apply_scalar(op, a.data(), s, static_cast<long>(n), aligned);
            check(a.values(), op, x, repeated, "vector-scalar");
          }
          // One fill is enough for the loop below, because apply_to writes to out. The check at
          // the end of each round confirms that a still holds x.
          a.fill(x);
          for (const Op op : {Op::kAdd, Op::kSub, Op::kMul, Op::kDiv, Op::kMin, Op::kMax}) {
            with_tag(op, [&]<class Tag>() {
              const long count = static_cast<long>(n);
              Tag::apply_to(out.data(), a.data(), b.data(), count, aligned);
              check(out.values(), op, x, y, "vectors into out");
              Tag::apply_to(out.data(), a.data(), s, count, aligned);
              check(out.values(), op, x, repeated, "vector-scalar into out");
              Tag::apply_to(out.data(), s, b.data(), count, aligned);
              check(out.values(), op, repeated, y, "scalar-vector into out");
              ASSERT_TRUE(a.holds(x)) << "an input changed";
            });
          }
        }
      }
    }
  });
}

TEST_P(SimdKernels, AnOutputMayBeAnInput) {
  // Nine elements make whole vectors plus a tail of one at 4 and 8 lanes, and a tail alone at 16.
  const std::vector<int> x = {3, -4, 7, 0, 2147483647, -2147483647 - 1, 5, 9, 11};
  const long n = static_cast<long>(x.size());
  std::vector<int> a = x;
  mul::apply(a.data(), static_cast<const int*>(a.data()), n, false);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(a[i], oracle(Op::kMul, x[i], x[i], level()));
  a = x;
  div::apply(a.data(), static_cast<const int*>(a.data()), n, false);
  // Everything divided by itself is 1, even the minimum, except 0 / 0, which gives the minimum of
  // int.
  EXPECT_EQ(a, (std::vector<int>{1, 1, 1, -2147483647 - 1, 1, 1, 1, 1, 1}));
  const std::vector<int> y = {4, -5, 7, 1, 0, 0, 5, 10, 10};
  std::vector<int> b = y;
  a = x;
  // Here the output is the second operand and in the next call the first. That call reads y rather
  // than b, because b already holds the minima.
  elementwise_min::apply_to(b.data(), a.data(), b.data(), n, false);
  elementwise_max::apply_to(a.data(), a.data(), y.data(), n, false);
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(b[i], std::min(x[i], y[i]));
    EXPECT_EQ(a[i], std::max(x[i], y[i]));
  }
}

// The optimizer updates against the same steps element by element, at every length around the lane count.
TEST_P(SimdKernels, OptimizerUpdatesEqualTheScalarStepsAndStayInTheirArrays) {
  std::mt19937 random(11);
  const auto run = [&]<class T>() {
    // The constants are rounded to T once and shared by the kernel and the scalar loop, so no
    // difference can come from their conversion.
    const detail::AdamConstants<T> adam{T(0.9), T(0.1), T(0.999), T(0.001), T(1e-8), T(0.3), T(0.01)};
    const detail::SgdConstants<T> sgd{true, true, T(0.01), T(0.9), T(0.05)};
    for (const std::size_t n : counts(lanes<T>())) {
      const std::vector<T> x = random_values<T>(n, random);
      const std::vector<T> g = random_values<T>(n, random, /*many_zeros=*/true);
      std::vector<T> m = random_values<T>(n, random);
      // The second moment goes under a square root. A negative or NaN start would turn results
      // into NaN, and since one NaN passes for another, the comparison would say little.
      std::vector<T> v = random_values<T>(n, random, false, /*specials_too=*/false);
      for (T& value : v) value = std::abs(value);
      // The edges alternate so that overruns are caught on both sides. It also mixes alignments
      // within one call: grad and second start on a page boundary, data and first often do not.
      GuardedArray<T> data(n, Edge::kPageAfter), grad(n, Edge::kPageBefore), first(n, Edge::kPageAfter),
          second(n, Edge::kPageBefore);
      data.fill(x);
      grad.fill(g);
      first.fill(m);
      second.fill(v);
      detail::adam_elements(data.data(), grad.data(), first.data(), second.data(), adam,
                            static_cast<long>(n));
      std::vector<T> expected = x;
      for (std::size_t i = 0; i < n; ++i) {
        // The results are compared bit for bit, so grouping counts: (g * g) * rest2 can round
        // differently from g * (g * rest2). Both moments are updated before the parameter step
        // uses them.
        m[i] = m[i] * adam.beta1 + g[i] * adam.rest1;
        v[i] = v[i] * adam.beta2 + (g[i] * g[i]) * adam.rest2;
        expected[i] = expected[i] - (m[i] / (std::sqrt(v[i]) / adam.root2 + adam.eps)) * adam.step;
      }
      const std::vector<T> updated = data.values(), moment = first.values(), squares = second.values();
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(same(m[i], moment[i], true) && same(v[i], squares[i], true))
            << "adam n=" << n << " i=" << i;
        ASSERT_TRUE(same(expected[i], updated[i], true)) << "adam n=" << n << " i=" << i;
      }
      ASSERT_TRUE(grad.holds(g) && data.guards_intact() && first.guards_intact() && second.guards_intact());

      data.fill(x);
      // m now holds the moments expected after the Adam step. They serve as the starting velocity
      // here, and kernel and loop begin from the same bits.
      first.fill(m);
      detail::sgd_elements(data.data(), grad.data(), first.data(), sgd, static_cast<long>(n));
      for (std::size_t i = 0; i < n; ++i) {
        // The decay term uses the old parameter x, and the step on the next line uses the velocity
        // just computed.
        m[i] = m[i] * sgd.mu + (g[i] + x[i] * sgd.weight_decay);
        expected[i] = x[i] - m[i] * sgd.lr;
      }
      const std::vector<T> stepped = data.values(), velocity = first.values();
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(same(m[i], velocity[i], true) && same(expected[i], stepped[i], true))
            << "sgd n=" << n << " i=" << i;
      }
      ASSERT_TRUE(data.guards_intact() && first.guards_intact());
    }
  };
  run.template operator()<float>();
  run.template operator()<double>();
}

TEST_P(SimdKernels, EightBitDivisionOfEveryPair) {
  const auto every_pair = [&]<class T>() {
    std::vector<T> a, b;
    // The counters are int because a counter of type T could never exceed its own maximum, and the
    // loop would not end.
    for (int x = std::numeric_limits<T>::min(); x <= std::numeric_limits<T>::max(); ++x) {
      for (int y = std::numeric_limits<T>::min(); y <= std::numeric_limits<T>::max(); ++y) {
        a.push_back(static_cast<T>(x));
        b.push_back(static_cast<T>(y));
      }
    }
    // The division overwrites a, so the dividends are kept for the comparison.
    const std::vector<T> dividends = a;
    div::apply(a.data(), static_cast<const T*>(b.data()), static_cast<long>(a.size()), false);
    for (std::size_t i = 0; i < a.size(); ++i) {
      const int x = dividends[i], y = b[i];
      // The minimum is -128 for signed char and 0 for unsigned char, which are the quotients by
      // zero. The cap works out to 127 or 255 and matters only for -128 / -1, where 128 becomes
      // 127.
      const int expected =
          y == 0 ? std::numeric_limits<T>::min() : std::min(x / y, 127 + 128 * !std::is_signed_v<T>);
      ASSERT_EQ(int{a[i]}, expected) << x << " / " << y;
    }
  };
  every_pair.template operator()<signed char>();
  every_pair.template operator()<unsigned char>();
}

TEST_P(SimdKernels, IntegerQuotients) {
  std::vector<int> a = {-7, 7, 5, -2147483647 - 1, 2147483647, 0};
  // The temporary vector lives until the end of the full expression, so its pointer stays valid
  // throughout the call. Quotients round toward zero: -7 / 2 is -3, not -4.
  div::apply(a.data(), static_cast<const int*>(std::vector<int>{2, -2, 0, -1, 1, 0}.data()), 6, false);
  EXPECT_EQ(a, (std::vector<int>{-3, -3, -2147483647 - 1, -2147483647 - 1, 2147483647, -2147483647 - 1}));

  const unsigned by_zero = level() == Level::AVX3 ? 4294967295u : 2147483648u;
  // Several values lie above 2^31 and would come out wrong if divided as signed. 4294967295 / 2
  // must also truncate to 2147483647 rather than round up.
  std::vector<unsigned> u = {4294967295u, 3000000000u, 4294967295u, 1, 7, 0, 2147483648u};
  div::apply(u.data(),
             static_cast<const unsigned*>(std::vector<unsigned>{1, 3, 2, 4294967295u, 0, 0, 1}.data()), 7,
             false);
  EXPECT_EQ(u,
            (std::vector<unsigned>{4294967295u, 1000000000u, 2147483647u, 0, by_zero, by_zero, 2147483648u}));
}

// ---------------------------------------------------------------------------------------------------------
// A scalar reaches the kernel as an element, without a detour through float.

TEST_P(SimdKernels, ScalarsKeepEveryBit) {
  // Had 0.1 passed through float, it would arrive as roughly 0.1000000015 and fail the exact
  // comparison.
  std::vector<double> d = {0, 1};
  add::apply(d.data(), 0.1, 2, false);
  EXPECT_EQ(d, (std::vector<double>{0.1, 1.1}));

  std::vector<int> i = {0};
  // 16777217 is 2^24 + 1, the smallest positive integer that float cannot hold. It would arrive as
  // 16777216.
  add::apply(i.data(), 16777217, 1, false);
  EXPECT_EQ(i[0], 16777217);
  i = {1, 2, 3};
  // The products wrap modulo 2^32: 3 * 2147483647 is 6442450941, and taking away 4294967296 leaves
  // 2147483645.
  mul::apply(i.data(), 2147483647, 3, false);
  EXPECT_EQ(i, (std::vector<int>{2147483647, -2, 2147483645}));
  i = {7, -7, 5};
  div::apply(i.data(), 2, 3, false);
  EXPECT_EQ(i, (std::vector<int>{3, -3, 2}));

  std::vector<unsigned> u = {5, 4000000000u};
  // Adding the largest unsigned value is the same as subtracting 1 modulo 2^32, so 5 becomes 4.
  add::apply(u.data(), static_cast<unsigned>(-1), 2, false);
  EXPECT_EQ(u, (std::vector<unsigned>{4, 3999999999u}));
  div::apply(u.data(), 4294967295u, 2, false);
  EXPECT_EQ(u, (std::vector<unsigned>{0, 0}));

  std::vector<unsigned char> b = {10, 200};
  add::apply(b.data(), static_cast<unsigned char>(44), 2, false);
  EXPECT_EQ(b, (std::vector<unsigned char>{54, 244}));
  std::vector<signed char> c = {-128, 100};
  mul::apply(c.data(), static_cast<signed char>(-1), 2, false);
  EXPECT_EQ(c, (std::vector<signed char>{-128, -100}));
}

TEST_P(SimdKernels, MinimumAndMaximumGiveTheSecondOperandOnTiesAndNaNs) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> a = {nan, 1, 0.0, -0.0, -INFINITY};
  const std::vector<double> b = {1, nan, -0.0, 0.0, 3};
  std::vector<double> lo(5), hi(5);
  elementwise_min::apply_to(lo.data(), a.data(), b.data(), 5, false);
  elementwise_max::apply_to(hi.data(), a.data(), b.data(), 5, false);
  // The first two entries pair a NaN with a number in either order, the next two pair zeros of
  // opposite sign. Minimum and maximum agree on all four since both return b. The sign bit is
  // tested because -0 == +0.
  for (const auto& result : {lo, hi}) {
    EXPECT_EQ(result[0], 1);
    EXPECT_TRUE(std::isnan(result[1]));
    EXPECT_TRUE(std::signbit(result[2]));
    EXPECT_FALSE(std::signbit(result[3]));
  }
  EXPECT_EQ(lo[4], -INFINITY);
  EXPECT_EQ(hi[4], 3);

  // Read as signed numbers, 2147483648 would be negative and fall below 2147483647, which would
  // swap minimum and maximum.
  const std::vector<unsigned> big = {4000000000u, 2147483648u};
  const std::vector<unsigned> small = {1, 2147483647u};
  std::vector<unsigned> out(2);
  elementwise_min::apply_to(out.data(), big.data(), small.data(), 2, false);
  EXPECT_EQ(out, small);
  elementwise_max::apply_to(out.data(), small.data(), big.data(), 2, false);
  EXPECT_EQ(out, big);
}

// ---------------------------------------------------------------------------------------------------------
// Folds of a row into one element.

/// The fold in the fixed order: a row shorter than one vector element by element in T, a longer one in lanes
/// of double (float, double) or exactly (integers, whose order cannot matter).
template <class T>
T expected_fold(Op op, T s, const std::vector<T>& v, std::size_t lanes, Level level) {
  // Subtraction shares the sum with addition and division shares the product with multiplication.
  // Only the final step with s differs.
  const bool product = op == Op::kMul || op == Op::kDiv;
  if (product && v.empty()) return s;
  T row{};
  if constexpr (std::is_floating_point_v<T>) {
    const auto combine = [&](auto x, auto y) { return product ? x * y : x + y; };
    if (v.size() < lanes) {
      row = v.empty() ? T(0) : v[0];
      for (std::size_t i = 1; i < v.size(); ++i) row = combine(row, v[i]);
    } else {
      // A vector holds half as many doubles as floats, so a float row runs in lanes / 2
      // accumulators, each of which takes two elements per block.
      const std::size_t width = std::is_same_v<T, float> ? lanes / 2 : lanes;
      std::vector<double> acc(width);
      for (std::size_t start = 0; start < v.size(); start += lanes) {
        // The last block is padded with the neutral element, 1 for products and 0 for sums, so a
        // tail goes through the same steps as a full vector.
        std::vector<double> x(lanes, product ? 1.0 : 0.0);
        for (std::size_t j = 0; j < lanes && start + j < v.size(); ++j) x[j] = v[start + j];
        for (std::size_t j = 0; j < width; ++j) {
          if (width == lanes) {
            acc[j] = start == 0 ? x[j] : combine(acc[j], x[j]);
          } else {
            // The upper half of a block goes in before the lower. For eight floats in 4 lanes,
            // acc[0] is ((v[2] + v[0]) + v[6]) + v[4], and acc[1] takes the odd indices likewise.
            acc[j] = start == 0 ? combine(x[width + j], x[j]) : combine(combine(acc[j], x[width + j]), x[j]);
          }
        }
      }
      // The accumulators are joined from left to right while still in double, and the result is
      // rounded to T only once, at the end.
      double total = acc[0];
      for (std::size_t j = 1; j < width; ++j) total = combine(total, acc[j]);
      row = static_cast<T>(total);
    }
  } else {
    // Reducing modulo 2^64 and then to T gives the same bits as wrapping in T after every step.
    std::uint64_t total = product ? 1 : 0;
    for (const T x : v) total = product ? total * bits_of(x) : total + bits_of(x);
    row = wrap<T>(total);
  }
  switch (op) {
    case Op::kAdd: return oracle(Op::kAdd, s, row, level);
    case Op::kSub: return oracle(Op::kSub, s, row, level);
    case Op::kMul: return oracle(Op::kMul, s, row, level);
    default:
      // 8-bit quotients keep their low bits here, and a division that would trap gives what the elementwise
      // kernel gives for the same operands.
      if constexpr (sizeof(T) == 1) {
        // For -128 / -1 the quotient 128 keeps its low eight bits and becomes -128, whereas the
        // elementwise oracle saturates to 127.
        return row == 0 ? zero_division<T>(level) : static_cast<T>(int{s} / int{row});
      } else {
        return oracle(Op::kDiv, s, row, level);
      }
  }
}

TEST_P(SimdKernels, FoldsEqualTheFixedOrderAndReadOnlyTheirRow) {
  constexpr int kRowsPerCount = 8;
  std::mt19937 random(11);
  for_each_type([&]<class T>() {
    for (const std::size_t n : counts(lanes<T>())) {
      for (int trial = 0; trial < kRowsPerCount; ++trial) {
        // Half the rows hold finite values alone, whose float sums depend on the order of every step.
        std::vector<T> row = random_values<T>(n, random, false, trial % 2 == 0);
        if constexpr (std::is_integral_v<T>) {
          // Keep some products away from zero so that the quotients say something.
          if (trial % 2 == 1) {
            for (T& x : row) x = x == 0 ? T(1) : x;
          }
        }
        // The edge changes every two trials and the kind of row every trial, so each edge meets
        // rows with and without special values.
        GuardedArray<T> v(n, trial % 4 < 2 ? Edge::kPageAfter : Edge::kPageBefore);
        v.fill(row);
        for (const bool aligned : {false, vector_aligned(v.data())}) {
          for (const Op op : kArithmetic) {
            const T start = random_values<T>(1, random)[0];
            T s = start;
            // The fold updates s in place, so start keeps the value that the oracle needs.
            fold(op, s, static_cast<const T*>(v.data()), static_cast<long>(n), aligned);
            const T expected = expected_fold(op, start, row, lanes<T>(), level());
            ASSERT_TRUE(same(expected, s, true))
                << "op " << int(op) << " n=" << n << ": " << show(s) << ", not " << show(expected);
            ASSERT_TRUE(v.guards_intact());
            ASSERT_TRUE(v.holds(row)) << "the row changed";
          }
        }
      }
    }
  });
}

TEST_P(SimdKernels, FoldCases) {
  float f = 1;
  // Seventeen elements leave a tail of one at 4, 8 and 16 lanes. The product is 2^17 = 131072, and
  // dividing by the same row leads back to 1.
  const std::vector<float> twos(17, 2.0f);
  mul::apply(f, twos.data(), 17, false);
  EXPECT_EQ(f, 131072.0f);
  div::apply(f, twos.data(), 17, false);
  EXPECT_EQ(f, 1.0f);

  // Four floats are one vector at SSSE3 and SSE4 and so summed in double there.
  f = 0;
  const std::vector<float> wide = {16777216.0f, 1, 1, 1};
  add::apply(f, wide.data(), 4, false);
  // In double the sum is 16777219, halfway between two floats, and rounds to the even one,
  // 16777220. Element by element in float, each added 1 is a tie that rounds back to 16777216.
  EXPECT_EQ(f, lanes<float>() == 4 ? 16777220.0f : 16777216.0f);

  // Eight 1e30 and eight 1e-30 do not overflow in double; three floats multiply in float.
  std::vector<float> extremes(16, 1e30f);
  std::fill(extremes.begin() + 8, extremes.end(), 1e-30f);
  f = 1;
  mul::apply(f, extremes.data(), 16, false);
  if (lanes<float>() <= 16) {
    EXPECT_NEAR(f, 1.0f, 1e-6f);
  }
  f = 1;
  // Three elements are fewer than one vector at every level, so the first product already
  // overflows to infinity and the last factor cannot bring it back.
  const std::vector<float> three = {1e30f, 1e30f, 1e-30f};
  mul::apply(f, three.data(), 3, false);
  EXPECT_EQ(f, INFINITY);

  unsigned char u8 = 3;
  // The sum is 70000 * 255 + 3 = 17850003, which is 147 modulo 256. It is also far beyond 16 bits,
  // so partial sums of that width would have to wrap correctly.
  const std::vector<unsigned char> full(70000, 255);
  add::apply(u8, full.data(), 70000, false);
  EXPECT_EQ(u8, 147);
  sub::apply(u8, full.data(), 70000, false);
  EXPECT_EQ(u8, 3);

  // Products that wrap to zero, and -2^31 / -1, give what the elementwise division gives, with no signal.
  int i = 100;
  // 65536 * 65536 is 2^32, which is 0 in int, so the fold ends in a division by zero.
  const std::vector<int> wraps = {65536, 65536};
  div::apply(i, wraps.data(), 2, false);
  EXPECT_EQ(i, -2147483647 - 1);
  i = -2147483647 - 1;
  const int minus_one = -1;
  div::apply(i, &minus_one, 1, false);
  EXPECT_EQ(i, -2147483647 - 1);
  // The fold keeps the low eight bits of 128 and so yields -128, unlike the saturating elementwise
  // division.
  signed char s8 = -128;
  const signed char minus = -1;
  div::apply(s8, &minus, 1, false);
  EXPECT_EQ(s8, -128);
  unsigned u32 = 7;
  const std::vector<unsigned> zero = {0};
  div::apply(u32, zero.data(), 1, false);
  EXPECT_EQ(u32, level() == Level::AVX3 ? 4294967295u : 2147483648u);

  // An empty row adds +0, subtracts +0 and leaves a product alone.
  double d = -0.0;
  // A null row with a count of zero is accepted, so the kernel may not read through the pointer
  // before looking at the count.
  add::apply(d, static_cast<const double*>(nullptr), 0, false);
  EXPECT_FALSE(std::signbit(d));
  d = -0.0;
  sub::apply(d, static_cast<const double*>(nullptr), 0, false);
  EXPECT_TRUE(std::signbit(d));
  d = std::numeric_limits<double>::quiet_NaN();
  div::apply(d, static_cast<const double*>(nullptr), 0, false);
  EXPECT_TRUE(std::isnan(d));
}

// ---------------------------------------------------------------------------------------------------------
// The moves of a tiled walk.

TEST_P(SimdKernels, TransposeMovesEveryElementOnceAndNothingElse) {
  // Around every side of square that a level takes: 2, 4, 8 and 16 elements.
  const long sizes[] = {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 35};
  const auto check = [&]<class T>() {
    for (const long rows : sizes) {
      for (const long columns : sizes) {
        SCOPED_TRACE(testing::Message() << sizeof(T) << "-byte, " << rows << " x " << columns);
        // Steps past the block's width, so that a write beyond a row lands on a guard.
        const long from_step = columns + 3;
        // A row of the destination holds one column of the source, hence rows elements and a gap
        // of two.
        const long to_step = rows + 2;
        std::vector<T> from(static_cast<std::size_t>(rows * from_step));
        // The multiplier is odd, so any 256 neighbouring one-byte elements differ and the wider
        // ones are all distinct. A misplaced element is thus very likely to show.
        for (std::size_t i = 0; i < from.size(); ++i) from[i] = static_cast<T>(i * 2654435761u);
        GuardedArray<T> to(static_cast<std::size_t>(columns * to_step), Edge::kPageAfter);
        // The gaps between destination rows belong to the array itself, where guards_intact() does
        // not look. Filling them with a pattern that expected shares exposes writes into them.
        const std::vector<T> guard(static_cast<std::size_t>(columns * to_step), T(0xA5A5A5A5A5A5A5A5u));
        to.fill(guard);
        detail::transpose<sizeof(T)>(from.data(), from_step, to.data(), to_step, rows, columns);
        std::vector<T> expected = guard;
        for (long i = 0; i < rows; ++i) {
          // With 2 rows and 3 columns the steps are 6 and 4, so the source element in row 1,
          // column 2 moves from index 8 to index 9.
          for (long j = 0; j < columns; ++j) expected[j * to_step + i] = from[i * from_step + j];
        }
        ASSERT_TRUE(to.holds(expected));
        ASSERT_TRUE(to.guards_intact());
      }
    }
  };
  // The kernel is chosen by element size alone, so one unsigned type stands for each size tested:
  // 1, 4 and 8 bytes.
  check.template operator()<std::uint8_t>();
  check.template operator()<std::uint32_t>();
  check.template operator()<std::uint64_t>();
}

TEST_P(SimdKernels, StreamCopyEqualsMemcpyAtEveryOffset) {
  // The elements are bytes here, so this lane count is simply the vector width.
  const std::size_t lanes = GetParam().vector_bytes;
  for (const std::size_t bytes :
       {std::size_t{0}, std::size_t{1}, lanes - 1, lanes, lanes + 1, 5 * lanes + 7}) {
    // Covers each misalignment of the first row and, at offset == lanes, an aligned start that is
    // not the start of the buffer.
    for (std::size_t offset = 0; offset <= lanes; ++offset) {
      for (const Edge edge : {Edge::kPageAfter, Edge::kPageBefore}) {
        // Three rows, a gap after each but the last, and the destination's rows at other offsets.
        constexpr long kRows = 3;
        const long from_step = static_cast<long>(bytes + 5);
        const long to_step = static_cast<long>(bytes + lanes + 1);
        // The array ends with the last byte of the last row, so that row touches the protected
        // page at the far edge. With 16 lanes, 15 bytes and offset 1, to_step is 32 and size is 1
        // + 2 * 32 + 15 = 80.
        const std::size_t size = offset + (kRows - 1) * static_cast<std::size_t>(to_step) + bytes;
        std::vector<unsigned char> from(offset + kRows * static_cast<std::size_t>(from_step));
        for (std::size_t i = 0; i < from.size(); ++i) from[i] = static_cast<unsigned char>(i * 37 + 1);
        GuardedArray<unsigned char> to(size, edge);
        const std::vector<unsigned char> before(size, 0);
        to.fill(before);
        detail::stream_copy(to.data() + offset, to_step, from.data() + offset, from_step, kRows, bytes);
        // Called once after the last copy and before the destination is read back.
        detail::finish_streams();
        // Starts from zeros, so a byte written into the leading offset or into a gap between rows
        // counts as a mismatch.
        std::vector<unsigned char> expected = before;
        for (long r = 0; r < kRows; ++r) {
          const auto row = from.begin() + static_cast<long>(offset) + r * from_step;
          std::copy(row, row + static_cast<long>(bytes),
                    expected.begin() + static_cast<long>(offset) + r * to_step);
        }
        ASSERT_TRUE(to.holds(expected)) << bytes << " bytes at offset " << offset;
        ASSERT_TRUE(to.guards_intact()) << bytes << " bytes at offset " << offset;
      }
    }
  }
}

TEST_P(SimdKernels, TheLevelFollowsHighway) {
  // The expectations in the other tests are built from the parameter, so they hold only if the
  // library reports the level that SetUp forced.
  EXPECT_EQ(current_level(), level());
  EXPECT_EQ(vector_bytes(), GetParam().vector_bytes);
  // An alignment of 64 bytes suits the widest vector. Sixteen floats further on is again a
  // multiple of 64, while one float further on is 4 bytes off and aligned at no level.
  alignas(64) float data[32];
  EXPECT_TRUE(vector_aligned(data, data + 16));
  EXPECT_FALSE(vector_aligned(data, data + 1));
}

}  // namespace
}  // namespace quorl::cpu
