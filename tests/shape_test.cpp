/*
 * Checks shapes, strides, the mapping between indices and storage positions, and the broadcasting
 * rules. A Shape keeps its element count in step with its sizes, and each change that would
 * overflow the count has to fail with the shape untouched. Strides count elements and a layout
 * adds an offset to them, so one storage can be seen as dense, transposed or expanded. Several
 * expectations use products near 2^63, which needs a 64-bit long.
 */
#include "quorl/shape.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "quorl/index_utils.h"
#include "quorl/tensor_layout.h"
#include "support/errors.h"

namespace quorl {
namespace {

using Dims = std::vector<long>;
constexpr long kLongMax = std::numeric_limits<long>::max();

// Gives the text that operator<< prints.
template <class T>
std::string text_of(const T& value) {
  std::ostringstream stream;
  stream << value;
  return stream.str();
}

TEST(Shape, QueriesAndPrinting) {
  const Shape shape{2, 3, 4};
  EXPECT_EQ(shape.rang(), 3);
  EXPECT_EQ(shape.numel(), 24);
  EXPECT_FALSE(shape.empty());
  EXPECT_EQ(text_of(shape), "[2, 3, 4]");
  // Negative positions count from the end, so with three dimensions -3 to 2 are valid.
  EXPECT_EQ(shape.dim(-1), 4);
  EXPECT_EQ(shape.dim(-3), 2);
  EXPECT_THROW(shape.dim(3), std::out_of_range);
  EXPECT_THROW(shape.dim(-4), std::out_of_range);

  // With no dimensions the product is 1, yet empty() is true: it tells that there are no sizes to
  // go through, not that there are no elements.
  const Shape scalar(Dims{});
  EXPECT_EQ(scalar.rang(), 0);
  EXPECT_EQ(scalar.numel(), 1);
  EXPECT_TRUE(scalar.empty());
  EXPECT_EQ(text_of(scalar), "[]");
  EXPECT_THROW(scalar.dim(0), std::out_of_range);

  EXPECT_EQ(text_of(Shape{5}), "[5]");
  // A negative size is kept as it is and enters the product, here -1 * 4. Such shapes serve as
  // requests to transform.
  const Shape inferred{-1, 4};
  EXPECT_EQ(inferred.numel(), -4);
  EXPECT_EQ(text_of(inferred), "[-1, 4]");
  // The count is 2^32, whose low 32 bits are all zero, so an int would make this shape look empty.
  const Shape wide{65536, 65536};
  EXPECT_EQ(wide.numel(), 4294967296L);
  EXPECT_FALSE(wide.empty());
  EXPECT_EQ(Shape({2, 3}), Shape(Dims{2, 3}));
  EXPECT_NE(Shape({2, 3}), Shape({3, 2}));
}

TEST(Shape, RejectsZeroSizesAndOverflowingCounts) {
  EXPECT_ERROR(Shape({2, 0, 3}), "Shape dim can't be zero");
  EXPECT_ERROR(Shape(Dims{2, 0, 3}), "Shape dim can't be zero");
  // 2^32 * 2^31 is 2^63, one more than a long can hold. With 2^31 - 1 as the second size the count
  // is 2^63 - 2^32 and fits.
  EXPECT_ERROR(Shape({1L << 32, 1L << 31}), "Shape element count overflows: [4294967296, 2147483648]");
  EXPECT_ERROR(Shape({-(1L << 32), 1L << 32}), "Shape element count overflows");
  EXPECT_EQ(Shape({1L << 32, (1L << 31) - 1}).numel(), (1L << 32) * ((1L << 31) - 1));
}

TEST(Shape, MutatorsRecountAndRejectBadPositions) {
  Shape shape{2, 3};
  // A position equal to the rank appends, which the other mutators refuse.
  shape.add_dim(2, 7);
  EXPECT_EQ(shape, Shape({2, 3, 7}));
  EXPECT_EQ(shape.numel(), 42);
  shape.add_dim(0, 5);
  EXPECT_EQ(shape, Shape({5, 2, 3, 7}));
  shape.remove_dim(3);
  shape.remove_dim(0);
  EXPECT_EQ(shape, Shape({2, 3}));
  EXPECT_EQ(shape.numel(), 6);

  // Unlike the constructors, update_dim accepts 0. The shape then counts as empty and prints
  // without its sizes. The next update must multiply all sizes again, since 2 * 5 = 10 can't be
  // worked out from a count of 0.
  shape.update_dim(1, 0);
  EXPECT_EQ(shape.numel(), 0);
  EXPECT_TRUE(shape.empty());
  EXPECT_EQ(text_of(shape), "[]");
  shape.update_dim(1, 5);
  EXPECT_EQ(shape.numel(), 10);

  Shape one{5};
  one.remove_dim(0);
  EXPECT_EQ(one.rang(), 0);
  EXPECT_EQ(one.numel(), 1);

  Shape three{2, 3, 4};
  three.swap_dims(0, 2);
  EXPECT_EQ(three, Shape({4, 3, 2}));
  EXPECT_EQ(three.numel(), 24);
  three.swap_dims(1, 1);
  EXPECT_EQ(three, Shape({4, 3, 2}));

  // Each failure leaves the shape as it was.
  Shape same{2, 3};
  EXPECT_ERROR(same.add_dim(3, 7), "Shape::add_dim failed the given dim is not suitable, rang=2, dim=3");
  EXPECT_ERROR(same.add_dim(-1, 7), "Shape::add_dim failed the given dim is not suitable, rang=2, dim=-1");
  EXPECT_ERROR(same.remove_dim(2), "Shape::remove_dim failed the given dim is not suitable, rang=2, dim=2");
  EXPECT_ERROR(same.remove_dim(-1), "Shape::remove_dim failed the given dim is not suitable, rang=2, dim=-1");
  EXPECT_ERROR(same.update_dim(2, 1),
               "Shape::update_dim failed the given dim is not suitable, rang=2, dim=2");
  EXPECT_ERROR(same.update_dim(-3, 1),
               "Shape::update_dim failed the given dim is not suitable, rang=2, dim=-3");
  EXPECT_ERROR(same.swap_dims(0, 2),
               "Shape::swap_dims failed with incorrect index, rang=2, dim_a=0, dim_b=2");
  EXPECT_ERROR(same.swap_dims(2, 0),
               "Shape::swap_dims failed with incorrect index, rang=2, dim_a=2, dim_b=0");
  EXPECT_ERROR(same.swap_dims(-1, 0),
               "Shape::swap_dims failed with incorrect index, rang=2, dim_a=-1, dim_b=0");
  // The new count is checked before the sizes change; otherwise the comparison below would find
  // the huge size in place.
  EXPECT_ERROR(same.add_dim(0, kLongMax), "Shape element count overflows");
  EXPECT_ERROR(same.update_dim(0, kLongMax), "Shape element count overflows");
  EXPECT_EQ(same, Shape({2, 3}));
  EXPECT_EQ(same.numel(), 6);

  // Removing a 0 can uncover a product that does not fit.
  Shape hidden{1L << 40, 1, 1};
  hidden.update_dim(1, 0);
  hidden.update_dim(2, 1L << 40);
  // The 0 keeps the count at 0 while both outer sizes are 2^40. Without it the product would be
  // 2^80, so the removal is refused and the 0 stays.
  EXPECT_ERROR(hidden.remove_dim(1), "Shape element count overflows");
  EXPECT_EQ(hidden.dims(), (Dims{1L << 40, 0, 1L << 40}));
  EXPECT_EQ(hidden.numel(), 0);
}

TEST(Shape, TransformInfersTheNegativeSize) {
  const Shape shape{2, 3, 4};
  // The negative size becomes the count divided by the product of the others, here 24 / 4 = 6. Its
  // value doesn't matter, so -5 below works like -1.
  EXPECT_EQ(shape.transform({-1, 4}), Shape({6, 4}));
  EXPECT_EQ(shape.transform({2, -1, 4}), Shape({2, 3, 4}));
  EXPECT_EQ(shape.transform({24, -1}), Shape({24, 1}));
  EXPECT_EQ(shape.transform({-5, 6}), Shape({4, 6}));
  // The division drops the remainder: 24 / 5 gives 4, and the result holds 20 elements. A caller
  // that needs all 24 has to compare the counts itself.
  EXPECT_EQ(shape.transform({-1, 5}), Shape({4, 5}));
  EXPECT_EQ(Shape(Dims{}).transform({-1}), Shape({1}));
  // Here 24 / 25 gives 0, which is no valid size.
  EXPECT_ERROR(shape.transform({-1, 25}), "Shape::transform got invalid dims, numel 24 != 25");
  EXPECT_ERROR(shape.transform({-1, -1}), "Shape::transform got several negative indices");
  EXPECT_ERROR(shape.transform({0, -1}), "Shape dim can't be zero");
  EXPECT_ERROR(shape.transform({-1, 1L << 32, 1L << 32}), "Shape element count overflows");
}

// Const calls on a shared shape must be able to run at the same time. Each thread writes its own
// element, and the sum is 105 + 0 because empty() is false.
TEST(Shape, ReadsFromManyThreadsSeeOneCount) {
  const Shape shape{3, 5, 7};
  std::vector<long> counts(4);
  std::vector<std::thread> threads;
  threads.reserve(counts.size());
  for (long& count : counts) threads.emplace_back([&] { count = shape.numel() + shape.empty(); });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counts, (Dims{105, 105, 105, 105}));
}

// Each stride is the product of the sizes after it, so {2, 3, 4} gives 12, 4, 1.
TEST(Strides, RowMajorAndContiguity) {
  EXPECT_EQ(make_continuous_strides(Shape(Dims{})), Dims{});
  EXPECT_EQ(make_continuous_strides({2, 3, 4}), (Dims{12, 4, 1}));
  EXPECT_EQ(make_continuous_strides({5}), (Dims{1}));
  EXPECT_EQ(make_continuous_strides({3, 1, 4}), (Dims{4, 4, 1}));

  struct Case {
    Shape shape;
    Dims strides;
    bool contiguous;
  };
  // A dimension of size 1 is never stepped along, so its stride, 99 or 0 here, doesn't affect
  // contiguity. Strides of 0 or -1 on a longer dimension do break it. The offset 7 used below has
  // no influence.
  const Case cases[] = {{{2, 3}, {3, 1}, true},       {{2, 3}, {1, 2}, false}, {{1, 3}, {99, 1}, true},
                        {{2, 1, 3}, {3, 0, 1}, true}, {{3}, {0}, false},       {{3}, {-1}, false},
                        {Shape(Dims{}), {}, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(is_contiguous(c.shape, c.strides), c.contiguous) << c.shape;
    EXPECT_EQ(TensorLayout(c.shape, c.strides, 7).contiguous(), c.contiguous) << c.shape;
  }
  EXPECT_ERROR(is_contiguous({2, 3}, {1}), "is_contiguous failed: 1 strides for shape [2, 3]");
  EXPECT_ERROR(TensorLayout(Shape{2, 3}, Dims{3, 1, 1}, 0),
               "TensorLayout failed: 3 strides for shape [2, 3]");
  const TensorLayout dense(Shape{2, 3});
  EXPECT_EQ(dense.strides(), (Dims{3, 1}));
  EXPECT_EQ(dense.offset(), 0);
  EXPECT_TRUE(dense.contiguous());
}

TEST(Layout, RavelAndUnravel) {
  const TensorLayout layout(Shape{2, 3}, {3, 1}, 10);
  // The position is 10 + 1 * 3 + 2 * 1 = 15. Indices are not checked against the sizes, so row 5
  // gives 25.
  EXPECT_EQ(layout.idxravel({1, 2}), 15);
  EXPECT_EQ(layout.idxravel({5, 0}), 25);
  EXPECT_ERROR(layout.idxravel({1}), "idxravel failed: incompatible sizes 1 != 2");
  // The offset is taken off first: 14 - 10 = 4, which is row 1, column 1. Position 9 lies before
  // the offset, and -1 / 3 truncates to 0 with -1 left for the column.
  EXPECT_EQ(layout.idxunravel(14), (Dims{1, 1}));
  EXPECT_EQ(layout.idxunravel(9), (Dims{0, -1}));

  const TensorLayout scalar(Shape(Dims{}), {}, 4);
  EXPECT_EQ(scalar.idxravel(Dims{}), 4);
  EXPECT_EQ(scalar.idxunravel(99), Dims{});

  struct Case {
    Shape shape;
    Dims strides;
    long position;
    Dims index;
  };
  // The largest stride is divided out first, whatever its dimension. For strides {1, 8, 2}, 13
  // gives 13 / 8 = 1 with 5 left, then 5 / 2 = 2 with 1 left, then 1, so the index is {1, 1, 2}. A
  // stride of 0 or a size of 1 gives index 0, and a position past the end gives an index out of
  // range, such as row 2 of 2.
  const Case cases[] = {
      {{2, 3}, {3, 1}, 4, {1, 1}},           {{2, 3}, {3, 1}, 5, {1, 2}},
      {{2, 3}, {3, 1}, 6, {2, 0}},           {{3, 2}, {1, 3}, 4, {1, 1}},  // transposed
      {{4, 3}, {0, 1}, 2, {0, 2}},           {{3, 1, 4}, {4, 4, 1}, 9, {2, 0, 1}},
      {{2, 3, 4}, {1, 8, 2}, 13, {1, 1, 2}},
  };
  for (const Case& c : cases) {
    const TensorLayout case_layout(c.shape, c.strides, 0);
    EXPECT_EQ(case_layout.idxunravel(c.position), c.index) << c.shape << " at " << c.position;
  }
  EXPECT_EQ(TensorLayout(Shape{3, 2}, {1, 3}, 0).idxravel({1, 1}), 4);

  // For dense layouts the two mappings undo each other on every position from the offset on.
  for (const Shape& shape : {Shape{4}, Shape{2, 3, 4}, Shape{3, 1, 2}, Shape{1, 1}}) {
    const TensorLayout row_major(shape, make_continuous_strides(shape), 3);
    for (long p = 3; p < 3 + shape.numel(); ++p) EXPECT_EQ(row_major.idxravel(row_major.idxunravel(p)), p);
  }
}

TEST(Broadcast, Shapes) {
  struct Case {
    Shape a;
    Shape b;
    std::optional<Shape> result;
  };
  const Shape none(Dims{});
  // Sizes are matched from the last dimension backwards, and each pair must be equal or contain a
  // 1. So {4, 1, 5} with {3, 1} gives {4, 3, 5}, while {2, 3} with {2} fails because 3 meets 2.
  // The order of the operands doesn't matter, and a mismatch is an empty result rather than an
  // error.
  const Case cases[] = {{none, none, none},
                        {none, {3}, Shape{3}},
                        {{2, 3}, {3}, Shape{2, 3}},
                        {{2, 1}, {1, 3}, Shape{2, 3}},
                        {{4, 1, 5}, {3, 1}, Shape{4, 3, 5}},
                        {{2, 3}, {2}, std::nullopt},
                        {{2, 3}, {3, 2}, std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(make_broadcast_shape(c.a, c.b), c.result) << c.a << " with " << c.b;
    EXPECT_EQ(make_broadcast_shape(c.b, c.a), c.result) << c.b << " with " << c.a;
  }
}

// Added leading dimensions and stretched sizes of 1 get stride 0, so the same element is read
// again. The rest keep the source's own strides: {5, 7} for {2, 1} becomes {5, 0}. A size of 1
// that is not stretched keeps its 7.
TEST(Broadcast, StridesFromRealStrides) {
  EXPECT_EQ(make_broadcast_strides_from_real({2, 3}, {3}, {1}), (Dims{0, 1}));
  EXPECT_EQ(make_broadcast_strides_from_real({4, 2, 3}, {2, 3}, {6, 2}), (Dims{0, 6, 2}));
  EXPECT_EQ(make_broadcast_strides_from_real({2, 3}, {2, 1}, {5, 7}), (Dims{5, 0}));
  EXPECT_EQ(make_broadcast_strides_from_real({1}, {1}, {7}), (Dims{7}));
  EXPECT_ERROR(make_broadcast_strides_from_real({3}, {2, 3}, {3, 1}),
               "source shape [2, 3] has more dimensions than target shape [3]");
  EXPECT_ERROR(make_broadcast_strides_from_real({2, 3}, {2, 3}, {1}), "1 strides for source shape [2, 3]");
}

// Here the source strides are taken as row-major, so {2, 1} has 1, 1 and becomes 0, 1, 0. In
// contrast to the function above, a size of 1 gets stride 0 even when the target is 1 too.
TEST(Broadcast, StridesOfADenseSource) {
  EXPECT_EQ(make_broadcast_strides({2, 3}, {3}), (Dims{0, 1}));
  EXPECT_EQ(make_broadcast_strides({2, 3}, {1, 3}), (Dims{0, 1}));
  EXPECT_EQ(make_broadcast_strides({4, 2, 3}, {2, 1}), (Dims{0, 1, 0}));
  EXPECT_EQ(make_broadcast_strides({1}, {1}), (Dims{0}));
  EXPECT_EQ(make_broadcast_strides({2, 4, 3}, {4, 3}), (Dims{0, 3, 1}));
  EXPECT_ERROR(make_broadcast_strides({2, 3}, {4}),
               "make_broadcast_strides filed: shapes are not broadcastable [2, 3] ~ [4]");
  // Broadcasting works in one direction: the source may grow to the target, but the target may not
  // have fewer dimensions.
  EXPECT_ERROR(make_broadcast_strides({3}, {2, 3}),
               "make_broadcast_strides filed: shapes are not broadcastable [3] ~ [2, 3]");
}

}  // namespace
}  // namespace quorl
