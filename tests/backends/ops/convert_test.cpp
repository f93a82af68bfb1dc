#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "support/backend_test.h"

namespace quorl::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTwoTo24 = 16777216;
constexpr double kTwoTo31 = 2147483648.0;

QUORL_BACKEND_SUITE(Convert, devices());

// The element of `to` that a stored element of `from` becomes, by the plain rules: a floating value is
// truncated to 32 bits (NaN and values beyond them giving the lowest Int32) and integers keep their low bits.
double converted(double value, dtype_t from, dtype_t to) {
  const double x = stored_as(value, from);
  if (to == dtype_t::Bool) return x != 0 ? 1 : 0;
  if (to == dtype_t::Float32) return static_cast<float>(x);
  if (to == dtype_t::Float64) return x;
  std::int64_t whole = 0;
  if (std::isnan(x) || std::abs(x) >= 9.2e18) {
    whole = std::numeric_limits<std::int64_t>::min();
  } else {
    whole = static_cast<std::int64_t>(x);
  }
  // A floating value goes through Int32 unless the target is UInt32, which is only fixed within its range.
  const bool floating = from == dtype_t::Float32 || from == dtype_t::Float64;
  if (floating && to != dtype_t::UInt32 && (whole < -kTwoTo31 || whole >= kTwoTo31)) whole = -2147483648LL;
  const auto bits = static_cast<std::uint64_t>(whole);
  switch (to) {
    case dtype_t::Int32: return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
    case dtype_t::UInt32: return static_cast<std::uint32_t>(bits);
    case dtype_t::Int8: return static_cast<std::int8_t>(static_cast<std::uint8_t>(bits));
    default: return static_cast<std::uint8_t>(bits);
  }
}

// Whether the plain rules fix the conversion of a stored `x` on the device. The GPU converts a float straight
// to the target width with the device's instruction, which gives its own value where the truncation does not
// fit.
bool fixed(double x, dtype_t from, dtype_t to, bool gpu) {
  const bool floating = from == dtype_t::Float32 || from == dtype_t::Float64;
  if (!gpu || !floating || to == dtype_t::Float32 || to == dtype_t::Float64 || to == dtype_t::Bool)
    return true;
  const double whole = std::trunc(x);
  switch (to) {
    case dtype_t::Int32: return whole >= -kTwoTo31 && whole < kTwoTo31;
    case dtype_t::UInt32: return whole >= 0 && whole < 2 * kTwoTo31;
    case dtype_t::Int8: return whole >= -128 && whole < 128;
    default: return whole >= 0 && whole < 256;
  }
}

// Whether `result` holds the plain conversions of `stored`, where they are fixed.
testing::AssertionResult converts(const Tensor& result, const Values& stored, dtype_t from, bool gpu) {
  const Values actual = values_of(result);
  Values expected(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const bool known = i >= actual.size() || fixed(stored[i], from, result.dtype(), gpu);
    expected[i] = known ? converted(stored[i], from, result.dtype()) : actual[i];
  }
  return has_values(result, expected);
}

TEST_P(Convert, AllPairsOnAStridedSourceMatchThePlainRules) {
  // Values that every source type holds differently; UInt32 results beyond its range are not fixed.
  const Values values = {0,     -0.0, 1,   -1,  2.9, -2.9, 127, 128,     -129,          200,
                         255.5, 256,  300, 1e5, 0.1, 7,    -56, 3e9 - 1, -kTwoTo31 + 1, kTwoTo24 + 1};
  for (const dtype_t from : kAllTypes) {
    const Tensor dense = tensor({4, 5}, values, from);
    for (const Layout layout : {Layout::Transposed, Layout::Offset, Layout::Stepped, Layout::Expanded}) {
      const Tensor source = with_layout(dense, layout);
      const Values stored = values_of(source);
      for (const dtype_t to : kAllTypes) {
        SCOPED_TRACE(testing::Message() << from << " to " << to << " from a " << layout << " view");
        const Tensor result = source.to(to);
        // `to` hands back the view itself when the type is already right.
        EXPECT_TRUE(result.is_contiguous() || from == to);
        EXPECT_EQ(result.dtype(), to);
        EXPECT_EQ(result.shape(), Shape({4, 5}));
        EXPECT_TRUE(converts(result, stored, from, on_gpu()));
        EXPECT_TRUE(has_values(source, stored));
      }
    }
  }
}

struct Case {
  dtype_t from;
  Values values;
  dtype_t to;
  Values expected;
};

