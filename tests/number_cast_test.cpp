// Built at -O2 (see CMakeLists.txt): an undefined cast would fold to other values than it gives at run time.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quorl/scalar.h"

namespace quorl {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kTwo32 = 4294967296.0f;

// The same value, hidden from the optimiser.
template <class T>
T at_run_time(T value) {
  volatile T hidden = value;
  return hidden;
}

Scalar at_run_time(const Scalar& scalar) {
  return std::visit([](auto value) { return Scalar(at_run_time(value)); }, scalar);
}

// The stored element of `dtype` that `scalar` fills in, as a double.
template <dtype_t... dtypes>
double stored_element(DtypeSet<dtypes...>, const Scalar& scalar, dtype_t dtype) {
  double result = -12345;
  ((dtype == dtypes ? void(result = scalar_to_element<dtypes>(scalar)) : void()), ...);
  return result;
}

double stored_element(const Scalar& scalar, dtype_t dtype) {
  return stored_element(AllTypes{}, scalar, dtype);
}

// Constant inputs are folded by the compiler; an undefined cast would not be a constant expression at all.
static_assert(convert_number<int>(3e9) == std::numeric_limits<int>::min());
static_assert(convert_number<unsigned>(-1.0) == 4294967295u);
static_assert(convert_number<signed char>(200.0) == -56);
static_assert(convert_number<unsigned char>(300) == 44);
static_assert(convert_number<unsigned>(1e30f) == 0);
static_assert(convert_number<float>(1e300) == kInf);
static_assert(!convert_number<bool>(-0.0) && convert_number<bool>(0.5f));

TEST(NumberCast, IssueFiguresWithConstantAndRunTimeInputs) {
  constexpr int kLowest = std::numeric_limits<int>::min();
  EXPECT_EQ(std::get<int>(make_scalar(3e9f, dtype_t::Int32)), kLowest);
  EXPECT_EQ(std::get<int>(make_scalar(at_run_time(3e9f), dtype_t::Int32)), kLowest);
  EXPECT_EQ(std::get<unsigned>(make_scalar(-1.0f, dtype_t::UInt32)), 4294967295u);
  EXPECT_EQ(std::get<unsigned>(make_scalar(at_run_time(-1.0f), dtype_t::UInt32)), 4294967295u);
  EXPECT_EQ(std::get<signed char>(make_scalar(200.0f, dtype_t::Int8)), -56);
  EXPECT_EQ(std::get<signed char>(make_scalar(at_run_time(200.0f), dtype_t::Int8)), -56);
  EXPECT_EQ(std::get<unsigned char>(make_scalar(300, dtype_t::UInt8)), 44);
  EXPECT_EQ(std::get<unsigned char>(make_scalar(at_run_time(300), dtype_t::UInt8)), 44);

  EXPECT_EQ(stored_element(Scalar(3e9), dtype_t::Int32), kLowest);
  EXPECT_EQ(stored_element(at_run_time(Scalar(3e9)), dtype_t::Int32), kLowest);
  EXPECT_EQ(stored_element(Scalar(-1.0), dtype_t::UInt32), 4294967295.0);
  EXPECT_EQ(stored_element(at_run_time(Scalar(-1.0)), dtype_t::UInt32), 4294967295.0);
  EXPECT_EQ(stored_element(Scalar(200.0), dtype_t::Int8), -56);
  EXPECT_EQ(stored_element(at_run_time(Scalar(200.0)), dtype_t::Int8), -56);
  EXPECT_EQ(stored_element(Scalar(300), dtype_t::UInt8), 44);
  EXPECT_EQ(stored_element(at_run_time(Scalar(300)), dtype_t::UInt8), 44);
}

struct MakeScalarCase {
  float value;
  dtype_t dtype;
  double expected;
};

TEST(NumberCast, MakeScalarHoldsTheElementTypeOfItsDtype) {
  const MakeScalarCase cases[] = {
      {2.9f, dtype_t::Int32, 2},
      {-2.9f, dtype_t::Int32, -2},
      {kInf, dtype_t::Int32, -2147483648.0},
      {kNan, dtype_t::Int32, -2147483648.0},
      {kTwo32, dtype_t::UInt32, 0},
      {kNan, dtype_t::UInt32, 0},
      {-kInf, dtype_t::UInt32, 0},
      {5e9f, dtype_t::UInt32, 705032704},
      {-1.9f, dtype_t::Int8, -1},
      {kNan, dtype_t::Int8, 0},
      {-1.0f, dtype_t::UInt8, 255},
      {kNan, dtype_t::UInt8, 0},
      {-0.0f, dtype_t::Bool, 0},
      {kNan, dtype_t::Bool, 1},
      {0.25f, dtype_t::Bool, 1},
      {0.1f, dtype_t::Float64, static_cast<double>(0.1f)},
      {kInf, dtype_t::Float32, kInf},
  };
  for (const MakeScalarCase& c : cases) {
    for (const float value : {c.value, at_run_time(c.value)}) {
      const Scalar scalar = make_scalar(value, c.dtype);
      EXPECT_EQ(scalar.index(), static_cast<std::size_t>(c.dtype)) << c.value << " to " << c.dtype;
      EXPECT_EQ(scalar_cast<double>(scalar), c.expected) << c.value << " to " << c.dtype;
    }
  }
  EXPECT_TRUE(std::isnan(std::get<float>(make_scalar(kNan, dtype_t::Float32))));
  const Scalar unknown = make_scalar(7.5f, dtype_t{9});
  EXPECT_EQ(unknown.index(), 0u);
  EXPECT_EQ(std::get<float>(unknown), 0.0f);
}

struct FillCase {
  Scalar scalar;
  dtype_t dtype;
  double expected;
};

TEST(NumberCast, ScalarToElementFollowsTheFillTable) {
  constexpr double kFloatMax = std::numeric_limits<float>::max();
  const FillCase cases[] = {
      // Floating values narrow to the nearest float, and beyond the range to the largest one or infinity.
      {0.1, dtype_t::Float32, static_cast<double>(0.1f)},
      {3.4028235e38, dtype_t::Float32, kFloatMax},
      {0x1.fffffefp+127, dtype_t::Float32, kFloatMax},
      {0x1.ffffffp+127, dtype_t::Float32, kInf},
      {-1e300, dtype_t::Float32, -kInf},
      {16777217, dtype_t::Float32, 16777216},
      {4294967295u, dtype_t::Float32, 4294967296.0},
      {true, dtype_t::Float32, 1},
      {0.1f, dtype_t::Float64, static_cast<double>(0.1f)},
      // Floating values truncate toward zero; what does not fit in 32 bits becomes the lowest int.
      {2.7f, dtype_t::Int32, 2},
      {-2.7, dtype_t::Int32, -2},
      {std::nan(""), dtype_t::Int32, -2147483648.0},
      {4294967295u, dtype_t::Int32, -1},
      {static_cast<signed char>(-5), dtype_t::Int32, -5},
      {static_cast<unsigned char>(200), dtype_t::Int32, 200},
      // UInt32 truncates to 64 bits first and keeps the low 32.
      {-1, dtype_t::UInt32, 4294967295.0},
      {-1.0f, dtype_t::UInt32, 4294967295.0},
      {static_cast<signed char>(-1), dtype_t::UInt32, 4294967295.0},
      {5e9, dtype_t::UInt32, 705032704},
      {1e20, dtype_t::UInt32, 0},
      {-0.5, dtype_t::UInt32, 0},
      // The one-byte types keep the low 8 bits of a 32-bit truncation.
      {300, dtype_t::Int8, 44},
      {static_cast<unsigned char>(200), dtype_t::Int8, -56},
      {3e9, dtype_t::Int8, 0},
      {-1, dtype_t::UInt8, 255},
      {256.0, dtype_t::UInt8, 0},
      {4294967295u, dtype_t::UInt8, 255},
      // A Bool element is 1 for anything but zero, not the low bits.
      {256, dtype_t::Bool, 1},
      {0.0, dtype_t::Bool, 0},
      {kNan, dtype_t::Bool, 1},
      {static_cast<unsigned char>(2), dtype_t::Bool, 1},
  };
  for (const FillCase& c : cases) {
    EXPECT_EQ(stored_element(c.scalar, c.dtype), c.expected)
        << "alternative " << c.scalar.index() << " to " << c.dtype;
    EXPECT_EQ(stored_element(at_run_time(c.scalar), c.dtype), c.expected)
        << "alternative " << c.scalar.index() << " to " << c.dtype << " at run time";
  }
}

}  // namespace
}  // namespace quorl
