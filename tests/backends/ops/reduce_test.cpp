#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "backends/cpu/simd/reduce.h"
#include "support/backend_test.h"
#include "support/bits.h"

namespace quorl::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------------------------------------
// The folds themselves, at each level, on runs that end where an unreadable page begins.

QUORL_BACKEND_SUITE(ReduceKernels, cpu_levels());

template <class T>
class AtPageEnd {
 public:
  explicit AtPageEnd(std::size_t n) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    mapped_ = (n * sizeof(T) + page - 1) / page * page + page;
    void* base = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<unsigned char*>(base);
    mprotect(base_ + mapped_ - page, page, PROT_NONE);
    data_ = reinterpret_cast<T*>(base_ + mapped_ - page) - n;
  }
  AtPageEnd(const AtPageEnd&) = delete;
  AtPageEnd& operator=(const AtPageEnd&) = delete;
  ~AtPageEnd() { munmap(base_, mapped_); }

  T* data() { return data_; }

 private:
  std::size_t mapped_;
  unsigned char* base_;
  T* data_;
};

template <class F>
void for_each_type(const F& f) {
  f.template operator()<float>();
  f.template operator()<double>();
  f.template operator()<int>();
  f.template operator()<unsigned>();
  f.template operator()<signed char>();
  f.template operator()<unsigned char>();
}

constexpr std::size_t kLongestRun = 200;

// Values whose sum is exact in any order: small integers for floating point, the ends of the range for
// integers, so that a sum formed or widened too narrowly shows.
template <class T>
T summand(std::size_t i) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(static_cast<int>(i * 7 % 23) - 11);
  } else {
    return i % 2 == 0 ? static_cast<T>(std::numeric_limits<T>::max() - static_cast<T>(i % 5))
                      : static_cast<T>(std::numeric_limits<T>::lowest() + static_cast<T>(i % 3));
  }
}

TEST_P(ReduceKernels, SumsAreExactAndWidenedForEveryLength) {
  for_each_type([]<class T>() {
    using Acc = cpu::detail::accumulate_t<T>;
    for (std::size_t n = 0; n <= kLongestRun; ++n) {
      AtPageEnd<T> run(n);
      Acc expected = 3;
      for (std::size_t i = 0; i < n; ++i) {
        run.data()[i] = summand<T>(i);
        expected += static_cast<Acc>(run.data()[i]);
      }
      Acc acc = 3;
      cpu::detail::sum::apply(run.data(), acc, static_cast<long>(n), false);
      EXPECT_EQ(acc, expected) << "n = " << n << " of " << dtype_of<T>;
    }
  });
}

TEST_P(ReduceKernels, SumsKeepTheirRoundingRules) {
  // Shorter than a vector at every level: added in float, where both small terms are lost.
  const float short_run[] = {1.0F, 0x1p-24F, 0x1p-24F};
  double acc = 0;
  cpu::detail::sum::apply(short_run, acc, 3, false);
  EXPECT_EQ(acc, 1.0);

  // Longer ones are widened first.
  std::vector<float> long_run(64, 0x1p-24F);
  long_run[0] = 1.0F;
  acc = 0;
  cpu::detail::sum::apply(long_run.data(), acc, 64, false);
  EXPECT_EQ(acc, 1.0 + 63 * 0x1p-24);

  // -0 + 0.0 is +0.
  acc = -0.0;
  cpu::detail::sum::apply(short_run, acc, 0, false);
  EXPECT_FALSE(std::signbit(acc));

  const std::vector<unsigned char> bytes(4096, 255);
  unsigned long byte_sum = 0;
  cpu::detail::sum::apply(bytes.data(), byte_sum, 4096, false);
  EXPECT_EQ(byte_sum, 1044480U);
  const std::vector<signed char> negative(300, -128);
  long signed_sum = 0;
  cpu::detail::sum::apply(negative.data(), signed_sum, 300, false);
  EXPECT_EQ(signed_sum, -38400);
}

// The run for a maximum holds only negative numbers (for a minimum only positive ones), so that a tail
// filled with zeros would win.
template <class T, bool kMax>
T extremum_sample(std::size_t i) {
  const int step = static_cast<int>(i * 7 % 23) + 1;
  if constexpr (std::is_signed_v<T> && kMax) {
    return static_cast<T>(-step);
  } else if constexpr (kMax) {
    return static_cast<T>(step);
  } else {
    return static_cast<T>(100 + step);
  }
}

template <bool kMax, class T>
void fold(const T* v, T& acc, long n, bool aligned) {
  if constexpr (kMax) {
    cpu::detail::max::apply(v, acc, n, aligned);
  } else {
    cpu::detail::min::apply(v, acc, n, aligned);
  }
}

template <bool kMax>
void check_extremum_every_length() {
  for_each_type([]<class T>() {
    const T far_end = kMax ? std::numeric_limits<T>::lowest() : std::numeric_limits<T>::max();
    // Beyond every sample, and not the start of the fold.
    const T winner = std::is_floating_point_v<T> ? static_cast<T>(kMax ? 1e30 : -1e30)
                     : kMax                      ? std::numeric_limits<T>::max()
                                                 : std::numeric_limits<T>::lowest();
    for (std::size_t n = 1; n <= kLongestRun; ++n) {
      AtPageEnd<T> run(n);
      for (std::size_t i = 0; i < n; ++i) run.data()[i] = extremum_sample<T, kMax>(i);
      T expected = far_end;
      for (std::size_t i = 0; i < n; ++i) {
        expected = kMax ? std::max(expected, run.data()[i]) : std::min(expected, run.data()[i]);
      }
      T acc = far_end;
      fold<kMax>(run.data(), acc, static_cast<long>(n), false);
      EXPECT_EQ(acc, expected) << "n = " << n << " of " << dtype_of<T>;

      for (const std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
        const T kept = run.data()[at];
        run.data()[at] = winner;
        acc = far_end;
        fold<kMax>(run.data(), acc, static_cast<long>(n), false);
        EXPECT_EQ(acc, winner) << "n = " << n << ", at " << at << " of " << dtype_of<T>;
        run.data()[at] = kept;
      }
    }
  });
}

