/*
 * Pins the bytes that FileOutput puts in a checkpoint file. The first test reads each field at a
 * fixed offset; the later ones compare whole files with records from encode. Records follow one
 * another in call order with nothing between them, and a refused value adds no bytes. Failures of
 * the file itself are thrown as stream failures.
 */
#include "quorl/serialize/fileoutput.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ios>
#include <limits>

#include "serialize/checkpoint_files.h"
#include "support/errors.h"
#include "support/tensors.h"

namespace quorl::test {
namespace {

using indexing::Slice;

// The fields add up to 8 + 8 + 1 + 4 + 4 + 16 + 8 + 24 = 73 bytes. The one-letter name puts all
// later fields at odd offsets, so there is no alignment padding.
TEST(FileOutput, TensorRecordLayout) {
  const std::string path = temp_path();
  const Values values = {0.5, -1, 2, 3.25, 4, 5};
  { FileOutput(path).write("w", make_tensor({2, 3}, values)); }
  const std::string bytes = file_bytes(path);
  ASSERT_EQ(bytes.size(), 73u);
  EXPECT_EQ(raw_at<std::uint64_t>(bytes, 0), 73u);
  EXPECT_EQ(raw_at<std::uint64_t>(bytes, 8), 1u);
  EXPECT_EQ(bytes[16], 'w');
  EXPECT_EQ(raw_at<std::uint32_t>(bytes, 17), 0u);
  EXPECT_EQ(raw_at<std::uint32_t>(bytes, 21), 2u);
  EXPECT_EQ(raw_at<std::int64_t>(bytes, 25), 2);
  EXPECT_EQ(raw_at<std::int64_t>(bytes, 33), 3);
  EXPECT_EQ(raw_at<std::uint64_t>(bytes, 41), 24u);
  // The chosen values are exact in binary, so the stored floats equal the doubles they came from.
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(raw_at<float>(bytes, 49 + 4 * i), values[i]);
}

// One call on the writer, with the element code and data bytes its record must have. Every case
// writes the name lr and the shape {1}.
struct ScalarCase {
  const char* what;
  std::function<void(FileOutput&)> write;
  std::uint32_t dtype;
  std::string data;
};

// The argument's type sets the length: an int gives 4 bytes, a double 8.
std::string raw(auto value) {
  std::string bytes;
  append_raw(bytes, value);
  return bytes;
}

// The C++ type picks the element code. A long is stored as a 4-byte Int32, so its expected bytes
// come from an int.
TEST(FileOutput, ScalarRecordsAreOneElementTensors) {
  const ScalarCase cases[] = {
      {"float", [](FileOutput& out) { out.write("lr", 0.001f); }, 0, raw(0.001f)},
      {"double", [](FileOutput& out) { out.write("lr", -2.5); }, 1, raw(-2.5)},
      {"long", [](FileOutput& out) { out.write("lr", -1L); }, 2, raw(-1)},
      {"long at the Int32 limit", [](FileOutput& out) { out.write("lr", 2147483647L); }, 2, raw(2147483647)},
      {"int", [](FileOutput& out) { out.write("lr", -7); }, 2, raw(-7)},
      {"unsigned", [](FileOutput& out) { out.write("lr", 4000000000u); }, 3, raw(4000000000u)},
      {"signed char", [](FileOutput& out) { out.write("lr", static_cast<signed char>(-3)); }, 4, "\xfd"},
      {"unsigned char", [](FileOutput& out) { out.write("lr", static_cast<unsigned char>(200)); }, 5, "\xc8"},
      {"bool", [](FileOutput& out) { out.write("lr", true); }, 6, std::string(1, '\1')},
  };
  for (const ScalarCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = temp_path();
    {
      FileOutput out(path);
      c.write(out);
    }
    const std::string expected = encode(RawRecord{"lr", c.dtype, {1}, c.data.size(), c.data});
    EXPECT_EQ(file_bytes(path), expected);
  }
  EXPECT_EQ(encode(RawRecord{"lr", 0, {1}, 4, raw(0.001f)}).size(), 46u);
}

// The values lie one past each end of Int32, and 2^32 + 5 would turn into a harmless-looking 5 if
// it were narrowed before the check. The record written earlier must stay intact.
TEST(FileOutput, LongOutsideInt32IsRefusedWithNothingWritten) {
  const std::string path = temp_path();
  {
    FileOutput out(path);
    out.write("kept", 1);
    EXPECT_ERROR(out.write("big", 2147483648L), "outside the Int32 range");
    EXPECT_ERROR(out.write("big", (1L << 32) + 5), "outside the Int32 range");
    EXPECT_ERROR(out.write("small", -2147483649L), "outside the Int32 range");
    EXPECT_ERROR(out.write("undefined", Tensor()), "Tensor is not defined!");
  }
  EXPECT_EQ(file_bytes(path), encode(RawRecord{"kept", 2, {1}, 4, raw(1)}));
}

TEST(FileOutput, RecordsFollowCallOrderAndDictionariesKeyOrder) {
  const std::string path = temp_path();
  const Tensor a = make_tensor({1}, {1});
  const Tensor b = make_tensor({1}, {2});
  {
    FileOutput out(path);
    // Empty and repeated names are written as given; the writer does not merge them.
    out.write("", a);
    out.write("", a);
    // The prefix goes before each key, and the keys are sorted, so a precedes b although b is
    // listed first. An empty dictionary adds nothing.
    out.write_dict({{"b", b}, {"a", a}}, "m_");
    out.write_dict({}, "none_");
  }
  const auto record = [](const std::string& name, float value) {
    return encode(RawRecord{name, 0, {1}, 4, raw(value)});
  };
  EXPECT_EQ(file_bytes(path), record("", 1) + record("", 1) + record("m_a", 1) + record("m_b", 2));
}

// The base holds the rows 0 1, 2 3 and 4 5. The slice starts at an offset, the transpose swaps
// strides, and the expansion repeats two stored elements over three rows, so its record holds 24
// bytes and not 8.
TEST(FileOutput, ViewsAreWrittenInTheirOwnOrder) {
  const Tensor base = make_tensor({3, 2}, iota(6), dtype_t::Int32);
  const struct {
    const char* what;
    Tensor view;
    std::vector<std::int64_t> dims;
    std::vector<int> elements;
  } cases[] = {
      {"slice without the first row", base.index({Slice{1}}), {2, 2}, {2, 3, 4, 5}},
      {"transpose", base.transpose(0, 1), {2, 3}, {0, 2, 4, 1, 3, 5}},
      {"expansion", make_tensor({1, 2}, {7, 8}, dtype_t::Int32).expand({3, 2}), {3, 2}, {7, 8, 7, 8, 7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = temp_path();
    { FileOutput(path).write("v", c.view); }
    std::string data;
    for (const int element : c.elements) append_raw(data, element);
    EXPECT_EQ(file_bytes(path), encode(RawRecord{"v", 2, c.dims, data.size(), data}));
  }
}

// The stream's failure type, with a text that names the file and the system's reason.
#define EXPECT_STREAM_FAILURE(statement, message) \
  EXPECT_THAT([&] { statement; },                 \
              ::testing::ThrowsMessage<std::ios_base::failure>(::testing::HasSubstr(message)))

TEST(FileOutput, FailuresOfTheFileAreStreamFailures) {
  // The parent folder doesn't exist, and opening a file for writing does not create it.
  const std::string missing = temp_path() + "/missing/file";
  EXPECT_STREAM_FAILURE(FileOutput{missing},
                        "Failed to open checkpoint file " + missing + ": No such file or directory");

  // Every write reaches the file before it returns, so a full disk fails that very call.
  FileOutput full("/dev/full");
  EXPECT_STREAM_FAILURE(full.write("w", make_tensor({2, 3}, iota(6))),
                        "Failed to write checkpoint file /dev/full: No space left on device");
  // The failed state sticks, so a later write is refused with a message of its own, without a new
  // system error.
  EXPECT_STREAM_FAILURE(full.write("lr", 0.5f), "An earlier write failed on checkpoint file /dev/full");
}

// Opening alone truncates, so the old contents are gone even when no write follows.
TEST(FileOutput, WritingNothingLeavesAnEmptyFile) {
  const std::string path = temp_path();
  write_file(path, "old contents");
  { FileOutput out(path); }
  EXPECT_EQ(file_bytes(path), "");
}

}  // namespace
}  // namespace quorl::test
