#include "backends/cpu/dense_runs.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "backends/cpu/access.h"
#include "backends/cpu/simd/blocks.h"
#include "backends/cpu/simd/level.h"
#include "backends/cpu/simd/unary.h"

#include "support/tensors.h"

namespace quorl::cpu {
namespace {

struct WalkCase {
  const char* name;
  TensorLayout input;
};

// Tiles with tails on both sides, dimensions of size 1, repeats, steps and permutations.
std::vector<WalkCase> walk_cases() {
  return {
      {"dense", TensorLayout(Shape{5, 7})},
      {"transposed", TensorLayout(Shape{300, 400}, {1, 300}, 0)},
      {"transposed, short tiles", TensorLayout(Shape{33, 129}, {1, 33}, 3)},
      {"one row of a transpose", TensorLayout(Shape{1, 1000}, {1, 1}, 0)},
      {"one column of a transpose", TensorLayout(Shape{1000, 1}, {1, 1000}, 0)},
      {"permuted", TensorLayout(Shape{35, 3, 40}, {1, 1400, 35}, 0)},
      {"rows repeated", TensorLayout(Shape{64, 300}, {0, 1}, 0)},
      {"columns repeated", TensorLayout(Shape{300, 64}, {1, 0}, 0)},
      {"stepped transpose", TensorLayout(Shape{70, 20}, {1, 140}, 1)},
  };
}

// The buffer that a layout needs.
long extent(const TensorLayout& layout) { return extent_of(layout).highest + 1; }

std::vector<float> values(long count) {
  std::vector<float> result(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) result[i] = static_cast<float>(i % 4099) * 0.25f - 7.0f;
  return result;
}

template <Output kOutput>
void expect_written(const WalkCase& c) {
  SCOPED_TRACE(c.name);
  const Shape& shape = c.input.shape();
  const std::vector<float> in = values(extent(c.input));
  std::vector<double> out(static_cast<std::size_t>(shape.numel()), -1.0);
  const StridedWalker walker(shape, TensorLayout(shape), c.input);
  for_each_dense_run<Repeated::Gathered, kOutput>(
      walker,
      [](long count, double* y, const float* x) {
        for (long i = 0; i < count; ++i) y[i] = double{x[i]} * 2 + 1;
      },
      out.data(), in.data());
  const std::vector<long> at = test::positions_of(c.input);
  for (std::size_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(out[i], double{in[at[i]]} * 2 + 1) << "element " << i;
  }
}

TEST(DenseRuns, EveryLayoutReachesEachElementOnce) {
  for (const WalkCase& c : walk_cases()) {
    expect_written<Output::Updated>(c);
    expect_written<Output::Written>(c);
  }
}

// Float results from the streaming threshold on, at the edges of a walk's pieces: one element a row, rows
// around a vector's width, outputs off a vector's boundary or with gaps between their rows, and tiles of a
// gathered input cut short on both sides. One result just below the threshold is never streamed.
struct StoreCase {
  const char* name;
  long rows;
  long columns;
  test::Layout input;
  long out_offset = 0;
  long row_gap = 0;
};

std::vector<StoreCase> store_cases() {
  const long threshold = static_cast<long>(detail::stream_threshold() / sizeof(float));
  const auto past = [&](long columns) { return threshold / columns + 1; };
  return {
      {"one column", past(1), 1, test::Layout::Dense},
      {"at the threshold", threshold / 2, 2, test::Layout::Dense},
      {"just below the threshold", (threshold - 1) / 64, 64, test::Layout::Dense, 3},
      {"rows of 7, off a vector's boundary", past(7), 7, test::Layout::Dense, 3},
      {"rows of a vector", past(8), 8, test::Layout::Offset, 8},
      {"rows of 17 with gaps", past(17), 17, test::Layout::Dense, 1, 3},
      {"transposed, short tiles", past(2085), 2085, test::Layout::Transposed, 5},
      {"stepped", past(33), 33, test::Layout::Stepped, 0, 1},
  };
}

TensorLayout input_layout(test::Layout layout, long rows, long columns) {
  const Shape shape{rows, columns};
  switch (layout) {
    case test::Layout::Offset: return TensorLayout(shape, {columns, 1}, 5);
    case test::Layout::Transposed: return TensorLayout(shape, {1, rows}, 0);
    case test::Layout::Stepped: return TensorLayout(shape, {1, 2 * rows}, 1);
    default: return TensorLayout(shape);
  }
}

// Rows of `columns` results, `row_gap` apart, from `out_offset`.
TensorLayout output_layout(const StoreCase& c) {
  return TensorLayout(Shape{c.rows, c.columns}, {c.columns + c.row_gap, 1}, c.out_offset);
}

// Whether two results hold the same bits, or the first element where they differ.
testing::AssertionResult same_bits(const std::vector<float>& actual, const std::vector<float>& expected) {
  if (actual.size() != expected.size()) return testing::AssertionFailure() << "sizes differ";
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(actual[i]) != std::bit_cast<std::uint32_t>(expected[i])) {
      return testing::AssertionFailure() << "element " << i << " is " << actual[i] << ", not " << expected[i];
    }
  }
  return testing::AssertionSuccess();
}