// The values at the edges, each with the result that the element rules give.
const Case kCases[] = {
    {dtype_t::Float32,
     {2.9, -2.9, kNaN, kInf, -kInf, 3e9},
     dtype_t::Int32,
     {2, -2, -kTwoTo31, -kTwoTo31, -kTwoTo31, -kTwoTo31}},
    {dtype_t::Float32, {200, -1, kNaN, 300.5, -129.9, kInf}, dtype_t::Int8, {-56, -1, 0, 44, 127, 0}},
    {dtype_t::Float32, {200, -1, kNaN, 256, 300.5}, dtype_t::UInt8, {200, 255, 0, 0, 44}},
    {dtype_t::Float32, {-1, -0.5, 3e9}, dtype_t::UInt32, {4294967295.0, 0, 3e9}},
    {dtype_t::Float64,
     {3000000000.7, 4294967295.9, -2147483648.5},
     dtype_t::UInt32,
     {3e9, 4294967295.0, kTwoTo31}},
    {dtype_t::Float64,
     {2147483647.9, -2147483648.9, kTwoTo31},
     dtype_t::Int32,
     {2147483647, -kTwoTo31, -kTwoTo31}},
    {dtype_t::Float32, {0, -0.0, kNaN, -3.5, kInf, 1.4e-45}, dtype_t::Bool, {0, 0, 1, 1, 1, 1}},
    {dtype_t::Float64, {0.1, 1e300, -1e300, 4e-324}, dtype_t::Float32, {double(0.1f), kInf, -kInf, 0}},
    {dtype_t::Int32,
     {kTwoTo24 + 1, kTwoTo24 + 3, 2147483647},
     dtype_t::Float32,
     {kTwoTo24, kTwoTo24 + 4, kTwoTo31}},
    {dtype_t::UInt32, {kTwoTo31 + 128, 4294967295.0}, dtype_t::Float32, {kTwoTo31, 4294967296.0}},
    {dtype_t::UInt32, {4294967295.0, 256}, dtype_t::Int32, {-1, 256}},
    {dtype_t::UInt32, {4294967295.0, 256}, dtype_t::UInt8, {255, 0}},
    {dtype_t::UInt32, {4294967295.0, 256}, dtype_t::Bool, {1, 1}},
    {dtype_t::Int32, {300, -129, 256, -1}, dtype_t::UInt8, {44, 127, 0, 255}},
    {dtype_t::Int32, {300, -129, 256, -1}, dtype_t::Bool, {1, 1, 1, 1}},
    {dtype_t::Int8, {-1, -128}, dtype_t::UInt32, {4294967295.0, 4294967168.0}},
    {dtype_t::UInt8, {200, 0, 1}, dtype_t::Int8, {-56, 0, 1}},
    {dtype_t::Bool, {1, 0}, dtype_t::Float64, {1, 0}},
};

TEST_P(Convert, EdgeValuesGiveTheirRules) {
  for (const Case& c : kCases) {
    const Tensor source = tensor({std::ssize(c.values)}, c.values, c.from);
    const Values stored = values_of(source);
    const Tensor result = source.to(c.to);
    Values expected = c.expected;
    const Values actual = values_of(result);
    for (std::size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
      if (!fixed(stored[i], c.from, c.to, on_gpu())) expected[i] = actual[i];
    }
    EXPECT_TRUE(has_values(result, expected)) << c.from << " to " << c.to;
  }
}

// A Bool element is a byte, and any byte but 0 is true: one that holds 2 or 255 converts as 1.
TEST_P(Convert, ABoolByteOtherThanZeroConvertsAsTrue) {
  const std::vector<unsigned char> bytes = {0, 1, 2, 255};
  const Tensor flags = Tensor::from_blob(bytes.data(), props({4}, dtype_t::Bool));
  for (const dtype_t to :
       {dtype_t::Float32, dtype_t::Float64, dtype_t::Int32, dtype_t::UInt32, dtype_t::Int8, dtype_t::UInt8}) {
    EXPECT_TRUE(has_values(flags.to(to), {0, 1, 1, 1})) << to;
  }
  // The stored bytes of the Bool result.
  EXPECT_TRUE(has_values(Tensor(flags.impl()->type_cast(dtype_t::Bool)), {0, 1, 1, 1}));
}

TEST_P(Convert, ASameTypeConversionIsACopyAndToIsTheSameHandle) {
  Tensor source = tensor({2, 3}, iota(6), dtype_t::Int32);
  EXPECT_EQ(source.to(dtype_t::Int32).impl(), source.impl());
  const Tensor copy(source.impl()->type_cast(dtype_t::Int32));
  EXPECT_NE(copy.impl(), source.impl());
  source.add_(1);
  EXPECT_TRUE(has_values(copy, {2, 3}, iota(6)));
}

TEST_P(Convert, ManyChunksConvertEachElementAlone) {
  const Tensor x = random({300, 500}, dtype_t::Float64, -3e9, 3e9);
  const Values stored = values_of(x);
  for (const dtype_t to : {dtype_t::Float32, dtype_t::Int32, dtype_t::UInt8, dtype_t::Bool}) {
    EXPECT_TRUE(converts(with_layout(x, Layout::Transposed).to(to), stored, dtype_t::Float64, on_gpu()))
        << to;
  }
}

// More elements than groups of the widest workgroup can reach: the shader strides over the rest.
QUORL_BACKEND_SUITE(ConvertPastTheGroupLimit, gpu_only());

TEST_P(ConvertPastTheGroupLimit, EveryElementIsWritten) {
  constexpr long kCount = (1L << 26) + 12345;
  std::vector<signed char> data(kCount);
  for (long i = 0; i < kCount; ++i) data[i] = static_cast<signed char>(i * 7 + i / 256);
  const Tensor x = Tensor::from_blob(data.data(), props({kCount}, dtype_t::Int8));
  std::vector<unsigned char> bytes(kCount);
  std::vector<unsigned char> flags(kCount);
  x.to(dtype_t::UInt8).impl()->copy_to(bytes.data());
  x.to(dtype_t::Bool).impl()->copy_to(flags.data());
  for (long i = 0; i < kCount; ++i) {
    ASSERT_EQ(bytes[i], static_cast<unsigned char>(data[i])) << i;
    ASSERT_EQ(flags[i], data[i] != 0 ? 1 : 0) << i;
  }
}

TEST(ConvertErrors, AnUnknownElementTypeIsRefusedBeforeAnything) {
  const Tensor t = make_tensor({2}, {1, 2});
  EXPECT_ERROR(t.to(dtype_t{7}), "new_type is not supported in currect context");
}

}  // namespace
}  // namespace quorl::test