TEST_P(ReduceKernels, MaximaAndMinimaMatchAScalarFoldForEveryLength) {
  check_extremum_every_length<true>();
  check_extremum_every_length<false>();
}

TEST_P(ReduceKernels, NaNElementsArePassedOverWhereverTheyLie) {
  for_each_type([]<class T>() {
    if constexpr (std::is_floating_point_v<T>) {
      const T nan = std::numeric_limits<T>::quiet_NaN();
      for (std::size_t n = 1; n <= 70; ++n) {
        std::vector<T> run(n);
        for (std::size_t i = 0; i < n; ++i) run[i] = static_cast<T>(-1.0 - static_cast<double>(i * 7 % 23));
        for (std::size_t at = 0; at < n; ++at) {
          std::vector<T> with_nan = run;
          with_nan[at] = nan;
          T expected = -std::numeric_limits<T>::infinity();
          for (std::size_t i = 0; i < n; ++i) {
            if (i != at) expected = std::max(expected, run[i]);
          }
          T acc = -std::numeric_limits<T>::infinity();
          cpu::detail::max::apply(with_nan.data(), acc, static_cast<long>(n), false);
          EXPECT_EQ(acc, expected) << "n = " << n << ", NaN at " << at;
        }
      }
      const std::vector<T> all_nan(40, nan);
      T acc = 5;
      cpu::detail::min::apply(all_nan.data(), acc, 40, false);
      EXPECT_EQ(acc, 5);
      const std::vector<T> numbers(40, 1);
      acc = nan;
      cpu::detail::max::apply(numbers.data(), acc, 40, false);
      EXPECT_TRUE(std::isnan(acc));
      // Of equal values acc is kept.
      const T negative_zero[] = {-0.0};
      acc = 0.0;
      cpu::detail::max::apply(negative_zero, acc, 1, false);
      EXPECT_FALSE(std::signbit(acc));
    }
  });
}

// Columns side by side: every count up to a panel's width, the last row ending where an unreadable page
// begins, values with many ties and a running value that some columns never beat.
template <bool kMax>
void check_column_extremum() {
  for_each_type([]<class T>() {
    using Position = cpu::detail::position_t<T>;
    constexpr long kWidth = 64;
    constexpr long kRows = 5;
    constexpr Position kFirst = 20;
    for (long count = 1; count <= kWidth; ++count) {
      const long step = count + 3;
      const long n = (kRows - 1) * step + count;
      AtPageEnd<T> rows(static_cast<std::size_t>(n));
      for (long i = 0; i < n; ++i) rows.data()[i] = static_cast<T>(i * 7 % 5);
      T best[kWidth];
      Position at[kWidth];
      std::fill_n(best, kWidth, T{2});
      std::fill_n(at, kWidth, Position{9});
      T expected_best[kWidth];
      Position expected_at[kWidth];
      std::copy_n(best, kWidth, expected_best);
      std::copy_n(at, kWidth, expected_at);
      for (long k = 0; k < count; ++k) {
        for (long r = 0; r < kRows; ++r) {
          const T v = rows.data()[r * step + k];
          if (kMax ? v > expected_best[k] : v < expected_best[k]) {
            expected_best[k] = v;
            expected_at[k] = static_cast<Position>(kFirst + r);
          }
        }
      }
      // With positions and without.
      T values_only[kWidth];
      std::copy_n(best, kWidth, values_only);
      using Columns = std::conditional_t<kMax, cpu::detail::column_max, cpu::detail::column_min>;
      Columns::apply(rows.data(), step, kRows, count, best, at, kFirst);
      Columns::apply(rows.data(), step, kRows, count, values_only, nullptr, kFirst);
      EXPECT_TRUE(same_bits(best, expected_best, count)) << count << " columns of " << dtype_of<T>;
      EXPECT_TRUE(same_bits(at, expected_at, count)) << count << " columns of " << dtype_of<T>;
      EXPECT_TRUE(same_bits(values_only, expected_best, count)) << count << " columns of " << dtype_of<T>;
    }
  });
}

TEST_P(ReduceKernels, ColumnExtremaKeepTheFirstAndReadOnlyTheirColumns) {
  check_column_extremum<true>();
  check_column_extremum<false>();
}

TEST_P(ReduceKernels, TheAlignedFlagChangesNoResult) {
  for_each_type([]<class T>() {
    alignas(64) T run[kLongestRun];
    for (std::size_t i = 0; i < kLongestRun; ++i) run[i] = summand<T>(i);
    for (const long n : {1L, 63L, 64L, 65L, 199L}) {
      cpu::detail::accumulate_t<T> aligned_sum = 0;
      cpu::detail::accumulate_t<T> unaligned_sum = 0;
      cpu::detail::sum::apply(run, aligned_sum, n, true);
      cpu::detail::sum::apply(run, unaligned_sum, n, false);
      EXPECT_EQ(aligned_sum, unaligned_sum);
      T aligned_max = std::numeric_limits<T>::lowest();
      T unaligned_max = aligned_max;
      cpu::detail::max::apply(run, aligned_max, n, true);
      cpu::detail::max::apply(run, unaligned_max, n, false);
      EXPECT_EQ(aligned_max, unaligned_max);
    }
  });
}

// ---------------------------------------------------------------------------------------------------------
// Reductions of all elements.

QUORL_BACKEND_SUITE(Reduce, levels_and_gpu());

Tensor sum_of(const Tensor& t) { return t.sum(); }
Tensor mean_of(const Tensor& t) { return t.mean(); }
Tensor max_of(const Tensor& t) { return t.max(); }
Tensor min_of(const Tensor& t) { return t.min(); }

