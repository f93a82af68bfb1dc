/*
 * Checks `repeat`, `index_put_`, `scatter_` and `scatter_add_` against results written out by hand
 * or computed with plain loops. Operands are placed in different layouts, and results are compared
 * in logical order, except where a test reads the whole base to catch writes outside a view. After
 * refused writes the main target is compared with its old values. The backends differ for Bool
 * targets, ranks above four and scatter positions out of range, and `on_gpu()` picks the expected
 * outcome there.
 */
#include <functional>

#include "support/backend_test.h"

namespace quorl::test {
namespace {

using indexing::Slice;

QUORL_BACKEND_SUITE(Index, devices());

// The tiling by its definition: element (i, j) of the result is element (i mod rows, j mod columns).
Values tiled(const Values& source, long rows, long columns, long row_count, long column_count) {
  Values result;
  // For a 2 by 3 source tiled twice each way, element (3, 4) comes from row 3 % 2 = 1 and column 4
  // % 3 = 1, which is source[4].
  for (long i = 0; i < rows * row_count; ++i) {
    for (long j = 0; j < columns * column_count; ++j)
      result.push_back(source[i % rows * columns + j % columns]);
  }
  return result;
}

TEST_P(Index, RepeatTilesAnyLayoutInItsLogicalOrder) {
  const Values source = iota(6);
  const Tensor dense = tensor({2, 3}, source);
  for (const Layout layout : kAllLayouts) {
    SCOPED_TRACE(layout);
    const Tensor view = with_layout(dense, layout);
    // Read back from the view, so the expectation follows the view's own elements and not the
    // storage order.
    const Values logical = values_of(view);
    EXPECT_TRUE(has_values(view.repeat({2, 2}), {4, 6}, tiled(logical, 2, 3, 2, 2)));
    // With fewer counts than dimensions the counts line up with the last ones, so the rows are
    // left alone and only the columns double.
    EXPECT_TRUE(has_values(view.repeat({2}), {2, 6}, tiled(logical, 2, 3, 1, 2)));
    Values twice = logical;
    twice.insert(twice.end(), logical.begin(), logical.end());
    // An extra leading count adds a dimension, and the whole block is laid down twice in a row.
    EXPECT_TRUE(has_values(view.repeat({2, 1, 1}), {2, 2, 3}, twice));
  }
  EXPECT_TRUE(has_values(tensor({2}, {0, 1}, dtype_t::Bool).repeat({3}), {0, 1, 0, 1, 0, 1}));
  EXPECT_ERROR(dense.repeat({2, 0}), "Shape dim can't be zero");
}

TEST_P(Index, IndexPutWritesTheSlicedRegionInRowMajorOrder) {
  struct Case {
    const char* name;
    std::vector<indexing::Item> items;
    // The number of elements in the region; the values are passed as a flat tensor of this length
    // and spread over the region row by row.
    long count;
    Values expected;
  };
  const Values zeros(20, 0);
  // The rows case fills elements 5 to 14 with 1 to 10. The stepped case gives each row two
  // consecutive values in columns 1 and 3, so row 1 puts 3 and 4 at elements 6 and 8.
  const Case cases[] = {
      {"rows",
       {Slice{1, 3}},
       10,
       [] {
         Values v(20, 0);
         for (int i = 0; i < 10; ++i) v[5 + i] = i + 1;
         return v;
       }()},
      {"stepped columns",
       {Slice{}, Slice{1, std::nullopt, 2}},
       8,
       [] {
         Values v(20, 0);
         for (int r = 0, k = 1; r < 4; ++r) {
           v[r * 5 + 1] = k++;
           v[r * 5 + 3] = k++;
         }
         return v;
       }()},
  };
  for (const Case& c : cases) {
    for (const Layout layout : kWritableLayouts) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << layout);
      Tensor target = with_layout(tensor({4, 5}, zeros), layout);
      target.index_put_(c.items, tensor({c.count}, iota(c.count, 1)));
      EXPECT_TRUE(has_values(target, c.expected));
    }
  }

  // A start far before the beginning is clamped to it, inside a view that starts within its base.
  Tensor base = tensor({20}, Values(20, 0));
  // Counting from the end gives -100 + 10 = -90, which is clamped to the view's first element. The
  // step of 2 then reaches base elements 5, 7, 9, 11 and 13; clamping to the base's start would
  // write outside the view.
  base.index({Slice{5, 15}}).index_put_({Slice{-100, std::nullopt, 2}}, tensor({5}, iota(5, 1)));
  EXPECT_TRUE(has_values(base, {0, 0, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 0, 0, 0, 0, 0}));