// Walks `run` over `c` with streamed or plain stores into a buffer of `guard`s.
template <class Run>
std::vector<float> written(const StoreCase& c, const Run& run, const std::vector<float>& in, bool stream) {
  const TensorLayout output = output_layout(c);
  std::vector<float> out(static_cast<std::size_t>(extent(output) + 3), -1.0f);
  const StridedWalker walker(output.shape(), output, input_layout(c.input, c.rows, c.columns));
  dense_runs::walk<Repeated::Gathered, Output::Written>(walker, run, stream, out.data(), in.data());
  return out;
}

TEST(DenseRuns, StreamedResultsHaveTheBitsOfStoredOnes) {
  const auto affine = [](long count, float* y, const float* x) {
    for (long i = 0; i < count; ++i) y[i] = x[i] * 2.0f + 1.0f;
  };
  // A vector kernel, whose runs begin and end elsewhere when streamed: in a block, a stretch at a time.
  const auto exp = [](long count, float* y, const float* x) {
    detail::exp::apply(x, y, count, vector_aligned(x, y));
  };
  for (const StoreCase& c : store_cases()) {
    SCOPED_TRACE(c.name);
    const TensorLayout input = input_layout(c.input, c.rows, c.columns);
    std::vector<float> in(static_cast<std::size_t>(extent(input)));
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 4099) * 0.005f - 10.0f;
    const TensorLayout output = output_layout(c);
    std::vector<float> expected(static_cast<std::size_t>(extent(output) + 3), -1.0f);
    // A plain loop: positions_of takes seconds over results of this size in the unoptimized tests.
    for (long r = 0; r < c.rows; ++r) {
      for (long k = 0; k < c.columns; ++k) {
        const float x = in[input.offset() + r * input.strides()[0] + k * input.strides()[1]];
        expected[output.offset() + r * output.strides()[0] + k] = x * 2.0f + 1.0f;
      }
    }
    for (const bool stream : {false, true}) {
      ASSERT_TRUE(same_bits(written(c, affine, in, stream), expected)) << (stream ? "streamed" : "plain");
    }
    ASSERT_TRUE(same_bits(written(c, exp, in, true), written(c, exp, in, false)));
  }

  // A kept scalar stays put while the rows stream by; a repeated row is read along each run.
  const long columns = 2048 + 37;
  const Shape shape{static_cast<long>(detail::stream_threshold() / sizeof(float)) / columns + 3, columns};
  const std::vector<float> row = values(columns);
  const float scalar = 3;
  std::vector<float> out(static_cast<std::size_t>(shape.numel()));
  const StridedWalker walker(shape, TensorLayout(shape), TensorLayout(shape, {0, 1}, 0),
                             TensorLayout(shape, {0, 0}, 0));
  dense_runs::walk<Repeated::Kept, Output::Written>(
      walker,
      [](long count, float* y, const float* r, const float* s) {
        for (long i = 0; i < count; ++i) y[i] = r[i] * *s;
      },
      true, out.data(), row.data(), &scalar);
  for (std::size_t i = 0; i < out.size(); ++i)
    ASSERT_EQ(out[i], row[i % columns] * scalar) << "element " << i;
}

TEST(DenseRuns, AnOutputOfAnyLayoutMayBeItsOwnInput) {
  for (const WalkCase& c : walk_cases()) {
    if (c.input.strides()[0] == 0 || c.input.strides()[1] == 0) continue;  // repeats are written serially
    SCOPED_TRACE(c.name);
    std::vector<float> data = values(extent(c.input));
    const std::vector<float> before = data;
    const StridedWalker walker(c.input.shape(), c.input, c.input);
    for_each_dense_run(
        walker,
        [](long count, float* y, const float* x) {
          for (long i = 0; i < count; ++i) y[i] = x[i] + 1;
        },
        data.data(), static_cast<const float*>(data.data()));
    std::vector<float> expected = before;
    for (const long at : test::positions_of(c.input)) expected[at] += 1;
    ASSERT_EQ(data, expected);
  }
}

}  // namespace
}  // namespace quorl::cpu