TEST_P(Reduce, WholeTensorResultsMatchAPlainLoopOnEveryLayout) {
  // More elements than one piece of the parallel fold, each small enough for exact floating sums.
  const Shape shape{41, 203};
  for (const dtype_t dtype : kNumericTypes) {
    const bool is_unsigned = dtype == dtype_t::UInt32 || dtype == dtype_t::UInt8;
    const Tensor dense = random(shape, dtype, is_unsigned ? 0 : -100, 100);
    for (const Layout layout : kAllLayouts) {
      const Tensor t = with_layout(dense, layout);
      const Values values = values_of(t);
      double total = 0;
      double largest = -kInf;
      double smallest = kInf;
      for (const double v : values) {
        total += v;
        largest = std::max(largest, v);
        smallest = std::min(smallest, v);
      }
      const double count = static_cast<double>(values.size());
      const bool integral = IntegerTypes::contains(dtype);
      const double mean = integral ? std::trunc(total / count) : total / count;
      SCOPED_TRACE(testing::Message() << dtype << " " << layout);
      EXPECT_TRUE(has_values(t.sum(), Shape{1, 1}, {stored_as(total, dtype)}, integral ? 0 : 1e-6));
      EXPECT_TRUE(has_values(t.mean(), Shape{1, 1}, {stored_as(mean, dtype)}, integral ? 0 : 1e-6));
      EXPECT_TRUE(has_values(t.max(), Shape{1, 1}, {largest}));
      EXPECT_TRUE(has_values(t.min(), Shape{1, 1}, {smallest}));
      EXPECT_EQ(t.sum().dtype(), dtype);
      EXPECT_EQ(t.max().properties().device(), device());
    }
  }
}

Values ones_after(double first, long ones) {
  Values values(static_cast<std::size_t>(ones) + 1, 1);
  values[0] = first;
  return values;
}

struct WholeCase {
  const char* what;
  Tensor (*reduce)(const Tensor&);
  dtype_t dtype;
  Values values;
  double expected;
};

TEST_P(Reduce, WholeTensorEdgeCases) {
  const std::vector<WholeCase> cases = {
      {"Int8 sum wraps", sum_of, dtype_t::Int8, {100, 100}, -56},
      {"Int8 mean divides the wide sum", mean_of, dtype_t::Int8, {100, 100}, 100},
      {"UInt8 sum wraps", sum_of, dtype_t::UInt8, {200, 100}, 44},
      {"UInt8 mean divides the wide sum", mean_of, dtype_t::UInt8, {200, 100}, 150},
      {"Int32 mean truncates toward zero", mean_of, dtype_t::Int32, {-7, 2}, -2},
      {"Int32 mean of [7, -2]", mean_of, dtype_t::Int32, {7, -2}, 2},
      {"Int32 sum wraps", sum_of, dtype_t::Int32, {2147483647, 1}, -2147483648.0},
      {"UInt32 mean divides the wide sum", mean_of, dtype_t::UInt32, {4294967295, 1}, 2147483648.0},
      {"Float32 mean of a sum beyond float",
       mean_of,
       dtype_t::Float32,
       {3e38, 3e38},
       static_cast<float>(3e38)},
      {"Float32 mean divides in float", mean_of, dtype_t::Float32, {1, 1, 1}, 1},
      {"max of -inf", max_of, dtype_t::Float32, {-kInf, -kInf, -kInf}, -kInf},
      {"min of +inf", min_of, dtype_t::Float64, {kInf, kInf}, kInf},
      {"max of NaN", max_of, dtype_t::Float32, {kNaN}, kNaN},
      {"min of NaNs", min_of, dtype_t::Float32, Values(5000, kNaN), kNaN},
      {"max passes NaN over", max_of, dtype_t::Float32, {2, kNaN}, 2},
      {"min passes NaN over", min_of, dtype_t::Float64, {kNaN, 3, kNaN, 4}, 3},
      {"Int8 max", max_of, dtype_t::Int8, {-5, -3, -7}, -3},
      {"UInt32 min", min_of, dtype_t::UInt32, {4294967295, 7}, 7},
      {"UInt8 min of 255s", min_of, dtype_t::UInt8, {255, 255, 255}, 255},
      {"UInt32 max of zeros", max_of, dtype_t::UInt32, {0, 0}, 0},
      // In float every 1 would be lost.
      {"Float32 sum is formed in double", sum_of, dtype_t::Float32, ones_after(16777216, 63), 16777280},
      {"UInt8 mean of a count that is 0 in the type", mean_of, dtype_t::UInt8, Values(256, 255), 255},
  };
  for (const WholeCase& c : cases) {
    const Tensor t = tensor({static_cast<long>(c.values.size())}, c.values, c.dtype);
    EXPECT_TRUE(has_values(c.reduce(t), Shape{1, 1}, {c.expected})) << c.what;
  }
}

TEST_P(Reduce, AMaximumHiddenAmongNaNsIsFoundAnywhere) {
  constexpr long kCount = 20000;
  for (const long at : {0L, 4095L, 4096L, 12345L, kCount - 1}) {
    Values values(kCount, kNaN);
    values[at] = -1e30;
    EXPECT_TRUE(has_values(tensor({kCount}, values).max(), {-1e30F})) << at;
    values[at] = 1e30;
    EXPECT_TRUE(has_values(tensor({kCount}, values, dtype_t::Float64).min(), {1e30})) << at;
  }
}