  Tensor target = tensor({2, 5}, Values(10, 0));
  // The region is both rows, ten elements, so nine values are refused. The call goes to the
  // implementation directly.
  EXPECT_ERROR(target.impl()->index_put({0}, {0}, {2}, {1}, *tensor({9}, iota(9)).impl()),
               "index_put: value tensor numel 9 doesn't match sliced tensor numel 10");
  EXPECT_ERROR(target.index_put_({Slice{0, 2}}, tensor({10}, iota(10), dtype_t::Float64)),
               on_gpu() ? "Vulkan Tensor op failed:: incompatible data types!"
                        : "const_data_ptr failed: invalid dtype Float32 ~ Float64");
  if (on_gpu()) {
    // `make_tensor` gives a CPU tensor here, unlike `tensor`, which follows the device of the
    // suite.
    EXPECT_ERROR(target.index_put_({Slice{0, 2}}, make_tensor({10}, iota(10))),
                 "index_put on GPU tensor requires GPU values");
    Tensor wide = tensor({1, 1, 1, 1, 2}, {0, 0});
    EXPECT_ERROR(wide.index_put_({Slice{}}, tensor({2}, {1, 2})),
                 "Vulkan index_put doesn't support tensor ranks > 4");
  }
  // None of the refused assignments may have written part of its region.
  EXPECT_TRUE(has_values(target, Values(10, 0)));
  Tensor flags = tensor({2}, {0, 0}, dtype_t::Bool);
  if (on_gpu()) {
    // The GPU moves Bool elements as bytes.
    flags.index_put_({Slice{0, 1}}, tensor({1}, {1}, dtype_t::Bool));
    EXPECT_TRUE(has_values(flags, {1, 0}));
  } else {
    EXPECT_ERROR(flags.index_put_({Slice{0, 1}}, tensor({1}, {1}, dtype_t::Bool)),
                 "sliced_props.dtype() is not supported in currect context");
  }
  Tensor bytes = tensor({2}, {0, 0}, dtype_t::UInt8);
  // A Bool value is accepted into a UInt8 target on both backends, although Float64 into Float32
  // is refused above.
  bytes.index_put_({Slice{1, 2}}, tensor({1}, {1}, dtype_t::Bool));
  EXPECT_TRUE(has_values(bytes, {0, 1}));
}

TEST_P(Index, ScatterAddSumsEveryContributionIntoAnyLayout) {
  // Along dimension 0 source element (i, j) goes to row index(i, j) of column j. In column 0 both
  // contributions land in row 0, giving 1 + 4 = 5 when added and the later 4 when stored.
  const Tensor index = tensor({2, 3}, {0, 1, 2, 0, 0, 2}, dtype_t::Int32);
  const Tensor source = tensor({2, 3}, {1, 2, 3, 4, 5, 6});
  for (const Layout layout : kWritableLayouts) {
    SCOPED_TRACE(layout);
    Tensor target = with_layout(tensor({3, 3}, Values(9, 0)), layout);
    target.scatter_add_(0, index, with_layout(source, layout));
    EXPECT_TRUE(has_values(target, {5, 5, 0, 0, 2, 0, 0, 0, 9}));

    Tensor stored = with_layout(tensor({3, 3}, Values(9, 0)), layout);
    stored.scatter_(0, index, source);
    EXPECT_TRUE(has_values(stored, {4, 5, 0, 0, 2, 0, 0, 0, 6}));
  }
  Tensor bytes = tensor({1}, {100}, dtype_t::Int8);
  bytes.scatter_add_(0, tensor({1}, {0}, dtype_t::Int32), tensor({1}, {100}, dtype_t::Int8));
  // Sums wrap in the element type: 100 + 100 = 200 becomes 200 - 256 = -56.
  EXPECT_TRUE(has_values(bytes, {-56}));
}

// Rows that share the target's elements take turns in row order, over more groups than run at once.
TEST_P(Index, ScatterIntoAnExpandedTargetFollowsTheRowOrder) {
  // The largest total is 4096 * 4095 = 16773120, just under 2^24, so the Float32 sums stay exact.
  // More rows could make the result depend on rounding.
  constexpr long kRows = 4096;
  Values positions;
  Values values;
  for (long i = 0; i < kRows; ++i) {
    positions.insert(positions.end(), {0, 1, 2});
    values.insert(values.end(), {static_cast<double>(i), 2.0 * static_cast<double>(i), 1});
  }
  const Tensor index = tensor({kRows, 3}, positions, dtype_t::Int32);
  const Tensor source = tensor({kRows, 3}, values);
  const Tensor sums = tensor({1, 3}, {0, 0, 0});
  // The {1, 3} tensor is seen as 4096 rows, so row i of the source writes the same three elements
  // as the other rows.
  Tensor added = sums.expand({kRows, 3});
  added.scatter_add_(1, index, source);
  EXPECT_TRUE(has_values(sums, {kRows * (kRows - 1) / 2.0, kRows * (kRows - 1), kRows}));
  const Tensor last = tensor({1, 3}, {0, 0, 0});
  Tensor written = last.expand({kRows, 3});
  written.scatter_(1, index, source);
  // The last row, 4095, must win: 4095, 8190 and 1.
  EXPECT_TRUE(has_values(last, {kRows - 1, 2 * (kRows - 1), 1}));
}

