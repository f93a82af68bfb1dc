/*
 * Checks the three-operand select `condition.where(x, y)` and the in-place `masked_fill_` through
 * one parameterised suite. Expected values are either literals or come from a plain row-major loop
 * over values read back with values_of, so a result is compared with arithmetic done outside the
 * tensor code. The where tests go from broadcasting and dtypes to exact bits, memory layouts and
 * the order of checks. The masked_fill_ tests add scalar conversion, writes through views and the
 * rule that a refused call leaves the tensor as it was.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "quorl/index_utils.h"
#include "support/backend_test.h"

namespace quorl::test {
namespace {

using indexing::Index;
using indexing::Slice;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

QUORL_BACKEND_SUITE(Where, devices());

// Reference for where(): visits the output in row-major order and maps each flat position back to
// one position per operand. With an output of {2, 3} and a condition of {2, 1}, position 4 lies in
// row 1, so it reads c[1].
Values selected(const Shape& shape, const Tensor& condition, const Tensor& input, const Tensor& other) {
  const Values c = values_of(condition);
  const Values x = values_of(input);
  const Values y = values_of(other);
  Values expected;
  for (long i = 0; i < shape.numel(); ++i) {
    const bool take = c[broadcast_source(shape, condition.shape(), i)] != 0;
    expected.push_back(take ? x[broadcast_source(shape, input.shape(), i)]
                            : y[broadcast_source(shape, other.shape(), i)]);
  }
  return expected;
}

TEST_P(Where, SelectsAcrossBroadcastShapes) {
  // The shapes {2, 1}, {3} and {1} meet in {2, 3}: row 0 is true and takes 1, 2, 3, and row 1 is
  // false and repeats the single 9.
  const Tensor condition = tensor({2, 1}, {1, 0}, dtype_t::Bool);
  const Tensor result = condition.where(tensor({3}, {1, 2, 3}), tensor({1}, {9}));
  EXPECT_EQ(result.dtype(), dtype_t::Float32);
  EXPECT_TRUE(has_values(result, {2, 3}, {1, 2, 3, 9, 9, 9}));

  // All three broadcast along the last dimension is an ordinary case.
  const Tensor column = tensor({2, 1}, {0, 1}, dtype_t::Int32);
  // Row 0 is false and takes the shared 7; row 1 is true and takes its own 6.
  EXPECT_TRUE(has_values(column.where(tensor({2, 1}, {5, 6}), tensor({1}, {7})), {2, 1}, {7, 6}));
  EXPECT_TRUE(has_values(tensor({1}, {1}).where(tensor({1}, {5}), tensor({4}, iota(4))), {4}, {5, 5, 5, 5}));
}

TEST_P(Where, EveryConditionTypeCountsNonZeroAndNaNAsTrue) {
  const Values flags = {kNaN, -0.0, 0, 1, -1, -128, 0.5};
  const Values x = iota(7, 10);
  const Values y = iota(7, 20);
  for (const dtype_t cond_type : kAllTypes) {
    for (const dtype_t value_type : kNumericTypes) {
      SCOPED_TRACE(testing::Message() << cond_type << " chooses " << value_type);
      const Tensor condition = tensor({7}, flags, cond_type);
      Values expected;
      // The flags are read back after storage as cond_type, because 0.5 need not stay nonzero in
      // an integer type. The expectation follows the stored flag, not the literal.
      const Values stored = values_of(condition);
      // NaN != 0 already holds in IEEE comparison, and isnan spells the rule out. -0.0 equals 0,
      // so it picks y.
      for (long i = 0; i < 7; ++i) expected.push_back(stored[i] != 0 || std::isnan(stored[i]) ? x[i] : y[i]);
      const Tensor result = condition.where(tensor({7}, x, value_type), tensor({7}, y, value_type));
      EXPECT_EQ(result.dtype(), value_type);
      EXPECT_TRUE(has_values(result, {7}, expected));
    }
  }
}

TEST_P(Where, ValuesAreCopiedBitForBit) {
  const float payload = std::bit_cast<float>(0x7fc12345U);
  const Tensor input = Tensor::from_blob(std::vector<float>{payload, -0.0F}.data(), props({2}));
  const Tensor result = tensor({2}, {1, 1}, dtype_t::Bool).where(input, tensor({2}, {3, 4}));
  const Tensor host = result.cpu();
  // NaN compares unequal even to itself, so only the bits can show that the payload survived
  // rather than being replaced by a default NaN.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(host.index({Index{0}}).item<float>()), 0x7fc12345U);
  // -0.0 == 0.0 holds, so a comparison of values would miss a lost sign.
  EXPECT_TRUE(std::signbit(host.index({Index{1}}).item<float>()));
}

TEST_P(Where, ReadsEveryLayoutInPlaceAndSplitsLongRows) {
  struct Case {
    Shape condition;
    Shape input;
    Shape other;
  };
  // The first three cases all give {6, 40, 50}. In the third no operand has that shape by itself,
  // so every one of them is stretched.
  const Case cases[] = {
      {{6, 40, 50}, {6, 40, 50}, {6, 40, 50}},
      {{40, 1}, {6, 40, 50}, {50}},
      {{1, 50}, {40, 1}, {6, 1, 1}},
      // One row of far more than one piece.
      {{1, 100000}, {100000}, {1}},
  };
  for (const Case& c : cases) {
    for (const dtype_t dtype : {dtype_t::Float64, dtype_t::UInt8}) {
      const Tensor condition = random(c.condition, dtype_t::Int8, -1.5, 1.5);
      const Tensor input = random(c.input, dtype, 0, 100);
      const Tensor other = random(c.other, dtype, 0, 100);
      for (const Layout layout : kAllLayouts) {
        SCOPED_TRACE(testing::Message() << c.condition << c.input << c.other << dtype << " " << layout);
        const Tensor a = with_layout(condition, layout);
        const Tensor x = with_layout(input, layout);
        const Tensor y = with_layout(other, layout);
        const Tensor result = a.where(x, y);
        // Shape and expectation are taken from the tensors after with_layout, not from the case.
        // make_broadcast_shape joins two shapes at a time, hence the nesting.
        const Shape shape = *make_broadcast_shape(*make_broadcast_shape(a.shape(), x.shape()), y.shape());
        ASSERT_TRUE(result.is_contiguous());
        ASSERT_TRUE(has_values(result, shape, selected(shape, a, x, y)));
      }
    }
  }
}

TEST_P(Where, ChecksInOrderBeforeAnyWork) {
  const Tensor condition = tensor({2, 3}, iota(6), dtype_t::Bool);
  const Tensor f32 = tensor({3}, iota(3));
  EXPECT_ERROR(condition.where(f32, tensor({3}, iota(3), dtype_t::Float64)),
               "TensorImpl::where failed: input and other must have the same dtype");
  // Both dtype and shape are wrong here, and the dtype message must win.
  EXPECT_ERROR(condition.where(tensor({4}, iota(4)), tensor({4, 5}, iota(20), dtype_t::Float64)),
               "TensorImpl::where failed: input and other must have the same dtype");
  // The GPU's message begins without "TensorImpl::".
  EXPECT_ERROR(condition.where(tensor({4}, iota(4)), f32),
               "where failed: shapes are not broadcastable [2, 3] ~ [4]");
  // The condition and input first join to [2, 3], and the message reports that joined shape
  // against other, not the condition's own [2, 1].
  EXPECT_ERROR(tensor({2, 1}, {1, 0}).where(tensor({1, 3}, iota(3)), tensor({4, 3}, iota(12))),
               "where failed: shapes are not broadcastable [2, 3] ~ [4, 3]");
  // Bool values are refused, but only after the shapes: the first call below has both faults and
  // reports the shape, the second has shapes that fit and reports the dtype.
  const Tensor flags = tensor({3}, {1, 0, 1}, dtype_t::Bool);
  EXPECT_ERROR(condition.where(flags, tensor({4}, iota(4), dtype_t::Bool)),
               "where failed: shapes are not broadcastable");
  EXPECT_ERROR(condition.where(flags, flags), "x_impl.props_.dtype() is not supported in currect context");
  if (!on_gpu()) return;
  // This shape would broadcast with {2, 3}, so the rank alone causes the refusal, whether the
  // tensor is the input or the condition.
  const Tensor five = tensor({1, 1, 1, 2, 3}, iota(6));
  EXPECT_ERROR(condition.where(five, f32), "Vulkan where doesn't support tensor ranges > 4");
  EXPECT_ERROR(five.where(f32, f32), "Vulkan where doesn't support tensor ranges > 4");
  EXPECT_ERROR(condition.where(f32, make_tensor({3}, iota(3))),
               "TensorImpl::where failed: incompatible devices");
}

TEST_P(Where, MaskedFillWritesTheConvertedValueWhereTheMaskIsSet) {
  const Tensor base = tensor({2, 3}, {1, 2, 3, 4, 5, 6});
  struct Case {
    Shape mask_shape;
    Values mask;
    Values expected;
  };
  // The mask stretches to the tensor's {2, 3}: {0, 1, 0} of shape {3} replaces column 1, the
  // values 2 and 5, while {1, 0} of shape {2, 1} fills row 0.
  const Case cases[] = {
      {{2, 3}, {1, 0, 1, 0, 1, 0}, {0.5, 2, 0.5, 4, 0.5, 6}},
      {{3}, {0, 1, 0}, {1, 0.5, 3, 4, 0.5, 6}},
      {{2, 1}, {1, 0}, {0.5, 0.5, 0.5, 4, 5, 6}},
      {{1}, {1}, Values(6, 0.5)},
      {{1, 3}, {0, 0, 0}, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask_shape);
    Tensor t = base.clone();
    t.masked_fill_(tensor(c.mask_shape, c.mask, dtype_t::Bool), 0.5F);
    EXPECT_TRUE(has_values(t, {2, 3}, c.expected));
  }

  struct Conversion {
    dtype_t dtype;
    Scalar value;
    double stored;
  };
  // Fractions are cut towards zero, then integers wrap to the width of the dtype: 300.7 becomes
  // 300 and 300 - 256 = 44, 200 becomes 200 - 256 = -56, and -1.5 becomes -1, which is 2^32 - 1
  // unsigned. Float32 cannot hold 2^24 + 1, so 16777217 rounds to 16777216.
  const Conversion conversions[] = {
      {dtype_t::Int32, 2.9, 2},
      {dtype_t::Int32, -2.9F, -2},
      {dtype_t::UInt8, -1, 255},
      {dtype_t::UInt8, 300, 44},
      {dtype_t::UInt8, -1.0F, 255},
      {dtype_t::Int8, static_cast<unsigned char>(200), -56},
      {dtype_t::Int8, 300.7F, 44},
      {dtype_t::UInt32, -1.5F, 4294967295.0},
      {dtype_t::Float32, true, 1},
      {dtype_t::Float32, 16777217, 16777216},
      {dtype_t::Float64, 0.1F, double(0.1F)},
      // Out of range: the values of x86-64's own conversions, reached without undefined behaviour.
      {dtype_t::Int32, kNaN, -2147483648.0},
      {dtype_t::Int32, 3e9, -2147483648.0},
      {dtype_t::UInt8, 1e10, 0},
      {dtype_t::UInt32, kNaN, 0},
  };
  for (const Conversion& c : conversions) {
    SCOPED_TRACE(testing::Message() << c.dtype << " from alternative " << c.value.index());
    Tensor t = tensor({2}, {7, 7}, c.dtype);
    // The first mask flag is 0, so a 7 must remain beside the converted value.
    t.masked_fill_(tensor({2}, {0, 1}, dtype_t::Bool), c.value);
    EXPECT_TRUE(has_values(t, {7, c.stored}));
  }
}

TEST_P(Where, MaskedFillWritesThroughViews) {
  Tensor base = tensor({2, 3}, iota(6));
  // The view covers column 1, so the fill must show up in base at flat positions 1 and 4 and
  // nowhere else.
  Tensor column = base.index({Slice{}, Slice{1, 2}});
  column.masked_fill_(tensor({2, 1}, {1, 1}, dtype_t::Bool), -1);
  EXPECT_TRUE(has_values(base, {0, -1, 2, 3, -1, 5}));

  // The mask decides the element at its own position of the transposed view.
  Tensor transposed = tensor({3, 2}, iota(6)).transpose2d();
  // The view's rows are {0, 2, 4} and {1, 3, 5}; the mask picks its first and last positions,
  // which hold 0 and 5.
  transposed.masked_fill_(tensor({2, 3}, {1, 0, 0, 0, 0, 1}, dtype_t::Bool), 9);
  EXPECT_TRUE(has_values(transposed, {2, 3}, {9, 2, 4, 1, 3, 9}));

  for (const Layout layout : kWritableLayouts) {
    SCOPED_TRACE(layout);
    const Tensor values = random({30, 1200}, dtype_t::Int32, -50, 50);
    const Tensor mask =
        random({30, 1200}, dtype_t::Int8, -1, 2).ne_(Tensor::zeros(props({30, 1200}, dtype_t::Int8)));
    Tensor view = with_layout(values, layout);
    // Must be read before the fill, which overwrites the view in place.
    const Values before = values_of(view);
    const Values flags = values_of(mask);
    view.masked_fill_(mask, 1000);
    Values expected;
    for (std::size_t i = 0; i < before.size(); ++i) expected.push_back(flags[i] != 0 ? 1000 : before[i]);
    EXPECT_TRUE(has_values(view, expected));
  }

  // Five dimensions that merge nowhere.
  Tensor deep = tensor({2, 3, 2, 3, 2}, iota(72));
  Tensor flipped = deep.permute({4, 3, 2, 1, 0});
  const Tensor every_other = tensor({2, 1, 2, 1, 2}, {1, 0, 0, 1, 0, 1, 1, 0}, dtype_t::Bool);
  const Values order = values_of(flipped);
  // Expanding the mask gives one flag per element: its 8 flags cover 72 positions, 9 each.
  const Values chosen = values_of(every_other.expand(flipped.shape()));
  Values expected_deep;
  for (std::size_t i = 0; i < order.size(); ++i) expected_deep.push_back(chosen[i] != 0 ? -1 : order[i]);
  flipped.masked_fill_(every_other, -1);
  EXPECT_TRUE(has_values(flipped, expected_deep));

  // Positions that share a stored element: the last of them in row-major order decides it.
  Tensor row = tensor({1, 2}, {1, 2});
  Tensor repeated = row.expand({3, 2});
  // Column 0 is flagged 1, 0, 0 down the three rows and ends unset, so 1 stays; column 1 is
  // flagged 1, 0, 1 and ends set, so it becomes 8.
  repeated.masked_fill_(tensor({3, 2}, {1, 1, 0, 0, 0, 1}, dtype_t::Bool), 8);
  EXPECT_TRUE(has_values(row, {1, 8}));
  Tensor pair = tensor({2, 1}, {1, 2});
  // Each row's four positions share one element and the last flag is 0, so neither element changes
  // despite three set flags.
  pair.expand({2, 4}).masked_fill_(tensor({4}, {1, 1, 1, 0}, dtype_t::Bool), 8);
  EXPECT_TRUE(has_values(pair, {1, 2}));
  pair.expand({2, 4}).masked_fill_(tensor({2, 1}, {0, 1}, dtype_t::Bool), 8);
  EXPECT_TRUE(has_values(pair, {1, 8}));
}

TEST_P(Where, MaskedFillChecksBeforeWriting) {
  Tensor t = tensor({2, 3}, iota(6));
  // Unlike where(), which takes a condition of any listed dtype, masked_fill_ insists on Bool.
  EXPECT_ERROR(t.masked_fill_(tensor({2, 3}, iota(6), dtype_t::UInt8), 1),
               "TensorImpl::masked_fill_ failed: mask must have Bool dtype, got UInt8");
  EXPECT_ERROR(
      t.masked_fill_(tensor({2}, {1, 1}, dtype_t::Bool), 1),
      "TensorImpl::masked_fill_ failed: mask shape is not broadcastable to tensor shape [2, 3] ~ [2]");
  Tensor v = tensor({3}, iota(3));
  // Broadcasting goes one way, from mask to tensor: a mask of higher rank is refused even when its
  // extra dimension is 1.
  EXPECT_ERROR(v.masked_fill_(tensor({1, 3}, {1, 1, 1}, dtype_t::Bool), 1),
               "mask shape is not broadcastable to tensor shape [3] ~ [1, 3]");
  Tensor r = tensor({1, 3}, iota(3));
  EXPECT_ERROR(r.masked_fill_(tensor({2, 3}, Values(6, 1), dtype_t::Bool), 1),
               "mask shape is not broadcastable to tensor shape [1, 3] ~ [2, 3]");
  if (on_gpu()) {
    EXPECT_ERROR(t.masked_fill_(make_tensor({2, 3}, Values(6, 1), dtype_t::Bool), 1),
                 "TensorImpl::masked_fill_ failed: incompatible devices GPU != CPU");
  }
  // None of the refused calls above may have written to t.
  EXPECT_TRUE(has_values(t, iota(6)));

  Tensor flags = tensor({2}, {0, 1}, dtype_t::Bool);
  // The Bool tensor passes as a mask, so it is the dtype of the filled tensor that is refused.
  EXPECT_ERROR(flags.masked_fill_(flags, 1), "props_.dtype() is not supported in currect context");
  EXPECT_TRUE(has_values(flags, {0, 1}));
}

}  // namespace
}  // namespace quorl::test