TEST_P(Reduce, BoolIsRefusedByEveryReduction) {
  const Tensor flags = tensor({2, 3}, {1, 0, 1, 1, 1, 0}, dtype_t::Bool);
  // Both devices name the operand, not a kernel of their own.
  const std::string refused = "props_.dtype() is not supported in currect context";
  const std::pair<const char*, std::function<void()>> reductions[] = {
      {"sum", [&] { flags.sum(); }},
      {"mean", [&] { flags.mean(); }},
      {"max", [&] { flags.max(); }},
      {"min of a transposed view", [&] { flags.transpose(0, 1).min(); }},
      {"sum along 0", [&] { flags.sum(0); }},
      {"sum along 1", [&] { flags.sum(1); }},
      {"amax along 1", [&] { flags.amax(1); }},
      {"amin along 0", [&] { flags.amin(0); }},
      {"argmax along 1", [&] { flags.argmax(1); }},
      {"argmin along 0", [&] { flags.argmin(0); }},
      {"max along 0", [&] { flags.max(0); }},
      {"min along 1", [&] { flags.min(1); }},
      {"max of the last dimension", [&] { flags.max_last_dim(); }},
  };
  for (const auto& [name, reduction] : reductions) {
    SCOPED_TRACE(name);
    EXPECT_THAT(reduction, testing::ThrowsMessage<Exception>(testing::HasSubstr(refused)));
  }
}

// ---------------------------------------------------------------------------------------------------------
// Along one dimension, against the plain definition: each line in order, the first strict extremum.

QUORL_BACKEND_SUITE(ReduceDim, levels_and_gpu());

enum class Along { Sum, Amax, Amin, Argmax, Argmin, Max, Min };
constexpr Along kAlong[] = {Along::Sum,    Along::Amax, Along::Amin, Along::Argmax,
                            Along::Argmin, Along::Max,  Along::Min};
const char* name_of(Along op) {
  constexpr const char* kNames[] = {"sum", "amax", "amin", "argmax", "argmin", "max", "min"};
  return kNames[static_cast<int>(op)];
}

// Results are read flat, since a GPU result without dimensions cannot travel to the host.
Tensor flat(const Tensor& t) { return t.reshape(Shape{t.shape().numel()}); }

// The values and then, for `max` and `min`, the positions, in row-major order.
Values reduce_along(const Tensor& t, Along op, long dim) {
  const auto values_of = [](const Tensor& r) { return test::values_of(flat(r)); };
  const auto both = [&](std::tuple<Tensor, Tensor> pair) {
    Values values = values_of(std::get<0>(pair));
    const Values positions = values_of(std::get<1>(pair));
    EXPECT_EQ(std::get<1>(pair).dtype(), dtype_t::Int32);
    EXPECT_EQ(std::get<0>(pair).shape(), std::get<1>(pair).shape());
    values.insert(values.end(), positions.begin(), positions.end());
    return values;
  };
  switch (op) {
    case Along::Sum: return values_of(t.sum(dim));
    case Along::Amax: return values_of(t.amax(dim));
    case Along::Amin: return values_of(t.amin(dim));
    case Along::Argmax: return values_of(t.argmax(dim));
    case Along::Argmin: return values_of(t.argmin(dim));
    case Along::Max: return both(t.max(dim));
    case Along::Min: return both(t.min(dim));
  }
  return {};
}

Values plain_along(const Tensor& t, Along op, long dim) {
  const Values in = values_of(t);
  const std::vector<long>& dims = t.shape().dims();
  long outer = 1;
  long inner = 1;
  for (long d = 0; d < dim; ++d) outer *= dims[d];
  for (long d = dim + 1; d < static_cast<long>(dims.size()); ++d) inner *= dims[d];
  const long size = dims[dim];
  Values values;
  Values positions;
  for (long o = 0; o < outer; ++o) {
    for (long k = 0; k < inner; ++k) {
      const auto at = [&](long i) { return in[(o * size + i) * inner + k]; };
      double total = 0;
      double best = at(0);
      long position = 0;
      for (long i = 0; i < size; ++i) {
        // Floats are added in double and rounded once, as the reduction does.
        total += at(i);
        const bool maximum = op == Along::Amax || op == Along::Argmax || op == Along::Max;
        if (i > 0 && (maximum ? at(i) > best : at(i) < best)) {
          best = at(i);
          position = i;
        }
      }
      values.push_back(op == Along::Sum ? stored_as(total, t.dtype()) : best);
      positions.push_back(static_cast<double>(position));
    }
  }
  if (op == Along::Argmax || op == Along::Argmin) return positions;
  if (op == Along::Max || op == Along::Min) values.insert(values.end(), positions.begin(), positions.end());
  return values;
}

struct DimCase {
  Shape shape;
  long dim;
};

TEST_P(ReduceDim, EveryOperationMatchesThePlainDefinitionOnEveryLayout) {
  // {203, 70} along 0: columns past one panel, and lines that end inside a block of rows. {9, 109} along 0: a
  // panel that ends inside a vector. {2, 5001} and {3, 2, 1100}: more panels than threads, which widen them,
  // the last one narrower and ending inside a vector.
  const std::vector<DimCase> cases = {
      {{2, 3, 4}, 0},    {{2, 3, 4}, 1}, {{2, 3, 4}, 2}, {{3, 1, 2, 5}, 1}, {{3, 1, 2, 5}, 3},
      {{2, 2, 3, 2}, 0}, {{5, 1}, 1},    {{40, 300}, 1}, {{600, 7}, 0},     {{3, 700, 2}, 1},
      {{7}, 0},          {{203, 70}, 0}, {{1, 70}, 0},   {{2, 5001}, 0},    {{3, 2, 1100}, 1},
  };
  for (const dtype_t dtype : kNumericTypes) {
    const bool is_unsigned = dtype == dtype_t::UInt32 || dtype == dtype_t::UInt8;
    for (const DimCase& c : cases) {
      // Ties are common among integers, so the first-position rule is tested too.
      const Tensor dense = random(c.shape, dtype, is_unsigned ? 0 : -20, 20);
      for (const Layout layout : kAllLayouts) {
        const Tensor t = with_layout(dense, layout);
        for (const Along op : kAlong) {
          SCOPED_TRACE(testing::Message()
                       << name_of(op) << "(" << c.dim << ") of " << dtype << c.shape << " " << layout);
          if (op == Along::Sum && c.shape.numel() == c.shape.dim(c.dim)) {
            // A single line is the sum of all elements, in the order of the whole-tensor fold.
            EXPECT_TRUE(has_values(flat(t.sum(c.dim)), plain_along(t, op, c.dim), 1e-6));
          } else if (op == Along::Sum && FloatTypes::contains(dtype) && on_gpu()) {
            // The GPU adds Float32 lines in float, and both in another order.
            EXPECT_TRUE(has_values(flat(t.sum(c.dim)), plain_along(t, op, c.dim), 1e-5));
          } else {
            EXPECT_EQ(reduce_along(t, op, c.dim), plain_along(t, op, c.dim));
          }
        }
      }
    }
  }
}