TEST_P(Index, ScatterChecksEverythingBeforeItWrites) {
  Tensor target = tensor({3, 3}, Values(9, 0));
  const Tensor source = tensor({1, 3}, {5, 6, 7});
  const Tensor index = tensor({1, 3}, {0, 1, 2}, dtype_t::Int32);
  // A negative dimension has the rank added before the check, so the message reports -3 + 2 = -1.
  EXPECT_ERROR(target.scatter_(-3, index, source), "scatter_ failed: dim out of range, got dim=-1, ndims=2");
  EXPECT_ERROR(target.scatter_(2, index, source), "scatter_ failed: dim out of range, got dim=2, ndims=2");
  EXPECT_ERROR(target.scatter_(0, index, tensor({3}, {5, 6, 7})),
               "scatter_ failed: src rank 1 doesn't match self rank 2");
  EXPECT_ERROR(target.scatter_(0, tensor({1, 3}, {0, 1, 2}), source),
               "scatter_ failed: index must be Int32, got Float32");
  EXPECT_ERROR(target.scatter_(0, index, tensor({2, 2}, iota(4))),
               "scatter_ failed: src shape [2, 2] doesn't match index shape [1, 3]");
  // The index is four columns wide but the target has three, and columns are not redirected when
  // scattering along dimension 0.
  EXPECT_ERROR(target.scatter_add_(0, tensor({1, 4}, {0, 0, 0, 0}, dtype_t::Int32), tensor({1, 4}, iota(4))),
               "scatter_ failed: ");
  Tensor flags = tensor({2}, {0, 0}, dtype_t::Bool);
  EXPECT_ERROR(flags.scatter_(0, tensor({1}, {0}, dtype_t::Int32), tensor({1}, {1}, dtype_t::Bool)),
               "props_.dtype() is not supported in currect context");
  EXPECT_TRUE(has_values(flags, {0, 0}));
  EXPECT_TRUE(has_values(target, Values(9, 0)));

  if (on_gpu()) {
    EXPECT_ERROR(target.scatter_(0, make_tensor({1, 3}, {0, 1, 2}, dtype_t::Int32), source),
                 "scatter_ failed: index must be on GPU device 0, got CPU device 0");
    Tensor wide = tensor({1, 1, 1, 1, 2}, {0, 0});
    EXPECT_ERROR(wide.scatter_(4, tensor({1, 1, 1, 1, 1}, {0}, dtype_t::Int32), tensor({1, 1, 1, 1, 1}, {1})),
                 "Vulkan scatter_ doesn't support tensor ranks > 4");
  }
  EXPECT_TRUE(has_values(target, Values(9, 0)));

  // The GPU skips positions outside the dimension, since checking them would make the host wait. The CPU
  // refuses the call before it writes, also when the bad position comes after good ones.
  const Tensor outside = tensor({1, 3}, {0, -1, 3}, dtype_t::Int32);
  if (on_gpu()) {
    // Only the first position is valid, so just the 5 is written. The -1 does not count from the
    // end as a negative dimension does.
    target.scatter_(0, outside, source);
    EXPECT_TRUE(has_values(target, {5, 0, 0, 0, 0, 0, 0, 0, 0}));
  } else {
    EXPECT_ERROR(target.scatter_(0, outside, source),
                 "scatter_ failed: index out of bounds, got index=-1, dim_size=3");
    // The bad position comes last here, so a check made while writing would already have stored 5
    // and 6.
    EXPECT_ERROR(target.scatter_add_(0, tensor({1, 3}, {0, 1, 3}, dtype_t::Int32), source),
                 "scatter_ failed: index out of bounds, got index=3, dim_size=3");
    EXPECT_TRUE(has_values(target, Values(9, 0)));
  }

  // Dimension -1 means the columns. Both values go to column 2 of row 0, where the later 9 wins;
  // the 5 remains only where the GPU wrote it above.
  target.scatter_(-1, tensor({1, 2}, {2, 2}, dtype_t::Int32), tensor({1, 2}, {8, 9}));
  EXPECT_TRUE(has_values(target, {on_gpu() ? 5.0 : 0.0, 0, 9, 0, 0, 0, 0, 0, 0}));
}

