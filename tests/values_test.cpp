/*
 * Checks the small tools that the tensors build on: error texts, printing, dispatch on a dtype,
 * integer ranges, narrowing casts, logging set-up and the addressing of batch items. Most tests
 * pass fixed arguments and compare exact values or texts, with unknown enumeration values and
 * limits among them. A counter or flag shows in several places whether an argument or a body was
 * evaluated at all. The tests hand no objects to each other.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quorl/backends/cpu/tensorimpl.h"
#include "quorl/batch_slicer.h"
#include "quorl/device.h"
#include "quorl/dtype.h"
#include "quorl/exception.h"
#include "quorl/irange.h"
#include "quorl/logging.h"
#include "quorl/math_utils.h"
#include "support/errors.h"
#include "support/tensors.h"

namespace quorl {
namespace {

// The letters on both sides make an empty output visible as "ab". A value that left the stream in
// a failed state would also lose the "b".
template <class T>
std::string text_of(const T& value) {
  std::ostringstream stream;
  stream << "a" << value << "b";
  return stream.str();
}

TEST(Exception, TextIsFileLineAndMessage) {
  EXPECT_STREQ(Exception("abc", "src/a", 7).what(), "src/a: 7: abc");
  EXPECT_STREQ(Exception("abc", "src/a", 0).what(), "src/a: 0: abc");
  EXPECT_STREQ(Exception("abc", "src/a", -5).what(), "src/a: -5: abc");
  EXPECT_STREQ(Exception("", "src/a", 12).what(), "src/a: 12: ");
  EXPECT_STREQ(Exception("x:\ny", "f", 1).what(), "f: 1: x:\ny");
}

TEST(Exception, ThrowNamesThisFileAndLine) {
  // The throw must stay exactly two lines below this one. A line put between them breaks the
  // expected text.
  const int line = __LINE__ + 2;
  try {
    QUORL_THROW("value ", 5, " and ", std::string("more"));
  } catch (const Exception& error) {
    EXPECT_EQ(std::string(error.what()),
              "tests/values_test.cpp: " + std::to_string(line) + ": value 5 and more");
    // Leaves before the FAIL below, which is reached only when nothing was thrown.
    return;
  }
  FAIL() << "nothing thrown";
}

TEST(Exception, CheckBuildsNoMessageWhenItHolds) {
  int built = 0;
  const auto counted = [&] {
    ++built;
    return "m";
  };
  QUORL_CHECK(true, counted());
  // The message arguments must not be evaluated when the condition holds, so callers can pass
  // costly ones. This has to come before the failing check, which does use counted().
  EXPECT_EQ(built, 0);
  EXPECT_ERROR(QUORL_CHECK(false, counted()), ": m");
}

TEST(ArgsToString, StreamsWithoutSeparators) {
  EXPECT_EQ(args_to_string(std::string("solo")), "solo");
  EXPECT_EQ(args_to_string("lit"), "lit");
  // Nothing is put between the arguments, and braces are plain text, not a placeholder.
  EXPECT_EQ(args_to_string("n=", -3L, ", u=", 7ul, " {}", 2), "n=-3, u=7 {}2");
  // A std::string keeps its embedded zero character, whereas the literal in the next line ends at
  // it.
  EXPECT_EQ(args_to_string(std::string("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(args_to_string("a\0b"), "a");
  const char* null = nullptr;
  // A null C string must add nothing. Streaming one straight into a standard stream is undefined.
  EXPECT_EQ(args_to_string("before ", null), "before ");
  EXPECT_EQ(args_to_string("x", dtype_t::UInt8, "|", device_t::GPU), "xUInt8|GPU");
}

TEST(Enumerations, PrintTheirNamesAndNothingForUnknownValues) {
  const std::pair<dtype_t, const char*> dtypes[] = {
      {dtype_t::Float32, "Float32"}, {dtype_t::Float64, "Float64"}, {dtype_t::Int32, "Int32"},
      {dtype_t::UInt32, "UInt32"},   {dtype_t::Int8, "Int8"},       {dtype_t::UInt8, "UInt8"},
      {dtype_t::Bool, "Bool"}};
  for (const auto& [dtype, name] : dtypes) EXPECT_EQ(text_of(dtype), std::string("a") + name + "b");
  EXPECT_EQ(text_of(dtype_t{7}), "ab");
  EXPECT_EQ(text_of(dtype_t{4294967295u}), "ab");

  EXPECT_EQ(text_of(device_t::CPU), "aCPUb");
  EXPECT_EQ(text_of(device_t::GPU), "aGPUb");
  // An unknown device prints a text, while an unknown dtype or backend prints nothing.
  for (const int value : {0, 3, 255}) EXPECT_EQ(text_of(device_t(value)), "aUnknown deviceb");

  EXPECT_EQ(text_of(backend_t::CPUNaive), "aCPUNaiveb");
  EXPECT_EQ(text_of(backend_t::SIMD), "aSIMDb");
  EXPECT_EQ(text_of(backend_t::Vulkan), "aVulkanb");
  EXPECT_EQ(text_of(backend_t{0}), "ab");
  EXPECT_EQ(text_of(backend_t{4}), "ab");
}

TEST(Dtype, ForDtypeGivesTheValueTypeAndSkipsUnknownValues) {
  std::vector<std::size_t> sizes;
  for (const dtype_t dtype : test::kAllTypes) {
    for_dtype(dtype, [&]<class T>() {
      EXPECT_EQ(dtype_of<T>, dtype);
      sizes.push_back(sizeof(T));
    });
  }
  // The sizes follow the order of kAllTypes, so a change to that list needs a change here.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 8, 4, 4, 1, 1, 1}));
  bool called = false;
  // An unknown dtype skips the call without an error, so a caller that needs the body to run must
  // check for itself.
  for_dtype(dtype_t{7}, [&]<class T>() { called = true; });
  EXPECT_FALSE(called);
  // for_dtype hands over bool itself. DTYPE_SWITCH with AllTypes hands over unsigned char for the
  // same dtype, as the next test shows.
  for_dtype(dtype_t::Bool, [&]<class T>() { EXPECT_TRUE((std::is_same_v<T, bool>)); });
  EXPECT_EQ(element_size(dtype_t::Float64), 8u);
  EXPECT_EQ(element_size(dtype_t{9}), 0u);
}

TEST(Dtype, SwitchRunsTheBodyOnceForAcceptedTypes) {
  int evaluated = 0;
  // Counts how often the macro evaluates its argument. An expression with side effects must run
  // only once.
  const auto next = [&](dtype_t dtype) {
    ++evaluated;
    return dtype;
  };
  const std::size_t size =
      DTYPE_SWITCH(next(dtype_t::Float64), NumericTypes, [&]<class T>() { return sizeof(T); });
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(evaluated, 1);
  const bool as_byte =
      DTYPE_SWITCH(dtype_t::Bool, AllTypes, [&]<class T>() { return std::is_same_v<T, unsigned char>; });
  EXPECT_TRUE(as_byte);
}

TEST(Dtype, SwitchRejectsOtherTypesWithTheExpressionText) {
  const dtype_t bool_type = dtype_t::Bool;
  int ran = 0;
  // This and the next expectation look at two pieces of one message, since the line number between
  // them changes with the file.
  EXPECT_ERROR(DTYPE_SWITCH(bool_type, NumericTypes, [&]<class T>() { ++ran; }), "tests/values_test.cpp: ");
  EXPECT_ERROR(DTYPE_SWITCH(bool_type, NumericTypes, [&]<class T>() { ++ran; }),
               ": bool_type is not supported in currect context");
  const dtype_t unknown{9};
  // The message quotes the expression as written, so renaming the variable changes the expected
  // text.
  EXPECT_ERROR(DTYPE_SWITCH(unknown, AllTypes, [&]<class T>() { ++ran; }),
               ": unknown is not supported in currect context");
  // The body must not have run for any of the refused types.
  EXPECT_EQ(ran, 0);
}

TEST(IntRange, VisitsBeginUpToEnd) {
  const auto collect = [](long begin, long end) {
    std::vector<long> values;
    for (const long i : irange(begin, end)) values.push_back(i);
    return values;
  };
  EXPECT_EQ(collect(0, 3), (std::vector<long>{0, 1, 2}));
  EXPECT_EQ(collect(-2, 1), (std::vector<long>{-2, -1, 0}));
  EXPECT_EQ(collect(7, 8), (std::vector<long>{7}));
  // An empty range is an error, not a loop without turns, so callers must rule out begin == end
  // first.
  EXPECT_ERROR(irange(4L, 4L), "invalid arguments for irange 4 < 4");
  EXPECT_ERROR(irange(5L, 2L), "invalid arguments for irange 5 < 2");
}

TEST(SafeDowncast, AcceptsExactlyTheTargetRange) {
  EXPECT_EQ(safe_downcast<unsigned>(0L), 0u);
  EXPECT_EQ(safe_downcast<unsigned>(4294967295L), 4294967295u);
  // One past the largest unsigned value. A plain cast would wrap it to 0, and the -1 below to
  // 4294967295.
  EXPECT_ERROR(safe_downcast<unsigned>(4294967296L), "Cast failed: out of range!");
  EXPECT_ERROR(safe_downcast<unsigned>(-1L), "Cast failed: out of range!");
  // The same limit with an unsigned source, where no sign is involved.
  EXPECT_ERROR(safe_downcast<unsigned>(4294967296ul), "Cast failed: out of range!");
  EXPECT_EQ(safe_downcast<int>(-2147483648L), -2147483648);
  EXPECT_ERROR(safe_downcast<int>(2147483648L), "Cast failed: out of range!");
}

TEST(Logging, DefaultsAndCallsThatChangeNothing) {
  const LogConfig config;
  EXPECT_EQ(config.target, 0);
  EXPECT_EQ(config.file, "quorl.log");
  EXPECT_EQ(config.format, "%(time) [%(log_level)] %(message)");
  EXPECT_EQ(config.time_format, "%Y-%m-%d %H:%M:%S.%Qms");
  // An empty name, a folder that doesn't exist and an unknown target must all return without an
  // exception.
  init_file_logging("");
  init_file_logging("/nonexistent-dir/quorl.log");
  init_console_logging();
  init_logging(LogConfig{7, "", "", ""});
  EXPECT_FALSE(std::ifstream("/nonexistent-dir/quorl.log").good());
}

TEST(BatchSlicer, LocatesItemsOfFourDimensionalTensorsOnly) {
  const Tensor batch = test::make_tensor({2, 3, 4, 5}, test::iota(120));
  BatchSlicer<const float, cpu::TensorImpl> reader(batch);
  // One item holds 3 * 4 * 5 = 60 elements, the distance between two items.
  EXPECT_EQ(reader.batch_data(1) - reader.batch_data(0), 60);
  EXPECT_EQ(*reader.batch_data(1), 60.0f);
  // A slicer does not keep its tensor alive.
  const Tensor single_channel = test::make_tensor({2, 1, 4, 5}, test::iota(40));
  BatchSlicer<float, cpu::TensorImpl> writer(single_channel);
  // With one channel an item has 1 * 4 * 5 = 20 elements, so item 1 starts at value 20.
  EXPECT_EQ(*writer.batch_data(1), 20.0f);
  EXPECT_EQ(BatchOffsetSlicer(batch).batch_offset(1), 60);

  // With three or five dimensions the slicer doesn't divide the tensor: every index gives the
  // start, even 3, which is beyond the first dimension of the second shape.
  for (const Shape& shape : {Shape{3, 4, 5}, Shape{1, 2, 3, 4, 5}}) {
    const Tensor other = test::make_tensor(shape, test::iota(shape.numel()));
    BatchSlicer<const float, cpu::TensorImpl> slicer(other);
    EXPECT_EQ(slicer.batch_data(3), slicer.batch_data(0));
    EXPECT_EQ(BatchOffsetSlicer(other).batch_offset(3), 0);
  }
  // An undefined tensor gives a null pointer and offset 0, not an error.
  BatchSlicer<const float, cpu::TensorImpl> undefined{Tensor()};
  EXPECT_EQ(undefined.batch_data(1), nullptr);
  EXPECT_EQ(BatchOffsetSlicer(Tensor()).batch_offset(1), 0);
  // The element type is compared with the dtype on construction, before any data is handed out.
  EXPECT_ERROR(
      (BatchSlicer<const float, cpu::TensorImpl>(test::make_tensor({3}, {1, 2, 3}, dtype_t::Float64))),
      "const_data_ptr failed: invalid dtype Float32 ~ Float64");
}

}  // namespace
}  // namespace quorl