TEST_P(ReduceDim, ExtremaKeepTheFirstPositionAndTheLeadingNaNOnEveryLayout) {
  // Small values with many ties, zeros of both signs, and NaN at scattered positions, the first row too.
  const auto spotted = [](const Shape& shape) {
    Values values(static_cast<std::size_t>(shape.numel()));
    for (std::size_t i = 0; i < values.size(); ++i) {
      const double v = static_cast<double>(i * 7919 % 7) - 3;
      values[i] = i * 31 % 17 == 0 ? kNaN : v == 0 && i % 2 == 1 ? -0.0 : v;
    }
    return values;
  };
  const std::vector<DimCase> cases = {{{300, 70}, 0},  {{9, 140}, 0}, {{70, 9}, 1},
                                      {{4, 9, 66}, 1}, {{1, 5}, 0},   {{6, 9001}, 0}};
  for (const dtype_t dtype : {dtype_t::Float32, dtype_t::Float64}) {
    for (const DimCase& c : cases) {
      const Tensor dense = tensor(c.shape, spotted(c.shape), dtype);
      for (const Layout layout : kAllLayouts) {
        const Tensor t = with_layout(dense, layout);
        for (const Along op : kAlong) {
          if (op == Along::Sum) continue;
          SCOPED_TRACE(testing::Message()
                       << name_of(op) << "(" << c.dim << ") of " << dtype << c.shape << " " << layout);
          const Values actual = reduce_along(t, op, c.dim);
          const Values expected = plain_along(t, op, c.dim);
          ASSERT_EQ(actual.size(), expected.size());
          EXPECT_TRUE(same_bits(actual.data(), expected.data(), static_cast<long>(actual.size())));
        }
      }
    }
  }
}

TEST_P(ReduceDim, LinesThatAnyThreadSplitWouldReorderAddUpInOrder) {
  // Column sums of float in double, rounded once; rows of a [7000, 300] tensor spread over threads.
  const Tensor t = random({7000, 300}, dtype_t::Float32);
  if (on_gpu()) {
    // Added in float there.
    EXPECT_TRUE(has_values(t.sum(0), plain_along(t, Along::Sum, 0), 1e-4));
    EXPECT_TRUE(has_values(t.sum(1), plain_along(t, Along::Sum, 1), 1e-5));
  } else {
    EXPECT_EQ(values_of(t.sum(0)), plain_along(t, Along::Sum, 0));
    EXPECT_EQ(values_of(t.sum(1)), plain_along(t, Along::Sum, 1));
  }
  EXPECT_EQ(reduce_along(t, Along::Max, 0), plain_along(t, Along::Max, 0));
  EXPECT_EQ(reduce_along(t, Along::Argmin, 1), plain_along(t, Along::Argmin, 1));
}

// More rows than a GPU launches groups along one axis, and lines longer than one of its invocations may loop
// over: the reductions take several passes there. Small integers keep every sum exact (wrapped in 8 bits),
// and their many ties test the first-position rule across the pieces of a line. {300, 130} along 0 also ends
// in a panel of two columns; {20000, 65} along 0 goes down more rows than a byte's position lanes count.
TEST_P(ReduceDim, ManyRowsAndLongLinesOfEveryType) {
  const auto cycling = [](const Shape& shape, dtype_t dtype) {
    const bool is_unsigned = dtype == dtype_t::UInt32 || dtype == dtype_t::UInt8;
    Values values(static_cast<std::size_t>(shape.numel()));
    for (std::size_t i = 0; i < values.size(); ++i)
      values[i] = static_cast<double>(i * 7919 % 23) - (is_unsigned ? 0 : 11);
    return values;
  };
  for (const dtype_t dtype : kNumericTypes) {
    for (const DimCase& c : {DimCase{{70000, 3}, 0}, DimCase{{2, 70001}, 1}, DimCase{{70000, 65}, 1},
                             DimCase{{300, 130}, 0}, DimCase{{20000, 65}, 0}}) {
      const Tensor t = tensor(c.shape, cycling(c.shape, dtype), dtype);
      // The rows share their kernels with the lines: a sum and one extreme do for them.
      const bool rows = c.shape.dim(0) == 70000 && c.dim == 1;
      for (const Along op : kAlong) {
        if (rows && op != Along::Sum && op != Along::Max) continue;
        SCOPED_TRACE(testing::Message() << name_of(op) << "(" << c.dim << ") of " << dtype << c.shape);
        EXPECT_EQ(reduce_along(t, op, c.dim), plain_along(t, op, c.dim));
      }
    }
    const Shape whole{70000, 3};
    const Tensor t = tensor(whole, cycling(whole, dtype), dtype);
    double total = 0;
    double largest = -kInf;
    double smallest = kInf;
    for (const double v : values_of(t)) {
      total += v;
      largest = std::max(largest, v);
      smallest = std::min(smallest, v);
    }
    SCOPED_TRACE(testing::Message() << dtype << whole);
    EXPECT_TRUE(has_values(t.sum(), {stored_as(total, dtype)}));
    EXPECT_TRUE(has_values(t.mean(), {stored_as(total / static_cast<double>(whole.numel()), dtype)}, 1e-6));
    EXPECT_TRUE(has_values(t.max(), {largest}));
    EXPECT_TRUE(has_values(t.min(), {smallest}));
  }
}