// Scatter by its definition, through the target view's own strides into its base's elements.
Values scattered(Values base, const TensorProperties& view, long dim, const Shape& index_shape,
                 const Values& index, const Values& source, bool add) {
  for (long i = 0; i < index_shape.numel(); ++i) {
    // Row and column of the i-th index element. The one along `dim` is then replaced by the stored
    // position, and the other is kept.
    long coords[2] = {i / index_shape.dim(1), i % index_shape.dim(1)};
    coords[dim] = static_cast<long>(index[i]);
    // Offset and strides count elements. The transposed {4, 6} base has strides {1, 6}, so view
    // element (0, 2) is base element 12.
    double& element = base[view.offset() + coords[0] * view.strides()[0] + coords[1] * view.strides()[1]];
    element = add ? element + source[i] : source[i];
  }
  return base;
}

TEST_P(Index, ScatterWritesOnlyTheElementsOfItsView) {
  struct View {
    const char* name;
    std::function<Tensor(const Tensor&)> make;
  };
  const View views[] = {
      {"transposed", [](const Tensor& t) { return t.transpose2d(); }},
      {"offset reversed columns",
       [](const Tensor& t) {
         // Rows 1 to 3 and columns 5, 3 and 1: offset 6 + 5 = 11 with strides {6, -2}.
         return t.index({Slice{1, 4}, Slice{std::nullopt, std::nullopt, -2}});
       }},
  };
  // A strided index and source, with repeated positions along both dimensions.
  const Values index_values = {2, 0, 1, 2, 2, 0};
  const Values source_values = {1, 2, 3, 4, 5, 6};
  // Transposing makes the index and source strided too, with shape {2, 3}. An implementation that
  // read their storage in order would pair values with the wrong places.
  const Tensor index = tensor({3, 2}, index_values, dtype_t::Int32).transpose2d();
  const Tensor source = tensor({3, 2}, source_values).transpose2d();
  const Values index_order = values_of(index);
  const Values source_order = values_of(source);
  for (const View& view : views) {
    for (const long dim : {0L, 1L}) {
      for (const bool add : {false, true}) {
        SCOPED_TRACE(testing::Message() << view.name << ", dim " << dim << (add ? ", add" : ""));
        Tensor base = tensor({4, 6}, iota(24));
        Tensor target = view.make(base);
        // In the transposed view along dimension 1, row 0 has positions 2, 1, 2 and values 1, 3,
        // 5. Base element 12 therefore becomes 5 when stored and 12 + 1 + 5 = 18 when added.
        const Values expected =
            scattered(iota(24), target.properties(), dim, index.shape(), index_order, source_order, add);
        add ? target.scatter_add_(dim, index, source) : target.scatter_(dim, index, source);
        EXPECT_TRUE(has_values(base, expected));
      }
    }
  }
}

TEST_P(Index, ScatterHandlesLongRowsAndSourcesInItsOwnStorage) {
  constexpr long kLong = 100000;
  Tensor counts = tensor({kLong}, Values(kLong, 0), dtype_t::Int32);
  // The 100000 contributions all go to element 0, so a lost update would show as a smaller count.
  counts.scatter_add_(0, tensor({kLong}, Values(kLong, 0), dtype_t::Int32),
                      tensor({kLong}, Values(kLong, 1), dtype_t::Int32));
  Values expected(kLong, 0);
  expected[0] = kLong;
  EXPECT_TRUE(has_values(counts, expected));

  Values reversed(kLong);
  for (long i = 0; i < kLong; ++i) reversed[i] = static_cast<double>(kLong - 1 - i);
  Tensor row = tensor({1, kLong}, Values(kLong, -1));
  // Position 99999 - i receives i, so the result equals the index list itself. The initial -1
  // would reveal an element that was never written.
  row.scatter_(1, tensor({1, kLong}, reversed, dtype_t::Int32), tensor({1, kLong}, iota(kLong)));
  EXPECT_TRUE(has_values(row, reversed));

  // Each element moves one place on, read before any is written.
  Tensor ring = tensor({5}, iota(5));
  // The source is the target itself. Writing while reading would pass the first 0 along the ring
  // instead of moving each value one place.
  ring.scatter_(0, tensor({5}, {1, 2, 3, 4, 0}, dtype_t::Int32), ring);
  EXPECT_TRUE(has_values(ring, {4, 0, 1, 2, 3}));
}

}  // namespace
}  // namespace quorl::test
