/*
 * Checks the shape, stride and offset arithmetic of tensor views on TensorProperties alone,
 * without any elements. The tests build properties with chosen strides, apply one operation or a
 * short series, and compare the outcome as a Geometry with numbers worked out by hand. Refused
 * arguments are checked by their error text, which often shows the dimension after negative values
 * have been resolved. The tests share only the small helpers at the top and don't depend on each
 * other's order.
 */
#include "quorl/tensor_props.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <stdexcept>

#include "support/errors.h"

namespace quorl {
namespace {

using Dims = std::vector<long>;
// An open slice bound, short enough for the tables and calls below.
constexpr std::optional<long> none = std::nullopt;
constexpr long kLongMax = std::numeric_limits<long>::max();
constexpr long kLongMin = std::numeric_limits<long>::min();

std::string text_of(const TensorProperties& props) {
  std::ostringstream stream;
  stream << props;
  return stream.str();
}

// Fixes device, dtype and device id, so that the tests differ only in geometry. Strides are passed
// as given and may be other than dense.
TensorProperties props_of(const Shape& shape, const Dims& strides, long offset = 0) {
  return TensorProperties(shape, strides, offset, device_t::CPU, dtype_t::Float32, 0);
}

// Shape, strides and offset of a view.
struct Geometry {
  Dims dims;
  Dims strides;
  long offset;
  // Compares all three parts at once, so one expectation covers a whole view.
  bool operator==(const Geometry&) const = default;
};

// GoogleTest prints a Geometry with this when a comparison fails. It must stay in the namespace of
// the type to be found.
std::ostream& operator<<(std::ostream& stream, const Geometry& g) {
  stream << Shape(g.dims) << " strides " << Shape(g.strides) << " offset " << g.offset;
  return stream;
}

Geometry geometry_of(const TensorProperties& props) {
  return {props.shape().dims(), props.strides(), props.offset()};
}

TEST(TensorProperties, ConstructionAndPrinting) {
  const TensorProperties dense(Shape{2, 3}, device_t::CPU, dtype_t::Float32, 0);
  // Dense strides are the products of the later sizes: 3 for the rows and 1 for the columns.
  EXPECT_EQ(geometry_of(dense), (Geometry{{2, 3}, {3, 1}, 0}));
  EXPECT_TRUE(dense.contiguous());
  EXPECT_EQ(text_of(dense), "shape:[2, 3], dtype:Float32, device:CPU, device_id:0\n");

  // Only the strides decide contiguity. The offset of 5 is the same in both lines.
  EXPECT_FALSE(props_of({2, 3}, {1, 2}, 5).contiguous());
  EXPECT_TRUE(props_of({2, 3}, {3, 1}, 5).contiguous());

  const TensorProperties scalar(Shape(Dims{}), device_t::GPU, dtype_t::Int8, 1);
  EXPECT_EQ(text_of(scalar), "shape:[], dtype:Int8, device:GPU, device_id:1\n");
  // Values outside the enumerations print without an error: nothing for the dtype, a fixed text
  // for the device.
  EXPECT_EQ(text_of(TensorProperties(Shape{4}, device_t{0}, dtype_t{9}, 3)),
            "shape:[4], dtype:, device:Unknown device, device_id:3\n");
  EXPECT_EQ(args_to_string("x ", dense, "y"), "x shape:[2, 3], dtype:Float32, device:CPU, device_id:0\ny");
}

TEST(TensorProperties, SettersChangeOnlyTheirField) {
  const TensorProperties original(Shape{2, 3});
  TensorProperties copy = original.clone();
  copy.with_dtype(dtype_t::Float64).with_device(device_t::GPU).with_device_id(2);
  EXPECT_EQ(original.dtype(), dtype_t::Float32);
  EXPECT_EQ(copy.dtype(), dtype_t::Float64);
  EXPECT_EQ(copy.device(), device_t::GPU);
  EXPECT_EQ(copy.device_id(), 2);

  TensorProperties strided = props_of({2, 3}, {1, 2}, 7);
  // A new shape brings dense strides, {1, 2} becoming {3, 1}, but the offset of 7 stays.
  strided.with_shape(Shape{2, 3});
  EXPECT_EQ(geometry_of(strided), (Geometry{{2, 3}, {3, 1}, 7}));
  EXPECT_TRUE(strided.contiguous());
  EXPECT_ERROR(strided.with_shape(Shape{2, -1}),
               "TensorProperties can't be constructed with unreal shape [2, -1]");
  // The refused shape has left the earlier geometry in place.
  EXPECT_EQ(geometry_of(strided), (Geometry{{2, 3}, {3, 1}, 7}));
  strided.with_shape(Shape(Dims{}));
  EXPECT_EQ(geometry_of(strided), (Geometry{{}, {}, 7}));

  TensorProperties moved(Shape{2, 3});
  // Contiguity is worked out again when the strides change, and an offset alone doesn't end it.
  moved.with_offset(4);
  EXPECT_TRUE(moved.contiguous());
  moved.with_strides({1, 2});
  EXPECT_FALSE(moved.contiguous());
  EXPECT_EQ(moved.offset(), 4);
  EXPECT_ERROR(moved.with_strides({1}), "TensorLayout failed: 1 strides for shape [2, 3]");
}

TEST(TensorProperties, Squeeze) {
  const TensorProperties props = props_of({2, 1, 3}, {3, 3, 1}, 4);
  // The dimension goes together with its stride, and the other strides are kept. Dimension -2 of
  // three is dimension 1.
  EXPECT_EQ(geometry_of(props.squeeze(1)), (Geometry{{2, 3}, {3, 1}, 4}));
  EXPECT_EQ(geometry_of(props.squeeze(-2)), (Geometry{{2, 3}, {3, 1}, 4}));
  EXPECT_ERROR(props.squeeze(0),
               "TensorProperties::squeeze failed the given dim is not 1, shape=[2, 1, 3], dim=0");
  // The message names the resolved dimension: -3 is reported as 0.
  EXPECT_ERROR(props.squeeze(-3),
               "TensorProperties::squeeze failed the given dim is not 1, shape=[2, 1, 3], dim=0");
  EXPECT_ERROR(props.squeeze(3), "squeeze dim out of range");
  EXPECT_ERROR(props.squeeze(-4), "squeeze dim out of range");
  // Squeezing the last dimension is allowed here and leaves rank 0, for which the next check finds
  // no valid dimension.
  EXPECT_EQ(TensorProperties(Shape{1}).squeeze(0).shape().rang(), 0);
  EXPECT_ERROR(TensorProperties(Shape(Dims{})).squeeze(0), "squeeze dim out of range");
}

TEST(TensorProperties, Unsqueeze) {
  const TensorProperties props = props_of({2, 3}, {3, 1});
  // The new stride is 6 wherever the dimension is put, even at the end. With size 1 no step is
  // taken along it, so it doesn't affect which elements are shown.
  EXPECT_EQ(geometry_of(props.unsqueeze(0)), (Geometry{{1, 2, 3}, {6, 3, 1}, 0}));
  EXPECT_EQ(geometry_of(props.unsqueeze(-3)), (Geometry{{1, 2, 3}, {6, 3, 1}, 0}));
  EXPECT_EQ(geometry_of(props.unsqueeze(1)), (Geometry{{2, 1, 3}, {3, 6, 1}, 0}));
  EXPECT_EQ(geometry_of(props.unsqueeze(2)), (Geometry{{2, 3, 1}, {3, 1, 6}, 0}));
  EXPECT_EQ(geometry_of(props.unsqueeze(-1)), (Geometry{{2, 3, 1}, {3, 1, 6}, 0}));
  // For rank 2 the valid values run from -3 to 2, one more at each end than for squeeze, because
  // there are three places to insert.
  EXPECT_ERROR(props.unsqueeze(3), "unsqueeze dim out of range");
  EXPECT_ERROR(props.unsqueeze(-4), "unsqueeze dim out of range");
  EXPECT_EQ(geometry_of(props_of({1, 4}, {4, 1}).unsqueeze(0)), (Geometry{{1, 1, 4}, {4, 4, 1}, 0}));
  const TensorProperties scalar(Shape(Dims{}));
  EXPECT_EQ(geometry_of(scalar.unsqueeze(0)), (Geometry{{1}, {1}, 0}));
  EXPECT_EQ(geometry_of(scalar.unsqueeze(-1)), (Geometry{{1}, {1}, 0}));
  EXPECT_ERROR(scalar.unsqueeze(1), "unsqueeze dim out of range");
  EXPECT_ERROR(scalar.unsqueeze(-2), "unsqueeze dim out of range");
}

TEST(TensorProperties, Expand) {
  // Shapes are aligned at the right. A new leading dimension gets stride 0, so each of its rows
  // shows the same elements.
  EXPECT_EQ(geometry_of(props_of({3}, {1}).expand({2, 3})), (Geometry{{2, 3}, {0, 1}, 0}));
  const TensorProperties column = props_of({2, 1}, {1, 1}, 3);
  EXPECT_EQ(geometry_of(column.expand({2, 4})), (Geometry{{2, 4}, {1, 0}, 3}));
  // -1 keeps the existing size, here 2.
  EXPECT_EQ(geometry_of(column.expand({-1, 4})), (Geometry{{2, 4}, {1, 0}, 3}));
  // A size 1 dimension that stays at 1 keeps its stride of 5. Only growth sets it to 0.
  EXPECT_EQ(geometry_of(props_of({1}, {5}).expand({1})), (Geometry{{1}, {5}, 0}));
  EXPECT_EQ(geometry_of(props_of({1}, {5}).expand({3, 1})), (Geometry{{3, 1}, {0, 5}, 0}));
  const TensorProperties scalar(Shape(Dims{}));
  EXPECT_EQ(geometry_of(scalar.expand(Shape(Dims{}))), (Geometry{{}, {}, 0}));

  EXPECT_ERROR(props_of({2, 3}, {3, 1}).expand({4}),
               "TensorProperties::expand failed: target rank (1) must be >= tensor rank (2)");
  // A new leading dimension has no existing size for -1 to keep.
  EXPECT_ERROR(props_of({3}, {1}).expand({-1, 3}),
               "TensorProperties::expand failed: -1 is not allowed for the new leading dimension 0");
  EXPECT_ERROR(props_of({2, 3}, {3, 1}).expand({2, 4}),
               "TensorProperties::expand failed: dim 1 has size 3 which cannot be expanded to 4");
  // The dimension in the message counts in the target: the size 3 is dimension 0 of the source but
  // dimension 1 of {5, 4}.
  EXPECT_ERROR(props_of({3}, {1}).expand({5, 4}),
               "TensorProperties::expand failed: dim 1 has size 3 which cannot be expanded to 4");
  EXPECT_ERROR(props_of({3}, {1}).expand({-2, 3}),
               "TensorProperties can't be constructed with unreal shape [-2, 3]");
  EXPECT_ERROR(props_of({1}, {1}).expand({-3}),
               "TensorProperties can't be constructed with unreal shape [-3]");
  Shape zero{2, 3};
  // The zero goes in after construction, so the error expected below comes from expand.
  zero.update_dim(0, 0);
  EXPECT_ERROR(props_of({3}, {1}).expand(zero), "Shape dim can't be zero");
}

// For rows with size 0 an exception is expected, and stride and offset are not read.
struct SliceCase {
  std::optional<long> start;
  std::optional<long> end;
  long step;
  long size;  // 0: out of range
  long stride;
  long offset;
};

TEST(TensorProperties, SliceOfFive) {
  // Each row is start, end, step, then the expected size, stride and offset. In {-2, none, 1} the
  // start resolves to 3, which leaves elements 3 and 4: size 2 and offset 3. With a negative step
  // a negative end means just before element 0, so {3, -2, -1} gives four elements.
  const SliceCase table[] = {
      {1, 4, 1, 3, 1, 1},
      {none, none, 2, 3, 2, 0},
      {-2, none, 1, 2, 1, 3},
      {none, -1, 1, 4, 1, 0},
      {-7, 2, 1, 2, 1, 0},
      {none, none, -1, 5, -1, 4},
      {none, none, -2, 3, -2, 4},
      {3, 0, -1, 3, -1, 3},
      {3, -2, -1, 4, -1, 3},
      {7, none, -1, 5, -1, 4},
      {-1, none, -1, 5, -1, 4},
      {3, 1, 1, 0, 0, 0},
      {10, none, 1, 0, 0, 0},
      {1, 3, -1, 0, 0, 0},
      // A step beyond the length selects one element, without overflow.
      {none, none, kLongMax, 1, kLongMax, 0},
      {2, none, kLongMax, 1, kLongMax, 2},
      {none, none, kLongMin, 1, kLongMin, 4},
      {kLongMin, kLongMax, 1, 5, 1, 0},
      {kLongMax, kLongMin, -1, 5, -1, 4},
  };
  // With stride 1 and offset 0, the resulting stride is the step itself and the offset is the
  // first selected position.
  const TensorProperties five = props_of({5}, {1});
  for (const SliceCase& c : table) {
    // All rows share the same expectations, so a failure needs this text to show which row it was.
    const std::string name = "start " + (c.start ? std::to_string(*c.start) : "none") + " end " +
                             (c.end ? std::to_string(*c.end) : "none") + " step " + std::to_string(c.step);
    if (c.size == 0) {
      EXPECT_THROW(five.slice(0, c.start, c.end, c.step), std::out_of_range) << name;
      continue;
    }
    EXPECT_EQ(geometry_of(five.slice(0, c.start, c.end, c.step)), (Geometry{{c.size}, {c.stride}, c.offset}))
        << name;
  }
  // EXPECT_THROW above sees only the type, so the message is checked once here.
  try {
    five.slice(0, 3, 1, 1);
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "Slice index is out of range");
  }
  EXPECT_ERROR(five.slice(0, none, none, 0), "Slice step cannot be zero");
  EXPECT_ERROR(five.slice(1, none, none, 1), "Slice dim must be between 0 and 1");
  // Slice takes no negative dimension, unlike squeeze and unsqueeze.
  EXPECT_ERROR(five.slice(-1, none, none, 1), "Slice dim must be between 0 and 1");
}

TEST(TensorProperties, SlicesCombine) {
  const TensorProperties matrix = props_of({2, 6}, {6, 1});
  const TensorProperties stepped = matrix.slice(1, 1, 5, 2);
  // Selects columns 1 and 3: stride 1 * 2 and offset 1, with the row stride still 6.
  EXPECT_EQ(geometry_of(stepped), (Geometry{{2, 2}, {6, 2}, 1}));
  EXPECT_FALSE(stepped.contiguous());
  // Offsets add up, 2 + 3 = 5, and the size goes from 10 to 8 to 5.
  EXPECT_EQ(geometry_of(props_of({10}, {1}).slice(0, 2, none, 1).slice(0, 3, none, 1)),
            (Geometry{{5}, {1}, 5}));
  // The reversal gives stride -3 from offset 27. The second slice starts one step in, at 27 - 3 =
  // 24, and doubles the stride to -6.
  EXPECT_EQ(geometry_of(props_of({10}, {3}).slice(0, none, none, -1).slice(0, 1, none, 2)),
            (Geometry{{5}, {-6}, 24}));
  // One element of a wide stride: the product would overflow, and no step is ever taken along it.
  EXPECT_EQ(geometry_of(props_of({5}, {2}).slice(0, 1, none, kLongMax)), (Geometry{{1}, {2}, 2}));
}

TEST(TensorProperties, PermuteDims) {
  const TensorProperties props = props_of({2, 3, 4}, {12, 4, 1}, 3);
  // Sizes and strides move together and the offset stays. Both orders mean the same, as -1
  // resolves to 2.
  for (const Dims& order : {Dims{2, 0, 1}, Dims{-1, 0, 1}}) {
    const TensorProperties permuted = permute_dims(props, order);
    EXPECT_EQ(geometry_of(permuted), (Geometry{{4, 2, 3}, {1, 12, 4}, 3}));
    EXPECT_FALSE(permuted.contiguous());
  }
  EXPECT_TRUE(permute_dims(props, {0, 1, 2}).contiguous());
  EXPECT_ERROR(permute_dims(props, {0, 1}), "permute failed: number of dims (2) must match tensor rank (3)");
  EXPECT_ERROR(permute_dims(props, {0, 3, 1}), "permute failed: dim out of range, rang=3, dim=3");
  // -4 is reported after adding the rank, as -1.
  EXPECT_ERROR(permute_dims(props, {0, -4, 1}), "permute failed: dim out of range, rang=3, dim=-1");
  EXPECT_ERROR(permute_dims(props, {0, -3, 1}), "permute failed: dim 0 appears more than once");
  // Dimensions are checked from left to right and the first bad one is reported: here the repeated
  // 0, in the next line the 5.
  EXPECT_ERROR(permute_dims(props, {0, 0, 5}), "permute failed: dim 0 appears more than once");
  EXPECT_ERROR(permute_dims(props, {5, 0, 0}), "permute failed: dim out of range, rang=3, dim=5");
  const TensorProperties scalar(Shape(Dims{}), device_t::GPU, dtype_t::Int32, 1);
  // Rank 0 accepts an empty order, and device, dtype and device id come through unchanged.
  EXPECT_EQ(permute_dims(scalar, {}), scalar);
}

}  // namespace
}  // namespace quorl