// Extrema along the first dimension of tensors of several mebibytes are searched in pieces of whole rows
// on many threads, joined after: the first strict extremum must still win across pieces, a NaN in the first
// row must stay, and a NaN or an equal value at the start of a piece must not. Columns: spotted NaNs and
// ties of signed zeros; one all NaN; one all -inf; one whose only maximum is in the last row; two whose
// extremum is a zero, of one sign in the first piece and of the other in every later one. Bytes count
// past 255 rows a piece in their narrow position lanes.
TEST_P(ReduceDim, ExtremaOfLongColumnsKeepTheFirstAcrossThreads) {
  if (on_gpu()) GTEST_SKIP() << "the pieces are the CPU's";
  const Shape floats{8199, 260};
  Values spotted(static_cast<std::size_t>(floats.numel()));
  for (long r = 0; r < floats.dim(0); ++r) {
    for (long k = 0; k < floats.dim(1); ++k) {
      const auto i = static_cast<std::size_t>(r * floats.dim(1) + k);
      const double v = static_cast<double>((r * 7919 + k * 31) % 9) - 4;
      spotted[i] = (r * 13 + k) % 29 == 0 ? kNaN : v == 0 && r % 2 == 1 ? -0.0 : v;
      if (k == 1) spotted[i] = kNaN;
      if (k == 2) spotted[i] = -kInf;
      if (k == 3) spotted[i] = r == floats.dim(0) - 1 ? 1 : 0;
      // Zeros whose sign only the first piece's first row holds, below and above the line's start.
      if (k == 4) spotted[i] = r == 0 ? -1 : r == 1 ? -0.0 : 0.0;
      if (k == 5) spotted[i] = r == 0 ? 1 : r == 1 ? 0.0 : -0.0;
    }
  }
  const Shape bytes{33000, 257};
  Values cycling(static_cast<std::size_t>(bytes.numel()));
  for (std::size_t i = 0; i < cycling.size(); ++i) cycling[i] = static_cast<double>(i * 7919 % 23);
  // A piece's worth of rows, searched on the calling thread alone, 65600 columns wide: the join reads a
  // partial group of columns.
  const Shape short_wide{33, 65600};
  Values wide(static_cast<std::size_t>(short_wide.numel()));
  for (std::size_t i = 0; i < wide.size(); ++i)
    wide[i] = i % 977 == 0 ? kNaN : static_cast<double>(i * 7919 % 13);
  // Two pieces of 32 rows, just past where values alone are searched by rows, whose join ends in a group of
  // four columns.
  const Shape two_pieces{65, 4100};
  Values edge(static_cast<std::size_t>(two_pieces.numel()));
  for (std::size_t i = 0; i < edge.size(); ++i) {
    const double v = static_cast<double>(i * 7919 % 5) - 2;
    edge[i] = i % 613 == 0 ? kNaN : v == 0 && i % 3 == 0 ? -0.0 : v;
  }
  // Values with and without positions, of both extrema for the floats, of the largest for the bytes.
  // The same values as three slices, along their middle dimension: pieces end at a slice's last row.
  const Shape sliced{3, floats.dim(0) / 3, floats.dim(1)};
  const std::vector<std::pair<Tensor, bool>> cases = {
      {tensor(floats, spotted, dtype_t::Float32), true},  {tensor(floats, spotted, dtype_t::Float64), true},
      {tensor(sliced, spotted, dtype_t::Float32), true},  {tensor(short_wide, wide, dtype_t::Float32), true},
      {tensor(two_pieces, edge, dtype_t::Float32), true}, {tensor(bytes, cycling, dtype_t::UInt8), false},
      {tensor(bytes, cycling, dtype_t::Int8), false}};
  for (const auto& [t, bits] : cases) {
    const long dim = t.shape().rang() - 2;
    for (const Along op : {Along::Max, Along::Min, Along::Amax, Along::Amin}) {
      if (!bits && (op == Along::Min || op == Along::Amin)) continue;
      SCOPED_TRACE(testing::Message() << name_of(op) << "(" << dim << ") of " << t.dtype() << t.shape());
      const Values actual = reduce_along(t, op, dim);
      const Values expected = plain_along(t, op, dim);
      ASSERT_EQ(actual.size(), expected.size());
      if (bits) {
        EXPECT_TRUE(same_bits(actual.data(), expected.data(), static_cast<long>(actual.size())));
      } else {
        EXPECT_EQ(actual, expected);
      }
    }
  }
}

