#include "backends/cpu/dense_runs.h"

#include <gtest/gtest.h>

#include <vector>

#include "backends/cpu/access.h"
#include "backends/cpu/simd/blocks.h"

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

TEST(DenseRuns, AResultLargerThanTheCachesIsStreamedWhole) {
  // Wide enough that a transposed view's tiles end short on both sides.
  const long columns = 2048 + 37;
  const long rows = static_cast<long>(detail::stream_threshold() / sizeof(double)) / columns + 3;
  expect_written<Output::Written>({"dense", TensorLayout(Shape{rows, columns})});
  expect_written<Output::Written>({"transposed", TensorLayout(Shape{rows, columns}, {1, rows}, 0)});

  // A kept scalar stays put while the rows stream by; a repeated row is read along each run.
  const Shape shape{rows, columns};
  const std::vector<float> row = values(columns);
  const float scalar = 3;
  std::vector<float> out(static_cast<std::size_t>(shape.numel()));
  const StridedWalker walker(shape, TensorLayout(shape), TensorLayout(shape, {0, 1}, 0),
                             TensorLayout(shape, {0, 0}, 0));
  for_each_dense_run<Repeated::Kept, Output::Written>(
      walker,
      [](long count, float* y, const float* r, const float* s) {
        for (long i = 0; i < count; ++i) y[i] = r[i] * *s;
      },
      out.data(), row.data(), &scalar);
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
