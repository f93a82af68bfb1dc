/*
 * Checks how tensors are indexed, written through an index, split, reshaped and flattened, and
 * which masks are refused. Tensors from arange_tensor hold in each element its own row-major
 * position, so the expected lists show directly which source elements a view reached. The
 * table-driven tests build a new tensor for each case because the writes change it. Failing calls
 * are checked by message or exception type, and index_put_ also for leaving its target unchanged.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "quorl/operations.h"
#include "support/errors.h"
#include "support/tensors.h"

namespace quorl::test {
namespace {

using indexing::Ellipsis;
using indexing::Index;
using indexing::None;
using indexing::Slice;

// A sum such as length + step - 1 overflows with this value, which puts size arithmetic that
// rounds up to the test.
constexpr long kHuge = std::numeric_limits<long>::max();

Tensor arange_tensor(const Shape& shape, dtype_t dtype = dtype_t::Int32) {
  return make_tensor(shape, iota(shape.numel()), dtype);
}

std::vector<long> sizes_along(const std::vector<Tensor>& pieces, long dim) {
  std::vector<long> sizes;
  sizes.reserve(pieces.size());
  for (const Tensor& piece : pieces) sizes.push_back(piece.shape().dim(dim));
  return sizes;
}

TEST(TensorIndex, ShapesOfItemLists) {
  const Tensor t = arange_tensor({2, 3, 4});
  EXPECT_EQ(t.index({Index{1}}).shape(), (Shape{3, 4}));
  EXPECT_TRUE(has_values(t.index({Ellipsis{}, Index{-1}}), {2, 3}, {3, 7, 11, 15, 19, 23}));
  // Step 2 over size 2 keeps one element, None adds a size of 1 and the index drops the 3, which
  // leaves the 4 whole.
  EXPECT_EQ(t.index({Slice{std::nullopt, std::nullopt, 2}, None{}, Index{0}}).shape(), (Shape{1, 1, 4}));
  // Block 1 starts at 12 and its rows 1 and 2 at 16 and 20. Step -3 takes columns 3 and 0, hence
  // 19, 16, 23, 20.
  EXPECT_TRUE(has_values(t.index({Index{-1}, Slice{1, std::nullopt, 1}, Slice{.step = -3}}), {2, 2},
                         {19, 16, 23, 20}));
  EXPECT_EQ(t.index({Ellipsis{}}).shape(), t.shape());
  EXPECT_EQ(t.index({None{}, Ellipsis{}, None{}}).shape(), (Shape{1, 2, 3, 4, 1}));
  // An empty list gives back the same implementation, not a new view.
  EXPECT_EQ(t.index({}).impl(), t.impl());
}

TEST(TensorIndex, RejectsBadItems) {
  const Tensor t = arange_tensor({3});
  // Valid indices for size 3 run from -3 to 2.
  EXPECT_THROW(t.index({Index{3}}), std::out_of_range);
  EXPECT_THROW(t.index({Index{-4}}), std::out_of_range);
  EXPECT_ERROR(t.index({Ellipsis{}, Ellipsis{}}), "Only one Ellipsis allowed in index");
  EXPECT_ERROR(arange_tensor({2, 2}).index({Index{0}, Index{0}, Index{0}}),
               "Too many indices for tensor of dimension 2, got 3");
  EXPECT_ERROR(t.index({Slice{.step = 0}}), "Slice step cannot be zero");
  // A step beyond the length selects one element.
  EXPECT_TRUE(has_values(t.index({Slice{.step = kHuge}}), {0}));
}

TEST(TensorIndex, WritesThroughTheViewReachTheSource) {
  Tensor t = arange_tensor({2, 3});
  Tensor row = t.index({Index{0}});
  fill(row, Scalar{-1});
  EXPECT_TRUE(has_values(t, {-1, -1, -1, 3, 4, 5}));
}

TEST(TensorIndexPut, WritesTheRegionOfTheItems) {
  // The value may differ from the region in sizes of 1: a {3, 1} value fills a row of 3. With step
  // -2 the region has columns 2 and 0 in that order, so 10 goes to column 2 and 11 to column 0.
  struct Case {
    std::vector<indexing::Item> items;
    Shape value_shape;
    Values expected;
  };
  const Case cases[] = {
      {{Index{0}}, {3}, {10, 11, 12, 3, 4, 5}},
      {{Index{0}}, {1, 3}, {10, 11, 12, 3, 4, 5}},
      {{Index{-1}}, {3, 1}, {0, 1, 2, 10, 11, 12}},
      {{None{}, Slice{0, 1, 1}}, {3}, {10, 11, 12, 3, 4, 5}},
      {{Ellipsis{}, Slice{.step = -2}}, {2, 2}, {11, 1, 10, 13, 4, 12}},
      {{Slice{}, Index{1}}, {2}, {0, 10, 2, 3, 11, 5}},
  };
  for (const Case& c : cases) {
    Tensor t = arange_tensor({2, 3});
    // Counts from 10, so written elements cannot be mistaken for the 0 to 5 already there.
    const Tensor value = make_tensor(c.value_shape, iota(c.value_shape.numel(), 10), dtype_t::Int32);
    // Comparing addresses shows that the call returns the tensor itself and not another handle.
    EXPECT_EQ(&t.index_put_(c.items, value), &t);
    EXPECT_TRUE(has_values(t, c.expected));
  }
  Tensor t = arange_tensor({2, 3});
  EXPECT_ERROR(t.index_put_({Index{0}}, arange_tensor({4})),
               "index_put_: value shape [4] doesn't match indexed shape [3]");
  EXPECT_THROW(t.index_put_({Index{2}}, arange_tensor({3})), std::out_of_range);
  EXPECT_ERROR(t.index_put_({Index{0}, Index{0}, Index{0}}, arange_tensor({1})), "Too many indices");
  // None of the failed calls above wrote to the tensor.
  EXPECT_TRUE(has_values(t, iota(6)));
}

TEST(TensorSplit, PiecesAreViewsOfTheSizesAsked) {
  struct Case {
    // A callable lets chunk and both forms of split share the checks. chunk rounds the piece size
    // up: 5 in 4 chunks gives pieces of 2, and so three pieces instead of four.
    std::function<std::vector<Tensor>(const Tensor&)> split;
    long length;
    std::vector<long> sizes;
  };
  const Case cases[] = {
      {[](const Tensor& t) { return t.chunk(4, 0); }, 5, {2, 2, 1}},
      {[](const Tensor& t) { return t.chunk(3, -1); }, 6, {2, 2, 2}},
      {[](const Tensor& t) { return t.chunk(kHuge, 0); }, 3, {1, 1, 1}},
      {[](const Tensor& t) { return t.split(2, 0); }, 5, {2, 2, 1}},
      {[](const Tensor& t) { return t.split(kHuge, 0); }, 5, {5}},
      {[](const Tensor& t) {
         return t.split({2, 3}, 0);
       },
       5,
       {2, 3}},
  };
  for (const Case& c : cases) {
    const Tensor t = arange_tensor({c.length});
    std::vector<Tensor> pieces = c.split(t);
    EXPECT_EQ(sizes_along(pieces, 0), c.sizes);
    // Writing through the last piece and reading the end of `t` shows that the piece is a view and
    // reaches the last element.
    fill(pieces.back(), Scalar{-1});
    EXPECT_EQ(values_of(t).back(), -1);
  }
  const Tensor five = arange_tensor({5});
  EXPECT_ERROR(five.split({2, 2}, 0), "split failed: sizes sum 4 != dim 0 size 5");
  EXPECT_ERROR(five.split({2, -1, 4}, 0), "split failed: negative size -1");
  // The first two sizes alone exceed the range of long, so the sum cannot simply be compared with
  // the length.
  EXPECT_ERROR(five.split({kHuge, kHuge, 1}, 0), "split failed: sizes sum overflows");
  // The sizes do sum to 5, but the empty piece would start at 5, one past the last index.
  EXPECT_THROW(five.split({5, 0}, 0), std::out_of_range);
  EXPECT_ERROR(five.split(0, 0), "split failed: split_size must be positive, got 0");
  EXPECT_ERROR(five.split(1, 1), "split failed: dim out of range, rang=1, dim=1");
  EXPECT_ERROR(five.chunk(0, 0), "chunk failed: n must be positive, got 0");
  EXPECT_ERROR(arange_tensor({2, 2}).chunk(2, 3), "chunk failed: dim out of range, rang=2, dim=3");
  // The message gives the dimension after the rank is added: -3 + 2 = -1.
  EXPECT_ERROR(arange_tensor({2, 2}).chunk(2, -3), "chunk failed: dim out of range, rang=2, dim=-1");
}

TEST(TensorReshape, InfersOneSizeAndFlattensARange) {
  const Tensor t = arange_tensor({2, 3, 2});
  EXPECT_EQ(t.reshape({-1, 4}).shape(), (Shape{3, 4}));
  EXPECT_EQ(t.view({4, -1}).shape(), (Shape{4, 3}));
  EXPECT_ERROR(t.reshape({-1, 5}), "numel");
  EXPECT_ERROR(t.reshape({-1, -1}), "Shape::transform got several negative indices");
  // A view of a copy would not be a view.
  EXPECT_THROW(t.transpose(0, 2).view({12}), Exception);
  // Element [i, j, k] of the transposed tensor is 6k + 2j + i, and reshape keeps that logical
  // order.
  EXPECT_TRUE(has_values(t.transpose(0, 2).reshape({12}), {0, 6, 2, 8, 4, 10, 1, 7, 3, 9, 5, 11}));

  const Tensor cube = arange_tensor({2, 3, 4});
  EXPECT_EQ(cube.flatten(1, -1).shape(), (Shape{2, 12}));
  EXPECT_EQ(cube.flatten().shape(), (Shape{24}));
  // A range of one dimension has nothing to merge, so the same implementation comes back.
  EXPECT_EQ(cube.flatten(0, 0).impl(), cube.impl());
  EXPECT_ERROR(cube.flatten(2, 1), "Tensor::flatten failed: start_dim cannot come after end_dim");
  EXPECT_ERROR(cube.flatten(3, 3),
               "Tensor::flatten failed: start_dim must be in range [0, 3), but got start_dim=3");
  EXPECT_ERROR(cube.flatten(0, -4),
               "Tensor::flatten failed: end_dim must be in range [0, 3), but got end_dim=-1");
  // The permuted strides are {1, 12, 4}, so the first two dimensions cannot be merged without a
  // copy, which must follow the logical order of the view.
  EXPECT_TRUE(has_values(cube.permute({2, 0, 1}).flatten(0, 1), {8, 3},
                         values_of(cube.permute({2, 0, 1}).contiguous())));
}

TEST(TensorMaskSelect, ChecksTheMaskFirst) {
  // Each bad mask passes the checks before the one it is meant for: the Int32 mask has a fitting
  // size, the rank 3 mask is Bool, and the last is Bool with a fitting rank but size 2 against 3.
  const Tensor t = arange_tensor({3, 2});
  EXPECT_ERROR(t.mask_select_leading(Tensor()), "Tensor is not defined!");
  EXPECT_ERROR(t.mask_select_leading(arange_tensor({3})),
               "masked indexing failed: mask must have Bool dtype, got Int32");
  EXPECT_ERROR(t.mask_select_leading(make_tensor({3, 2, 1}, Values(6, 1), dtype_t::Bool)),
               "masked indexing failed: mask rank 3 exceeds input rank 2");
  EXPECT_ERROR(t.mask_select_leading(make_tensor({2}, {1, 1}, dtype_t::Bool)),
               "masked indexing failed: mask dim 0 size 2 != input dim size 3");
}

}  // namespace
}  // namespace quorl::test