TEST_P(ReduceDim, WorkedExamples) {
  const Tensor t = tensor({2, 3}, {1, 5, 2, 7, 0, 7});
  EXPECT_TRUE(has_values(t.sum(1), Shape{2}, {8, 14}));
  EXPECT_TRUE(has_values(t.argmax(1), Shape{2}, {1, 0}));
  EXPECT_TRUE(has_values(t.argmin(0), Shape{3}, {0, 1, 0}));
  const auto [values, positions] = t.max(0);
  EXPECT_TRUE(has_values(values, Shape{3}, {7, 5, 7}));
  EXPECT_TRUE(has_values(positions, Shape{3}, {1, 0, 1}));

  // Float sums in double: 2^24 + 1 + 1 is lost in float, in which the GPU adds its lines.
  const Tensor column = tensor({3, 2}, {16777216, 0, 1, 0, 1, 0});
  EXPECT_TRUE(has_values(column.sum(0), Shape{2}, {on_gpu() ? 16777216.0 : 16777218.0, 0}));
  EXPECT_TRUE(has_values(tensor({2, 2}, {100, 1, 100, 1}, dtype_t::Int8).sum(0), Shape{2}, {-56, 2}));
  EXPECT_TRUE(has_values(tensor({2, 2}, {200, 1, 100, 1}, dtype_t::UInt8).sum(0), Shape{2}, {44, 2}));

  // NaN first stays; a later NaN is passed over; of two zeros the first stays.
  const Tensor lines = tensor({3, 3}, {kNaN, 1, 2, 1, kNaN, 2, -0.0, 0.0, -1});
  const auto [maxima, at_max] = lines.max(1);
  EXPECT_TRUE(has_values(maxima, {kNaN, 2, -0.0}));
  EXPECT_TRUE(std::signbit(values_of(maxima)[2]));
  EXPECT_TRUE(has_values(at_max, {0, 2, 0}));
  EXPECT_TRUE(has_values(lines.argmin(1), {0, 0, 2}));
  EXPECT_TRUE(has_values(tensor({1, 2}, {4294967295, 0}, dtype_t::UInt32).argmax(1), {0}));
  EXPECT_TRUE(has_values(tensor({1, 3}, {3, 7, 7}).argmax(1), {1}));
  EXPECT_TRUE(has_values(tensor({1, 3}, {2, 1, 1}).argmin(1), {1}));
}

TEST_P(ReduceDim, ShapesOfTheResults) {
  const Tensor line = tensor({5}, {3, 1, 4, 1, 5});
  EXPECT_TRUE(has_values(line.sum(0), Shape{}, {14}));
  EXPECT_TRUE(has_values(line.amax(0), Shape{}, {5}));
  EXPECT_TRUE(has_values(line.argmax(0), Shape{}, {4}));
  const auto [value, position] = line.min(0);
  EXPECT_TRUE(has_values(value, Shape{}, {1}));
  EXPECT_TRUE(has_values(position, Shape{}, {1}));

  const Tensor column = tensor({4, 1}, {1, 2, 3, 4});
  EXPECT_TRUE(has_values(column.sum(0), Shape{1}, {10}));
  EXPECT_TRUE(has_values(column.amax(0), Shape{1}, {4}));
  EXPECT_TRUE(has_values(column.sum(-1), Shape{4}, {1, 2, 3, 4}));
}

TEST_P(ReduceDim, RanksAndDimensionsOutsideTheRangeAreRefused) {
  const Tensor five = tensor({1, 1, 1, 1, 2}, {1, 2});
  const Tensor three = tensor({2, 1, 2}, {1, 2, 3, 4});
  const Tensor scalar = tensor({1}, {1}).reshape(Shape{});
  const std::string rank = on_gpu() ? ", rang=" : ", ndims=";
  for (const Along op : kAlong) {
    SCOPED_TRACE(name_of(op));
    EXPECT_ERROR(reduce_along(five, op, 0), "Reduction for tensors with rang 5 is unsupported");
    EXPECT_ERROR(reduce_along(scalar, op, 0), "dim is out of range, got dim=0" + rank + "0");
    EXPECT_ERROR(reduce_along(three, op, -4), "dim is out of range, got dim=-1" + rank + "3");
    EXPECT_ERROR(reduce_along(three, op, 3), "dim is out of range, got dim=3" + rank + "3");
    EXPECT_EQ(reduce_along(three, op, -1), reduce_along(three, op, 2));
  }
}

// The dimension comes back with size 1 on request, on values and positions alike.
TEST_P(ReduceDim, KeepdimPutsTheDimensionBackInPlace) {
  const Tensor t = random({2, 3, 4});
  EXPECT_EQ(t.sum(1, true).shape(), Shape({2, 1, 4}));
  EXPECT_EQ(t.sum(1, false).shape(), Shape({2, 4}));
  EXPECT_EQ(t.sum(-1, true).shape(), Shape({2, 3, 1}));
  EXPECT_EQ(t.amin(0, true).shape(), Shape({1, 3, 4}));
  EXPECT_EQ(t.argmax(-2, true).shape(), Shape({2, 1, 4}));
  const auto [values, positions] = t.max(2, true);
  EXPECT_EQ(values.shape(), Shape({2, 3, 1}));
  EXPECT_EQ(positions.shape(), Shape({2, 3, 1}));
  EXPECT_TRUE(has_values(t.amax(2, true), values_of(t.amax(2, false))));
  EXPECT_EQ(tensor({5}, iota(5)).sum(0, true).shape(), Shape({1}));
  EXPECT_EQ(tensor({5}, iota(5)).argmin(0, true).shape(), Shape({1}));
  EXPECT_ERROR(t.sum(3, true), on_gpu() ? "dim is out of range, got dim=3, rang=3"
                                        : "dim is out of range, got dim=3, ndims=3");
}

TEST_P(ReduceDim, MeansDivideTheWideSumByTheExactCount) {
  EXPECT_TRUE(has_values(tensor({2, 1}, {200, 100}, dtype_t::UInt8).mean(0), Shape{1}, {150}));
  EXPECT_TRUE(has_values(tensor({2, 2}, {-7, 7, 2, -2}, dtype_t::Int32).mean(0, true), Shape{1, 2}, {-2, 2}));
  // A dimension of 256 is 0 in the element type.
  const Tensor wide = tensor({2, 256}, Values(512, 255), dtype_t::UInt8);
  EXPECT_TRUE(has_values(wide.mean(1), Shape{2}, {255, 255}));
  EXPECT_TRUE(has_values(wide.mean(-1, true), Shape{2, 1}, {255, 255}));
  // A one-dimensional tensor reduces to a tensor without dimensions.
  EXPECT_TRUE(has_values(tensor({2}, {1, 2}, dtype_t::Int32).mean(0, false), Shape{}, {1}));
  // A Float32 sum beyond the float range is divided in double, as for the whole tensor; the others are not.
  constexpr float kBig = 3e38F;
  EXPECT_TRUE(has_values(tensor({2}, {kBig, kBig}).mean(0), Shape{}, {kBig}));
  EXPECT_TRUE(
      has_values(tensor({2, 3}, {kBig, -kBig, 1, kBig, -kBig, 2}).mean(0), Shape{3}, {kBig, -kBig, 1.5}));
  EXPECT_TRUE(has_values(tensor({2}, {kInf, 1}).mean(0), Shape{}, {kInf}));
  // 2^25 / (2^24 + 1) truncates to 1, where a count rounded to float would give 2. The Float64 copy of
  // 2^24 + 1 elements is larger than a GPU binding.
  if (!on_gpu()) {
    constexpr long kCount = (1L << 24) + 1;
    const Tensor twos = Tensor::cat(
        {Tensor::full(2, props({kCount - 1}, dtype_t::UInt8)), Tensor::zeros(props({1}, dtype_t::UInt8))});
    EXPECT_TRUE(has_values(twos.mean(0), Shape{}, {1}));
  }
}

