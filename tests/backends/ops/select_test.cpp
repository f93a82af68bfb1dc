/*
 * Checks the selection operations (gather, index and mask selection, topk, unique) and the joining
 * ones (cat, stack) in two suites that run per device. The broad tests build an input, pass it
 * through with_layout, read the view back as doubles with values_of, and work out the expected
 * result with plain loops or standard containers before has_values compares it with the operation.
 * Smaller tests pin hand-worked results, limits and exact error texts, with on_gpu() choosing the
 * branch where devices differ. The loops share two helpers that turn a row-major position into
 * coordinates and back.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "quorl/operations.h"
#include "support/backend_test.h"

namespace quorl::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr dtype_t kInt32 = dtype_t::Int32;
constexpr dtype_t kBool = dtype_t::Bool;

QUORL_BACKEND_SUITE(Select, devices());
QUORL_BACKEND_SUITE(Join, devices());

// Whole numbers in [low, high), so that every type holds them and orders have ties.
Values whole_numbers(long count, double low, double high) {
  Values values = random_values(count, low, high);
  // Rounding down keeps the range half-open as long as `low` is whole: with low 0 and high 100,
  // 99.7 becomes 99, so 100 itself can't appear. A fractional `low` would let values fall below
  // it.
  for (double& value : values) value = std::floor(value);
  return values;
}

// The coordinates of row-major position `p` in `shape`.
std::vector<long> coordinates(const Shape& shape, long p) {
  // Peels off the last dimension first, since it varies fastest. In shape {3, 4, 5}, p = 33 gives
  // 33 % 5 = 3 and leaves 6, then 6 % 4 = 2 and leaves 1, so the result is {1, 2, 3}.
  std::vector<long> at(shape.rang());
  for (long d = shape.rang() - 1; d >= 0; --d) {
    at[d] = p % shape.dim(d);
    p /= shape.dim(d);
  }
  return at;
}

// The inverse of coordinates() when given the same shape: {1, 2, 3} in {3, 4, 5} is (1 * 4 + 2) *
// 5 + 3 = 33. Callers also pass coordinates taken from another shape, which works as long as each
// one is below the matching dimension here; a larger one would silently land on a different
// element.
long position(const Shape& shape, const std::vector<long>& at) {
  long p = 0;
  for (long d = 0; d < shape.rang(); ++d) p = p * shape.dim(d) + at[d];
  return p;
}

// ---- gather and index_select

Values gather_of(const Values& input, const Shape& shape, long dim, const Values& index,
                 const Shape& index_shape) {
  // Each output element starts from its own coordinates in the index shape and replaces only the
  // one along `dim` by the index value. With input 0..5 in {2, 3}, dim 1 and index {2, 0, 1, 1} in
  // {2, 2}, element k = 2 sits at {1, 0}, becomes {1, 1} and reads position 4.
  Values out;
  for (long k = 0; k < index_shape.numel(); ++k) {
    std::vector<long> at = coordinates(index_shape, k);
    at[dim] = static_cast<long>(index[k]);
    out.push_back(input[position(shape, at)]);
  }
  return out;
}

TEST_P(Select, GatherMatchesIndexLoopsOnAnyViewOfEveryType) {
  const Shape shape{3, 4, 5};
  for (const dtype_t dtype : kNumericTypes) {
    const Tensor input = tensor(shape, whole_numbers(shape.numel(), 0, 100), dtype);
    for (long dim = 0; dim < 3; ++dim) {
      // The index is smaller than the input in the other dimensions and longer along `dim`: 6
      // exceeds 3, 4 and 5. This covers both that gather reads only a corner of the input and that
      // the gathered dimension may grow, with positions repeating.
      std::vector<long> dims{2, 3, 4};
      dims[dim] = 6;
      const Shape index_shape(dims);
      for (const dtype_t index_type : kIntegerTypes) {
        // gather_fwd on the GPU takes Int32 indices only; its refusal of other types is pinned in
        // the next test.
        if (on_gpu() && index_type != kInt32) continue;
        const Tensor index =
            tensor(index_shape, whole_numbers(index_shape.numel(), 0, shape.dim(dim)), index_type);
        for (const Layout layout : kAllLayouts) {
          SCOPED_TRACE(testing::Message() << dtype << " dim " << dim << " " << index_type << " " << layout);
          const Tensor view = with_layout(input, layout);
          // The index gets a layout one step further round the list than the input, so a kernel
          // that walks the index with the input's strides would be caught. The modulo relies on
          // kAllLayouts having six entries, and has to change if a layout is added.
          const Tensor positions = with_layout(index, kAllLayouts[(static_cast<int>(layout) + 1) % 6]);
          const Values expected = gather_of(values_of(view), shape, dim, values_of(positions), index_shape);
          // Passing dim - 3 names the same dimension counted from the end (-3, -2, -1), so
          // negative dimensions are covered while the loops above keep the plain one.
          const Tensor out = gather_fwd(view, dim - 3, positions);
          EXPECT_EQ(out.dtype(), dtype);
          EXPECT_TRUE(has_values(out, index_shape, expected));
        }
      }
    }
  }
  const Tensor table = tensor({2, 3}, iota(6));
  EXPECT_TRUE(has_values(table.gather(1, tensor({2, 2}, {2, 0, 1, 1}, kInt32)), {2, 2}, {2, 0, 4, 4}));
  EXPECT_TRUE(has_values(table.gather(0, tensor({1, 3}, {1, 0, 1}, kInt32)), {1, 3}, {3, 1, 5}));
  // Five picks from a dimension of three: row 0 holds 0, 1, 2 and gives 2, 2, 2, 0, 1, while row 1
  // holds 3, 4, 5 and gives 3, 3, 3, 4, 5.
  EXPECT_TRUE(has_values(table.gather(1, tensor({2, 5}, {2, 2, 2, 0, 1, 0, 0, 0, 1, 2}, kInt32)), {2, 5},
                         {2, 2, 2, 0, 1, 3, 3, 3, 4, 5}));
}

TEST_P(Select, GatherChecksEverythingBeforeItWrites) {
  const Tensor table = tensor({2, 3}, iota(6));
  const Tensor index = tensor({2, 2}, {0, 1, 2, 0}, kInt32);
  const char* const index_type = on_gpu() ? "gather failed: Vulkan backend requires Int32 index, got "
                                          : "gather failed: index must have integer dtype, got ";
  EXPECT_ERROR(gather_fwd(table, 1, tensor({2, 2}, {0, 1, 2, 0})), std::string(index_type) + "Float32");
  EXPECT_ERROR(gather_fwd(table, 1, tensor({2, 2}, {0, 1, 1, 0}, kBool)), std::string(index_type) + "Bool");
  EXPECT_ERROR(gather_fwd(table, 0, tensor({2}, {0, 1}, kInt32)),
               "gather failed: index rank 1 doesn't match input rank 2");
  // The message shows the dimension after the rank was added: -3 + 2 = -1. A dimension that is too
  // large, as in the next check, is shown as given.
  EXPECT_ERROR(gather_fwd(table, -3, index), "gather failed: dim out of range, got dim=-1, ndims=2");
  EXPECT_ERROR(gather_fwd(table, 2, index), "gather failed: dim out of range, got dim=2, ndims=2");
  EXPECT_ERROR(gather_fwd(table, 1, tensor({3, 1}, {0, 0, 0}, kInt32)),
               "gather failed: index dimension 0 size 3 exceeds input dimension size 2");
  if (on_gpu()) {
    // The device does not report index values: those outside the dimension give 0.
    EXPECT_ERROR(gather_fwd(table, 1, tensor({1, 2}, {0, 255}, dtype_t::UInt8)),
                 "gather failed: Vulkan backend requires Int32 index, got UInt8");
    // The values start at 1, so a 0 in the output can only come from a bad index and not from an
    // element. Index -1 in row 0 and 3 in row 1 both give 0, beside the valid picks 3 and 4.
    const Tensor from_one = tensor({2, 3}, iota(6, 1), dtype_t::Int8);
    EXPECT_TRUE(
        has_values(gather_fwd(from_one, 1, tensor({2, 2}, {-1, 2, 3, 0}, kInt32)), {2, 2}, {0, 3, 0, 4}));
    EXPECT_ERROR(gather_fwd(tensor({2, 3}, iota(6), kBool), 1, index),
                 "GATHERFWD shader called with unsupported type Bool");
    const Tensor five = tensor({1, 1, 1, 1, 2}, {1, 2});
    EXPECT_ERROR(gather_fwd(five, 4, tensor({1, 1, 1, 1, 1}, {1}, kInt32)),
                 "gather failed: Vulkan backend doesn't support ranks > 4, got 5");
    // The rank is refused before the index sizes are compared.
    EXPECT_ERROR(gather_fwd(five, 4, tensor({2, 1, 1, 1, 1}, {1, 1}, kInt32)),
                 "gather failed: Vulkan backend doesn't support ranks > 4, got 5");
    return;
  }
  // 255 must be read as unsigned: the text would say -1 if the byte were taken as signed. The Int8
  // check after it is the reverse case, and also shows that the first bad value, -1, is reported
  // rather than -2.
  EXPECT_ERROR(gather_fwd(table, 1, tensor({1, 2}, {0, 255}, dtype_t::UInt8)),
               "gather failed: index value 255 out of range [0, 3)");
  EXPECT_ERROR(gather_fwd(table, 1, tensor({1, 3}, {1, -1, -2}, dtype_t::Int8)),
               "gather failed: index value -1 out of range [0, 3)");
  EXPECT_ERROR(gather_fwd(tensor({2, 3}, iota(6), kBool), 1, index),
               "input.dtype() is not supported in currect context");
  // The same Bool input as above, now with a bad index, reports the index. Index values are
  // therefore checked before the input type is, and swapping these two steps on the CPU would
  // break this check.
  EXPECT_ERROR(gather_fwd(tensor({2, 3}, iota(6), kBool), 1, tensor({1, 1}, {3}, kInt32)),
               "gather failed: index value 3 out of range [0, 3)");
  // The first bad value in row-major order, also when the scan is split over the cores.
  Values long_index(200000, 1);
  // Two bad values far apart, so that they can fall to different workers. The message must name 7,
  // the earlier one, whichever worker finishes first.
  long_index[150001] = 7;
  long_index[170000] = 9;
  EXPECT_ERROR(gather_fwd(tensor({200000, 3}, Values(600000, 0)), 1, tensor({200000, 1}, long_index, kInt32)),
               "gather failed: index value 7 out of range [0, 3)");
}

// Rows far longer than one invocation may loop on the GPU.
TEST_P(Select, GatherReachesEveryElementOfLongRows) {
  const long n = 100000;
  Values reversed(n);
  // The input is 0..n-1, so gathering at a position returns that position, and the expected output
  // equals the index itself.
  for (long i = 0; i < n; ++i) reversed[i] = double(n - 1 - i);
  EXPECT_TRUE(
      has_values(gather_fwd(tensor({n}, iota(n), kInt32), 0, tensor({n}, reversed, kInt32)), {n}, reversed));
  const long half = n / 2;
  const Values rows = iota(2 * half);
  // The second half of `reversed` counts down from half - 1 to 0, which makes it a valid index for
  // a row of length `half`. Both rows use it; the second row's elements start at `half`, hence the
  // offset added to its expected values.
  const Values back(reversed.begin() + half, reversed.end());
  Values twice = back;
  twice.insert(twice.end(), back.begin(), back.end());
  Values expected = back;
  for (long i = 0; i < half; ++i) expected.push_back(back[i] + half);
  EXPECT_TRUE(has_values(gather_fwd(tensor({2, half}, rows, kInt32), 1, tensor({2, half}, twice, kInt32)),
                         {2, half}, expected));
}

// Unlike gather, one index entry here moves a whole slice. The index is UInt8 on both devices,
// although gather_fwd on the GPU takes Int32 alone, so the Tensor method must keep accepting other
// integer types.
TEST_P(Select, IndexSelectTakesWholeSlicesThroughTheFrontEnd) {
  const Shape shape{3, 4, 5};
  const Tensor table = with_layout(tensor(shape, iota(60)), Layout::Transposed);
  const Values seen = values_of(table);
  const Values picks{2, 0, 2, 1, 3};
  for (long dim = 0; dim < 3; ++dim) {
    SCOPED_TRACE(dim);
    const long count = dim == 0 ? 3 : 5;
    // Dimension 0 has size 3, so it uses just the picks 2, 0, 2; the last pick, 3, is valid only
    // for the dimensions of size 4 and 5. The repeated 2 checks that a slice can be taken twice.
    const Values chosen(picks.begin(), picks.begin() + count);
    std::vector<long> dims = shape.dims();
    dims[dim] = count;
    const Shape out_shape(dims);
    Values expected;
    for (long k = 0; k < out_shape.numel(); ++k) {
      std::vector<long> at = coordinates(out_shape, k);
      // The coordinate along `dim` first says which pick to use and is then replaced by that pick;
      // the other coordinates carry over unchanged.
      at[dim] = static_cast<long>(chosen[at[dim]]);
      expected.push_back(seen[position(shape, at)]);
    }
    EXPECT_TRUE(has_values(table.index_select(dim - 3, tensor({count}, chosen, dtype_t::UInt8)), out_shape,
                           expected));
  }

  const Tensor rows = tensor({3, 2}, iota(6));
  // The index shape takes the place of dimension 0: a {2, 2} index into {3, 2} gives {2, 2, 2},
  // holding rows 2, 0, 1, 2.
  EXPECT_TRUE(has_values(rows.index_select_leading(tensor({2, 2}, {2, 0, 1, 2}, dtype_t::Int8)), {2, 2, 2},
                         {4, 5, 0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(has_values(rows.index_select_leading(tensor({1}, {1}, kInt32)), {1, 2}, {2, 3}));
  EXPECT_TRUE(has_values(rows.mask_select_leading(tensor({3}, {1, 0, 1}, kBool)), {2, 2}, {0, 1, 4, 5}));
  // A mask of rank 2 covers the two leading dimensions together. Its true entries {0, 1} and {1,
  // 0} pick the rows {2, 3} and {4, 5}.
  const Tensor cube = tensor({2, 2, 2}, iota(8));
  EXPECT_TRUE(
      has_values(cube.mask_select_leading(tensor({2, 2}, {0, 1, 1, 0}, kBool)), {2, 2}, {2, 3, 4, 5}));
  if (on_gpu()) {
    EXPECT_TRUE(has_values(rows.index_select(0, tensor({1}, {3}, kInt32)), {1, 2}, {0, 0}));
  } else {
    EXPECT_ERROR(rows.index_select(0, tensor({1}, {3}, kInt32)),
                 "gather failed: index value 3 out of range [0, 3)");
  }
}

// ---- masked selection

TEST_P(Select, MaskedSelectMatchesLoopsOnAnyViewOfEveryType) {
  const Shape shape{3, 4, 5};
  // Besides the full shape, these masks have to be broadcast: {5} repeats over rows and blocks,
  // {4, 1} keeps or drops whole rows, and {1, 4, 5} repeats over the first dimension.
  const Shape mask_shapes[] = {{3, 4, 5}, {5}, {4, 1}, {1, 4, 5}};
  for (const dtype_t dtype : kNumericTypes) {
    const Tensor input = tensor(shape, whole_numbers(60, 0, 100), dtype);
    for (const Shape& mask_shape : mask_shapes) {
      const Tensor mask = tensor(mask_shape, whole_numbers(mask_shape.numel(), 0, 2), kBool);
      for (const Layout layout : kAllLayouts) {
        SCOPED_TRACE(testing::Message() << dtype << " mask " << mask_shape << " " << layout);
        const Tensor view = with_layout(input, layout);
        const Tensor flags = with_layout(mask, kAllLayouts[(static_cast<int>(layout) + 2) % 6]);
        const Values x = values_of(view);
        // Expanding the mask to the input's shape gives one flag per element, so the loops below
        // can use a single flat position for both.
        const Values m = values_of(flags.expand(shape));
        Values expected;
        for (long i = 0; i < 60; ++i) {
          if (m[i] != 0) expected.push_back(x[i]);
        }
        // A mask without a true element is an error rather than an empty result, so such a draw is
        // skipped. The {4, 1} mask holds just four flags and can well come out all zero.
        if (expected.empty()) continue;
        const Tensor out = masked_select_fwd(view, flags);
        EXPECT_TRUE(has_values(out, {long(expected.size())}, expected));

        // The gradient is 1, 2, 3, ..., so each scattered value tells which selected element it
        // belongs to, and 0 is left to mean not selected. At most 60 values are needed, which fits
        // the narrowest type.
        const Tensor grad = tensor({long(expected.size())}, iota(long(expected.size()), 1), dtype);
        Values scattered(60, 0);
        for (long i = 0, j = 1; i < 60; ++i) {
          if (m[i] != 0) scattered[i] = j++;
        }
        // The mask is expanded first because the backward pass has no input to take a shape from:
        // its result has the shape of the mask.
        EXPECT_TRUE(has_values(masked_select_bwd(flags.expand(shape), grad), shape, scattered));
      }
    }
  }
}

// Masks of one block whose length is no power of two, and of many blocks with a short last one.
TEST_P(Select, MaskedSelectSplitsLongMasksInOrder) {
  for (const long n : {1000L, 100003L}) {
    SCOPED_TRACE(n);
    Values mask(n), x = iota(n);
    // One element in seven is taken, plus the last twelve (for n = 1000, 988 to 999). The sparse
    // part makes the running count differ from the position, and the dense tail fills the end of
    // the last block.
    for (long i = 0; i < n; ++i) mask[i] = i % 7 == 3 || i > n - 13;
    Values expected;
    for (long i = 0; i < n; ++i) {
      if (mask[i] != 0) expected.push_back(x[i]);
    }
    const long count = long(expected.size());
    const Tensor flags = tensor({n}, mask, kBool);
    EXPECT_TRUE(has_values(masked_select_fwd(tensor({n}, x, dtype_t::Float64), flags), {count}, expected));
    // Feeding the selected values back as the gradient must restore x where the mask is true and
    // give 0 elsewhere, so an order mistake in either direction shows up.
    const Values back = values_of(masked_select_bwd(flags, tensor({count}, expected, dtype_t::Float64)));
    for (long i = 0; i < n; ++i) ASSERT_EQ(back[i], mask[i] != 0 ? x[i] : 0) << i;
  }
}

TEST_P(Select, MaskedSelectChecksMaskAndGradient) {
  const Tensor input = tensor({2, 3}, iota(6));
  EXPECT_ERROR(masked_select_fwd(input, tensor({2, 3}, Values(6, 0), kBool)),
               "masked_select failed: mask has no true elements, result is empty");
  // Broadcasting goes one way: the mask may grow to the input's shape, but the input does not grow
  // to the mask's. Here the mask has an extra dimension; in the next check it would stretch a
  // dimension of size 1 to 2.
  EXPECT_ERROR(masked_select_fwd(tensor({3}, iota(3)), tensor({2, 3}, Values(6, 1), kBool)),
               "masked_select failed: mask shape is not broadcastable to input shape [3] ~ [2, 3]");
  EXPECT_ERROR(masked_select_fwd(tensor({1, 3}, iota(3)), tensor({2, 1}, {1, 1}, kBool)),
               "mask shape is not broadcastable to input shape [1, 3] ~ [2, 1]");
  EXPECT_ERROR(masked_select_fwd(input, tensor({3}, {1, 0, 1}, dtype_t::UInt8)),
               "masked_select failed: mask must have Bool dtype, got UInt8");
  EXPECT_ERROR(masked_select_fwd(tensor({2}, {1, 0}, kBool), tensor({2}, {1, 0}, kBool)),
               on_gpu() ? "MASKED_COMPACT shader called with unsupported type Bool"
                        : "input.dtype() is not supported in currect context");
  EXPECT_TRUE(has_values(masked_select_fwd(input, tensor({2, 1}, {0, 1}, kBool)), {3}, {3, 4, 5}));
  EXPECT_TRUE(has_values(
      masked_select_fwd(tensor({3}, {5, 6, 7}, dtype_t::Int8), tensor({3}, {1, 0, 1}, kBool)), {2}, {5, 7}));

  const Tensor mask = tensor({3}, {0, 1, 1}, kBool);
  EXPECT_TRUE(has_values(masked_select_bwd(mask, tensor({2}, {10, 20}, kInt32)), {3}, {0, 10, 20}));
  // The devices differ on a mask without true elements: the GPU refuses it, while the CPU returns
  // zeros and ignores the unused gradient element. A gradient shorter than the number of true
  // elements is refused on both.
  if (on_gpu()) {
    EXPECT_ERROR(masked_select_bwd(tensor({3}, {0, 0, 0}, kBool), tensor({1}, {10})),
                 "masked_select failed: mask has no true elements, result is empty");
  } else {
    EXPECT_TRUE(
        has_values(masked_select_bwd(tensor({3}, {0, 0, 0}, kBool), tensor({1}, {10})), {3}, {0, 0, 0}));
  }
  EXPECT_ERROR(masked_select_bwd(mask, tensor({1}, {10})),
               "masked_select_bwd: grad holds 1 elements, fewer than the mask's 2 true ones");
  EXPECT_ERROR(masked_select_bwd(tensor({3}, {0, 1, 1}, dtype_t::UInt8), tensor({2}, {10, 20})),
               "masked_select failed: mask must have Bool dtype, got UInt8");
  EXPECT_ERROR(masked_select_bwd(mask, tensor({2}, {1, 1}, kBool)),
               on_gpu() ? "MASKED_SCATTERBWD shader called with unsupported type Bool"
                        : "grad_c.dtype() is not supported in currect context");
}

// ---- topk

// NaN above every number; ties by position.
bool ranks_before(double a, long pa, double b, long pb, bool largest) {
  // NaN has to be handled before the comparisons, because it is unequal to everything and less
  // than nothing, which would break the ordering std::sort requires. With exactly one NaN, it goes
  // first for `largest` and last otherwise. Breaking ties by position leaves no two elements
  // equivalent, so an unstable sort still gives one fixed order.
  if (std::isnan(a) || std::isnan(b)) {
    if (std::isnan(a) && std::isnan(b)) return pa < pb;
    return largest == std::isnan(a);
  }
  if (a != b) return largest ? a > b : a < b;
  return pa < pb;
}

TEST_P(Select, TopkMatchesASortOfEverySliceOnAnyViewOfEveryType) {
  const Shape shape{3, 4, 6};
  for (const dtype_t dtype : kNumericTypes) {
    // Only five distinct values, so a slice of six along the last dimension must hold a tie.
    const Tensor input = tensor(shape, whole_numbers(shape.numel(), 0, 5), dtype);
    for (const Layout layout : kAllLayouts) {
      const Tensor view = with_layout(input, layout);
      const Values x = values_of(view);
      for (long dim = 0; dim < 3; ++dim) {
        // The last k is the full length of the dimension, which turns topk into a complete sort of
        // each slice.
        for (const long k : {1L, 2L, shape.dim(dim)}) {
          for (const bool largest : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << dtype << " " << layout << " dim " << dim << " k " << k << largest);
            std::vector<long> dims = shape.dims();
            dims[dim] = k;
            const Shape out_shape(dims);
            Values values(out_shape.numel()), positions(out_shape.numel());
            for (long p = 0; p < shape.numel(); ++p) {
              std::vector<long> at = coordinates(shape, p);
              // Handles each slice once, from its element with coordinate 0 along `dim`; the other
              // elements of the slice are skipped.
              if (at[dim] != 0) continue;
              std::vector<long> order(shape.dim(dim));
              std::iota(order.begin(), order.end(), 0);
              // `at` is captured by reference and its coordinate along `dim` is overwritten on
              // each call, so it serves as scratch space during the sort.
              const auto value_at = [&](long i) {
                at[dim] = i;
                return x[position(shape, at)];
              };
              std::sort(order.begin(), order.end(), [&](long a, long b) {
                return ranks_before(value_at(a), a, value_at(b), b, largest);
              });
              for (long j = 0; j < k; ++j) {
                // The value must be read before at[dim] is set to j, since value_at changes that
                // coordinate. After that, `at` addresses the output, whose size along `dim` is k.
                const double value = value_at(order[j]);
                at[dim] = j;
                values[position(out_shape, at)] = value;
                positions[position(out_shape, at)] = order[j];
              }
            }
            const auto [top, where] = view.topk(k, dim, largest);
            EXPECT_EQ(where.dtype(), kInt32);
            EXPECT_TRUE(has_values(top, out_shape, values));
            EXPECT_TRUE(has_values(where, out_shape, positions));
          }
        }
      }
    }
  }
}

TEST_P(Select, TopkRanksTiesByPositionAndNaNAboveNumbers) {
  const Tensor x = tensor({4}, {5, 7, 7, 1}, kInt32);
  const auto [top, at] = x.topk(2, 0, true);
  EXPECT_TRUE(has_values(top, {7, 7}));
  EXPECT_TRUE(has_values(at, {1, 2}));
  const auto [low, low_at] = x.topk(2, 0, false);
  EXPECT_TRUE(has_values(low, {1, 5}));
  EXPECT_TRUE(has_values(low_at, {3, 0}));

  // Single-byte types must be ranked by their own signedness: as a signed byte 200 would be -56
  // and lose to 100, and as an unsigned byte -1 would be 255 and beat 1.
  EXPECT_TRUE(has_values(std::get<0>(tensor({2}, {200, 100}, dtype_t::UInt8).topk(1)), {200}));
  EXPECT_TRUE(has_values(std::get<0>(tensor({2}, {-1, 1}, dtype_t::Int8).topk(1)), {1}));

  for (const dtype_t dtype : kFloatTypes) {
    // -0.0 and 0 compare equal, so they tie and keep the positions 4, 5 in the ascending result.
    // The two NaNs keep 1, 3 at whichever end they fall.
    const Tensor with_nan = tensor({6}, {1, kNaN, 3, kNaN, -0.0, 0}, dtype);
    const auto [most, most_at] = with_nan.topk(4, 0, true);
    EXPECT_TRUE(has_values(most, {kNaN, kNaN, 3, 1}));
    EXPECT_TRUE(has_values(most_at, {1, 3, 2, 0}));
    const auto [least, least_at] = with_nan.topk(6, 0, false);
    EXPECT_TRUE(has_values(least, {-0.0, 0, 1, 3, kNaN, kNaN}));
    EXPECT_TRUE(has_values(least_at, {4, 5, 0, 2, 1, 3}));
  }

  const Tensor cube = tensor({2, 3, 4}, iota(24));
  EXPECT_ERROR(cube.topk(1, -4), "topk_fwd: dim out of range, rang=3, dim=-1");
  EXPECT_ERROR(cube.topk(1, 3), "topk_fwd: dim out of range, rang=3, dim=3");
  // Ranks above four are refused on both devices, unlike gather, where the limit is tested for the
  // GPU alone.
  EXPECT_ERROR(tensor({1, 1, 1, 1, 2}, {1, 2}).topk(1, 4), "topk_fwd: rang>4 unsupported, got 5");
  EXPECT_ERROR(cube.topk(0, 2), "topk_fwd: k must be >= 1, got 0");
  EXPECT_ERROR(cube.topk(5, 2), "topk_fwd: k (5) must not exceed dim size (4)");
  EXPECT_ERROR(tensor({2}, {1, 0}, kBool).topk(1),
               "cont_input->properties().dtype() is not supported in currect context");
}

TEST_P(Select, TopkTakesInfinitiesAsNumbers) {
  // With k equal to the length, the lowest-ranked infinities must be returned too, each with its
  // real position (0 and 2). A fill value equal to an infinity must not be mistaken for an
  // element.
  const auto [most, most_at] = tensor({3}, {-kInf, 1, -kInf}).topk(3, 0, true);
  EXPECT_TRUE(has_values(most, {1, -kInf, -kInf}));
  EXPECT_TRUE(has_values(most_at, {1, 0, 2}));
  const auto [least, least_at] = tensor({3}, {kInf, 1, kInf}, dtype_t::Float64).topk(3, 0, false);
  EXPECT_TRUE(has_values(least, {1, kInf, kInf}));
  EXPECT_TRUE(has_values(least_at, {1, 0, 2}));
}

// Long lines, many passes and many lines: the GPU splits the passes over several launches and the lines over
// two group axes.
TEST_P(Select, TopkOfLongLinesAndManyLinesMatchesAStableSort) {
  // Every line is a row.
  struct Case {
    Shape shape;
    long dim;
    long k;
    double high;
  };
  // The value ranges are narrow enough to force ties: 3000 elements share 1000 values in the first
  // case, and 100000 per row share 2000 in the second. The first case also sorts the whole line,
  // as k equals its length.
  const Case cases[] = {{{3000}, 0, 3000, 500}, {{2, 100000}, 1, 7, 1000}, {{70000, 3}, 1, 2, 3}};
  for (const Case& c : cases) {
    const Values x = whole_numbers(c.shape.numel(), -c.high, c.high);
    const Tensor input = tensor(c.shape, x, kInt32);
    const long size = c.shape.dim(c.dim);
    const long lines = c.shape.numel() / size;
    for (const bool largest : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.shape << " k " << c.k << " " << largest);
      const auto [top, where] = input.topk(c.k, c.dim, largest);
      const Values values = values_of(top), positions = values_of(where);
      std::vector<long> order(size);
      for (long line = 0; line < lines; ++line) {
        std::iota(order.begin(), order.end(), 0);
        // Reading from line * size + i holds only while `dim` is the last dimension, so a new case
        // with another dimension would need different indexing.
        const auto at = [&](long i) { return x[line * size + i]; };
        // The stable sort keeps equal values in order of position, so no tie-break is needed, and
        // the Int32 input can't hold NaN. This is an independent check on the ordering that
        // ranks_before spells out.
        std::stable_sort(order.begin(), order.end(),
                         [&](long a, long b) { return largest ? at(a) > at(b) : at(a) < at(b); });
        for (long j = 0; j < c.k; ++j) {
          ASSERT_EQ(positions[line * c.k + j], order[j]) << line << " " << j;
          ASSERT_EQ(values[line * c.k + j], at(order[j])) << line << " " << j;
        }
      }
    }
  }
}

// ---- unique

TEST_P(Select, UniqueMatchesAMapOnAnyViewOfEveryType) {
  const Shape shape{4, 5};
  for (const dtype_t dtype : kAllTypes) {
    const Tensor input = tensor(shape, whole_numbers(20, 0, dtype == kBool ? 2 : 6), dtype);
    for (const Layout layout : kAllLayouts) {
      SCOPED_TRACE(testing::Message() << dtype << " " << layout);
      const Tensor view = with_layout(input, layout);
      const Values x = values_of(view);
      // The map keeps its keys ascending, which gives the sorted distinct values and their counts
      // in one pass. For {2, 0, 2} that is {0, 2} with counts {1, 2}, and the inverse below is {1,
      // 0, 1}. NaN can't be a key here, as it has no place in the order, so it is tested
      // separately.
      std::map<double, double> counted;
      for (double v : x) ++counted[v];
      Values distinct, counts, inverse;
      for (const auto& [value, count] : counted) {
        distinct.push_back(value);
        counts.push_back(count);
      }
      for (double v : x)
        inverse.push_back(std::lower_bound(distinct.begin(), distinct.end(), v) - distinct.begin());

      const auto [values, where, tally] = view.unique(true, true);
      EXPECT_EQ(values.dtype(), dtype);
      EXPECT_TRUE(has_values(values, {long(distinct.size())}, distinct));
      EXPECT_TRUE(has_values(tally, {long(distinct.size())}, counts));
      EXPECT_TRUE(has_values(where, shape, inverse));
      // Without the flags, the other two results are undefined tensors, not empty ones.
      const auto [alone, no_inverse, no_counts] = view.unique();
      EXPECT_TRUE(has_values(alone, distinct));
      EXPECT_FALSE(no_inverse.defined());
      EXPECT_FALSE(no_counts.defined());
    }
  }
}

TEST_P(Select, UniqueKeepsEachNaNApartAtTheEnd) {
  for (const dtype_t dtype : kFloatTypes) {
    SCOPED_TRACE(dtype);
    const auto [values, inverse, counts] = tensor({4}, {2, kNaN, 1, 2}, dtype).unique(true, true);
    EXPECT_TRUE(has_values(values, {1, 2, kNaN}));
    EXPECT_TRUE(has_values(counts, {1, 2, 1}));
    EXPECT_TRUE(has_values(inverse, {1, 2, 0, 1}));

    const auto [nans, nan_inverse, nan_counts] =
        tensor({5}, {kNaN, 1, kNaN, 1, kNaN}, dtype).unique(true, true);
    // The NaNs are not merged: each has count 1 and an entry of its own after the numbers, in
    // input order, so the inverse sends positions 0, 2, 4 to 1, 2, 3.
    EXPECT_TRUE(has_values(nans, {1, kNaN, kNaN, kNaN}));
    EXPECT_TRUE(has_values(nan_counts, {2, 1, 1, 1}));
    EXPECT_TRUE(has_values(nan_inverse, {1, 0, 2, 0, 3}));

    // The zero that comes first stands for both.
    const Values zero_first = values_of(std::get<0>(tensor({2}, {-0.0, 0.0}, dtype).unique()));
    ASSERT_EQ(zero_first.size(), 1u);
    EXPECT_TRUE(std::signbit(zero_first[0]));
  }
  const auto [flags, flag_inverse, flag_counts] = tensor({3}, {1, 0, 1}, kBool).unique(true, true);
  EXPECT_EQ(flags.dtype(), kBool);
  EXPECT_TRUE(has_values(flags, {0, 1}));
  EXPECT_TRUE(has_values(flag_counts, {1, 2}));
  EXPECT_TRUE(has_values(flag_inverse, {1, 0, 1}));
  // The order is signed: sorted as unsigned bytes, 0 would come before -128 and -1.
  EXPECT_TRUE(has_values(std::get<0>(tensor({3}, {-1, 0, -128}, dtype_t::Int8).unique()), {-128, -1, 0}));
}

// Inputs that hold the largest value of their type, infinities and NaN next to padding (five elements).
TEST_P(Select, UniqueKeepsTheTopOfEveryTypeApartFromPadding) {
  struct Case {
    dtype_t dtype;
    Values input, values, counts, inverse;
  };
  // Doubles represent each of these 32-bit limits exactly, so the expected values need no
  // rounding. In the Float64 case infinity must stay below NaN yet apart from the finite 3.4e38,
  // giving the inverse {2, 1, 0, 3, 1}.
  const Case cases[] = {
      {kInt32, {3, 1, 3, 2, 1}, {1, 2, 3}, {2, 1, 2}, {2, 0, 2, 1, 0}},
      {dtype_t::UInt8, {255, 0, 255, 255, 0}, {0, 255}, {2, 3}, {1, 0, 1, 1, 0}},
      {dtype_t::Int8, {127, -128, 127, 0, 127}, {-128, 0, 127}, {1, 1, 3}, {2, 0, 2, 1, 2}},
      {dtype_t::UInt32,
       {4294967295.0, 1, 4294967295.0, 1, 4000000000.0},
       {1, 4000000000.0, 4294967295.0},
       {2, 1, 2},
       {2, 0, 2, 0, 1}},
      {kInt32,
       {2147483647, -2147483648.0, 2147483647, 0, 0},
       {-2147483648.0, 0, 2147483647},
       {1, 2, 2},
       {2, 0, 2, 1, 1}},
      {dtype_t::Float32, {kInf, 1, kInf, -kInf, 1}, {-kInf, 1, kInf}, {1, 2, 2}, {2, 1, 2, 0, 1}},
      {dtype_t::Float64,
       {kNaN, kInf, 3.4e38, kNaN, kInf},
       {3.4e38, kInf, kNaN, kNaN},
       {1, 2, 1, 1},
       {2, 1, 0, 3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dtype << " " << c.input[0]);
    const auto [values, inverse, counts] = tensor({5}, c.input, c.dtype).unique(true, true);
    EXPECT_TRUE(has_values(values, c.values));
    EXPECT_TRUE(has_values(counts, c.counts));
    EXPECT_TRUE(has_values(inverse, c.inverse));
  }
}

// Runs that cross the blocks of the sort and of the scan.
TEST_P(Select, UniqueOfLongInputsMatchesAMap) {
  Values cycle(3000);
  // Cycles through 0, 5, 3, 1, 6, 4, 2, so equal values start out scattered and form seven runs of
  // 428 or 429 elements once sorted.
  for (long i = 0; i < 3000; ++i) cycle[i] = (i * 5) % 7;
  const Values inputs[] = {cycle, whole_numbers(100003, -300, 300)};
  for (const Values& x : inputs) {
    const long n = long(x.size());
    SCOPED_TRACE(n);
    std::map<double, long> counted;
    for (double v : x) ++counted[v];
    Values distinct, counts;
    for (const auto& [value, count] : counted) {
      distinct.push_back(value);
      counts.push_back(double(count));
    }
    const auto [values, inverse, tally] = tensor({n}, x, dtype_t::Float64).unique(true, true);
    EXPECT_TRUE(has_values(values, distinct));
    EXPECT_TRUE(has_values(tally, counts));
    const Values where = values_of(inverse);
    // Looking up the distinct value through the inverse must rebuild the input. As the distinct
    // values differ from each other, this fixes each index, and at() throws on one out of range
    // instead of reading past the end.
    for (long i = 0; i < n; ++i) ASSERT_EQ(distinct.at(std::size_t(where[i])), x[i]) << i;
  }
}

// ---- cat and stack

// Entry after entry along `dim`, block by block of each outer index.
Values cat_of(const std::vector<Tensor>& entries, long dim) {
  // An entry gives numel / outer consecutive elements for each index over the dimensions before
  // `dim`, and the result takes these blocks in turn. Joining {1, 2} and {1, 0}, both {2, 1},
  // along 1 has outer = 2 and blocks of one, giving 1, 1, 2, 0. `outer` is recomputed per entry
  // but must agree between them. Undefined entries add nothing, and `dim` must not be negative.
  std::vector<Values> parts;
  std::vector<long> blocks;
  long outer = 1;
  for (const Tensor& entry : entries) {
    if (!entry.defined()) continue;
    const Shape& shape = entry.shape();
    outer = 1;
    for (long d = 0; d < dim; ++d) outer *= shape.dim(d);
    parts.push_back(values_of(entry));
    blocks.push_back(shape.numel() / outer);
  }
  Values out;
  for (long o = 0; o < outer; ++o) {
    for (std::size_t e = 0; e < parts.size(); ++e) {
      out.insert(out.end(), parts[e].begin() + o * blocks[e], parts[e].begin() + (o + 1) * blocks[e]);
    }
  }
  return out;
}

TEST_P(Join, CatMatchesBlockLoopsOnAnyViewsOfEveryType) {
  for (const dtype_t dtype : kNumericTypes) {
    for (long dim = 0; dim < 3; ++dim) {
      for (const Layout layout : kAllLayouts) {
        SCOPED_TRACE(testing::Message() << dtype << " dim " << dim << " " << layout);
        std::vector<Tensor> entries;
        std::vector<long> total{3, 4, 5};
        total[dim] = 0;
        for (const long size : {2L, 1L, 3L}) {
          std::vector<long> dims{3, 4, 5};
          dims[dim] = size;
          total[dim] += size;
          const Shape shape(dims);
          // The layout moves on by the entry's size (2, 1 or 3), so the three entries of one call
          // have different layouts.
          entries.push_back(with_layout(tensor(shape, whole_numbers(shape.numel(), 0, 100), dtype),
                                        kAllLayouts[(static_cast<int>(layout) + size) % 6]));
          // An undefined tensor between real entries must be skipped without changing the result.
          if (size == 1) entries.emplace_back();
        }
        const Tensor joined = cat_tensors(entries, dim - 3);
        EXPECT_TRUE(joined.is_contiguous());
        EXPECT_TRUE(has_values(joined, Shape(total), cat_of(entries, dim)));
      }
    }
  }
  // A single entry is copied, not shared.
  const Tensor single = tensor({2, 3}, iota(6)).index({indexing::Slice{1, 2}});
  const Tensor copy = Tensor::cat({single}, 0);
  EXPECT_TRUE(has_values(copy, {1, 3}, {3, 4, 5}));
  EXPECT_EQ(copy.storage_offset(), 0);
  EXPECT_NE(copy.impl(), single.impl());
  EXPECT_TRUE(
      has_values(Tensor::cat({tensor({2}, {1, 2}, dtype_t::UInt8), tensor({1}, {1}, kBool)}), {1, 2, 1}));
  EXPECT_TRUE(has_values(
      Tensor::cat({tensor({2, 1}, {1, 2}, dtype_t::UInt8), tensor({2, 1}, {1, 0}, kBool)}, 1), {1, 1, 2, 0}));
}

TEST_P(Join, CatChecksEveryEntryFirst) {
  const Tensor a = tensor({2, 3}, iota(6));
  EXPECT_ERROR(cat_tensors(std::vector<Tensor>{a, a}, -3), "cat failed: dim out of range, rang=2, dim=-1");
  EXPECT_ERROR(cat_tensors(std::vector<Tensor>{a, a}, 2), "cat failed: dim out of range, rang=2, dim=2");
  // Sizes along the joined dimension may differ, so the mismatch is reported at dimension 1
  // although dimension 0 differs as well.
  EXPECT_ERROR(cat_tensors(std::vector<Tensor>{a, tensor({4, 5}, iota(20))}, 0),
               "cat failed: tensor shape mismatch at dim 1: [2, 3] ~ [4, 5]");
  EXPECT_ERROR(cat_tensors(std::vector<Tensor>{a, tensor({2, 3, 1}, iota(6))}, 0),
               "cat failed: tensor rank mismatch 2 ~ 3");
  EXPECT_ERROR(cat_tensors(std::vector<Tensor>{a, tensor({2, 3}, iota(6), dtype_t::Float64)}, 0),
               "const_data_ptr failed: invalid dtype Float32 ~ Float64");
  // Each device refuses Bool in its own words: the GPU by the shader of the path, a copy along dimension
  // 0 and a strided scatter elsewhere.
  const std::string cpu_bool = "result_props.dtype() is not supported in currect context";
  EXPECT_ERROR(cat_tensors(std::vector<Tensor>{tensor({1}, {1}, kBool), tensor({1}, {1}, kBool)}, 0),
               on_gpu() ? "COPY shader called with unsupported type Bool" : cpu_bool);
  EXPECT_ERROR(cat_tensors(std::vector<Tensor>{tensor({1, 1}, {1}, kBool), tensor({1, 1}, {1}, kBool)}, 1),
               on_gpu() ? "SCATTER shader called with unsupported type Bool" : cpu_bool);
  // The undefined entry comes first here, so the shape and rank to match must be taken from the
  // first defined one.
  EXPECT_TRUE(has_values(cat_tensors(std::vector<Tensor>{Tensor(), a}, 0), {2, 3}, iota(6)));
  // The GPU copies strided slabs of at most four dimensions; along dimension 0 the slabs are dense.
  const Tensor five = tensor({1, 1, 1, 2, 2}, iota(4));
  EXPECT_TRUE(
      has_values(cat_tensors(std::vector<Tensor>{five, five}, 0), {2, 1, 1, 2, 2}, {0, 1, 2, 3, 0, 1, 2, 3}));
  if (on_gpu()) {
    EXPECT_ERROR(cat_tensors(std::vector<Tensor>{five, five}, 1),
                 "cat failed: Vulkan cat supports up to 4D tensors, got rang=5");
  }
}

TEST_P(Join, StackInsertsTheNewDimensionAnywhere) {
  const Tensor a = tensor({2, 3}, iota(6));
  const Tensor b = tensor({2, 3}, iota(6, 10));
  // Stacking at 0 puts the tensors one after the other, at 1 it alternates rows, and at 2 it
  // alternates elements. The values of `b` start at 10, so the source of each element is plain.
  EXPECT_TRUE(has_values(Tensor::stack({a, b}, 0), {2, 2, 3}, {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15}));
  EXPECT_TRUE(has_values(Tensor::stack({a, b}, 1), {2, 2, 3}, {0, 1, 2, 10, 11, 12, 3, 4, 5, 13, 14, 15}));
  const Values last{0, 10, 1, 11, 2, 12, 3, 13, 4, 14, 5, 15};
  EXPECT_TRUE(has_values(Tensor::stack({a, b}, 2), {2, 3, 2}, last));
  EXPECT_TRUE(has_values(Tensor::stack({a, b}, -1), {2, 3, 2}, last));
  const Tensor t = with_layout(a, Layout::Transposed);
  EXPECT_TRUE(has_values(Tensor::stack({t, t}, 0), {2, 2, 3}, {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5}));
  // Entries of one layout, each read from its own storage.
  for (const Layout layout : kAllLayouts) {
    SCOPED_TRACE(testing::Message() << layout);
    const Tensor x = with_layout(a, layout);
    const Tensor y = with_layout(b, layout);
    const Tensor stacked = Tensor::stack({x, y}, 1);
    EXPECT_EQ(stacked.shape(), (Shape{2, 2, 3}));
    EXPECT_EQ(values_of(stacked), values_of(Tensor::stack({x.contiguous(), y.contiguous()}, 1)));
  }

  // Two dimensions leave three places to insert, 0 to 2, so 3 is too large. Negative values count
  // from the result's rank: -1 is 2, and -4 + 3 = -1 is refused, though the message prints the
  // inputs' rank of 2.
  EXPECT_ERROR(Tensor::stack({a, b}, 3), "stack failed: dim out of range, rang=2, dim=3");
  EXPECT_ERROR(Tensor::stack({a, b}, -4), "stack failed: dim out of range, rang=2, dim=-1");
  const Tensor square = tensor({3, 3}, iota(9));
  // Both tensors are {3, 3}, but the transpose has other strides, and stack requires matching
  // layouts as well as shapes. The loop above therefore gives x and y the same layout.
  EXPECT_ERROR(Tensor::stack({square, square.transpose2d()}, 0),
               "stack failed: incompatible tensor properties ");
  // Unlike cat, stack does not skip an undefined entry.
  EXPECT_ERROR(stack_tensors(std::vector<Tensor>{a, Tensor()}, 0), "Tensor is not defined!");
  EXPECT_ERROR(Tensor::stack({tensor({1}, {1}, kBool), tensor({1}, {0}, kBool)}),
               on_gpu() ? "COPY shader called with unsupported type Bool"
                        : "result_props.dtype() is not supported in currect context");
}

}  // namespace
}  // namespace quorl::test
