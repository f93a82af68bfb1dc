/*
 * Compares printed tensors with whole expected texts, character for character. A defined tensor
 * prints a line of properties and then its logical elements in nested brackets. to_string and the
 * stream operator must agree on a new stream, but the operator also follows the manipulators that
 * a caller has set.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <sstream>

#include "support/tensors.h"

namespace quorl::test {
namespace {

TEST(TensorPrint, WorkedTexts) {
  // The nesting depth sets the indentation, and a blank line parts the outer blocks, just one even
  // with four dimensions. Floats get six significant digits, so 1e6, with an exponent of 6, turns
  // into 1e+06.
  struct Case {
    Tensor tensor;
    std::string text;
  };
  const Case cases[] = {
      {make_tensor({2, 3}, {1, 2.5, -0.125, double(float(M_PI)), 1e6, double(1e-7f)}),
       "shape:[2, 3], dtype:Float32, device:CPU, device_id:0\n"
       "[[1, 2.5, -0.125],\n"
       " [3.14159, 1e+06, 1e-07]]\n"},
      {make_tensor({2, 2, 2}, iota(8), dtype_t::Int32),
       "shape:[2, 2, 2], dtype:Int32, device:CPU, device_id:0\n"
       "[[[0, 1],\n"
       "  [2, 3]],\n"
       "\n"
       " [[4, 5],\n"
       "  [6, 7]]]\n"},
      {make_tensor({2, 1, 2, 2}, iota(8), dtype_t::Int32),
       "shape:[2, 1, 2, 2], dtype:Int32, device:CPU, device_id:0\n"
       "[[[[0, 1],\n"
       "   [2, 3]]],\n"
       "\n"
       " [[[4, 5],\n"
       "   [6, 7]]]]\n"},
      {make_tensor({3}, {1, 0, 1}, dtype_t::Bool),
       "shape:[3], dtype:Bool, device:CPU, device_id:0\n[1, 0, 1]\n"},
      // Bytes are numbers, never raw characters.
      {make_tensor({3}, {0, 65, 200}, dtype_t::UInt8),
       "shape:[3], dtype:UInt8, device:CPU, device_id:0\n[0, 65, 200]\n"},
      {make_tensor({3}, {-128, 10, 127}, dtype_t::Int8),
       "shape:[3], dtype:Int8, device:CPU, device_id:0\n[-128, 10, 127]\n"},
      {make_tensor({2}, {4294967295.0, 0}, dtype_t::UInt32),
       "shape:[2], dtype:UInt32, device:CPU, device_id:0\n[4294967295, 0]\n"},
      {make_tensor({2}, {0.1, -1e300}, dtype_t::Float64),
       "shape:[2], dtype:Float64, device:CPU, device_id:0\n[0.1, -1e+300]\n"},
      {make_tensor({1, 1}, {5}, dtype_t::Int32),
       "shape:[1, 1], dtype:Int32, device:CPU, device_id:0\n[[5]]\n"},
      // A view prints its logical elements.
      {make_tensor({2, 3}, {1, 2, 3, 4, 5, 6}, dtype_t::Int32).transpose2d(),
       "shape:[3, 2], dtype:Int32, device:CPU, device_id:0\n[[1, 4],\n [2, 5],\n [3, 6]]\n"},
      // A view without dimensions prints its properties and an empty line.
      {make_tensor({1}, {9}, dtype_t::Int32).index({indexing::Index{0}}),
       "shape:[], dtype:Int32, device:CPU, device_id:0\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.tensor.to_string(), c.text);
    // A new stream for each case has default formatting, which is what to_string has to match.
    std::ostringstream stream;
    stream << c.tensor;
    EXPECT_EQ(stream.str(), c.text);
  }
}

TEST(TensorPrint, UndefinedWritesNothing) {
  // Neither a property line nor a newline is written, and text already in the stream stays as it
  // is.
  EXPECT_EQ(Tensor().to_string(), "");
  std::ostringstream stream;
  stream << "x" << Tensor();
  EXPECT_EQ(stream.str(), "x");
}

TEST(TensorPrint, StreamOperatorUsesTheCallersFormatting) {
  const Tensor pi = make_tensor({1}, {M_PI});
  const Tensor flags = make_tensor({2}, {1, 0}, dtype_t::Bool);
  std::ostringstream stream;
  // Manipulators stay set in the stream: three digits shorten pi to 3.14, and boolalpha turns the
  // Bool elements into words instead of 1 and 0.
  stream << std::setprecision(3) << pi << std::boolalpha << flags;
  EXPECT_EQ(stream.str(),
            "shape:[1], dtype:Float32, device:CPU, device_id:0\n[3.14]\n"
            "shape:[2], dtype:Bool, device:CPU, device_id:0\n[true, false]\n");
  // to_string does not see that stream, so six digits are back.
  EXPECT_EQ(pi.to_string(), "shape:[1], dtype:Float32, device:CPU, device_id:0\n[3.14159]\n");
}

}  // namespace
}  // namespace quorl::test