// ---------------------------------------------------------------------------------------------------------
// The maximum of each last-dimension row and its first position.

QUORL_BACKEND_SUITE(MaxLastDim, levels_and_gpu());

TEST_P(MaxLastDim, RowsGiveTheirMaximumAndItsFirstPosition) {
  const auto [values, positions] = tensor({2, 3}, {1, 3, 3, -1, -5, -2}).max_last_dim();
  EXPECT_TRUE(has_values(values, Shape{2, 1}, {3, -1}));
  EXPECT_TRUE(has_values(positions, Shape{2, 1}, {1, 0}));
  EXPECT_EQ(positions.dtype(), dtype_t::Int32);

  const auto [line, at] = tensor({3}, {2, 7, 7}, dtype_t::Float64).max_last_dim();
  EXPECT_TRUE(has_values(line, Shape{1}, {7}));
  EXPECT_EQ(line.dtype(), dtype_t::Float64);
  EXPECT_TRUE(has_values(at, Shape{1}, {1}));

  // Every row holds an element of its own: -inf, NaN only when all are, NaN passed over otherwise.
  const auto [special, special_at] =
      tensor({4, 2}, {-kInf, -kInf, kNaN, kNaN, kNaN, -3, -0.0, 0.0}).max_last_dim();
  EXPECT_TRUE(has_values(special, {-kInf, kNaN, -3, 0}));
  EXPECT_TRUE(has_values(special_at, {0, 0, 1, 0}));

  EXPECT_ERROR(tensor({1}, {1}).reshape(Shape{}).max_last_dim(),
               "max_last_dim needs a tensor of rank 1 or more");
  // A value within 1e-5 of the maximum is not it; an infinite maximum has its position too.
  const auto [small, small_at] = tensor({3, 3}, {1e-6, 5e-6, 2e-6, 1, kInf, 3, 7, 7, 7}).max_last_dim();
  EXPECT_TRUE(has_values(small, Shape{3, 1}, {static_cast<float>(5e-6), kInf, 7}));
  EXPECT_TRUE(has_values(small_at, Shape{3, 1}, {1, 1, 0}));

  const Tensor integers = tensor({2}, {1, 2}, dtype_t::Int32);
  if (on_gpu()) {
    EXPECT_TRUE(has_values(std::get<1>(integers.max_last_dim()), Shape{1}, {1}));
  } else {
    EXPECT_ERROR(integers.max_last_dim(), "props_.dtype() is not supported in currect context");
  }
}

TEST_P(MaxLastDim, EveryLayoutAndManyRowsMatchAPlainLoop) {
  for (const dtype_t dtype : kFloatTypes) {
    for (const Shape& shape : {Shape{3, 5, 37}, Shape{20000, 3}, Shape{2, 5000}}) {
      const Tensor dense = random(shape, dtype, -1000, 1000);
      for (const Layout layout : kAllLayouts) {
        const Tensor t = with_layout(dense, layout);
        const auto [values, positions] = t.max_last_dim();
        const long length = shape.dims().back();
        const long rank = shape.rang();
        const Values expected = plain_along(t, Along::Max, rank - 1);
        const long rows = shape.numel() / length;
        Values actual = values_of(values);
        const Values at = values_of(positions);
        actual.insert(actual.end(), at.begin(), at.end());
        EXPECT_EQ(actual, expected) << dtype << shape << " " << layout;
        EXPECT_EQ(static_cast<long>(at.size()), rows);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Positions and counts are Int32, so a longer line is refused before anything is made.

QUORL_BACKEND_SUITE(Positions, devices());

TEST_P(Positions, EveryResultWithPositionsRefusesALineTooLongForInt32) {
  constexpr long kLength = (1L << 31) + 100;
  // The CPU reads a real vector, left unwritten; the GPU has no room for one, and its checks come before the
  // copy of a repeated element would.
  const Tensor line = on_gpu() ? tensor({1}, {7}, dtype_t::UInt8).expand(Shape{kLength})
                               : Tensor::empty(props({kLength}, dtype_t::UInt8));
  const Tensor row = line.unsqueeze(0);
  const Tensor column = line.unsqueeze(1);
  const std::pair<const char*, std::function<void()>> operations[] = {
      {"argmax", [&] { line.argmax(0); }},
      {"argmin of a row", [&] { row.argmin(-1); }},
      {"max along a column", [&] { column.max(0); }},
      {"min", [&] { line.min(0, true); }},
      {"max of the last dimension", [&] { row.max_last_dim(); }},
      {"topk", [&] { line.topk(3); }},
      {"topk of a column", [&] { column.topk(1, 0, false); }},
      {"unique", [&] { line.unique(true, true); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    EXPECT_THAT(operation, testing::ThrowsMessage<Exception>(
                               testing::HasSubstr("a length of 2147483748 has positions beyond Int32")));
  }
}

}  // namespace
}  // namespace quorl::test
