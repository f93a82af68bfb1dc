/*
 * Checks how checkpoint files are read, using records built byte by byte and round trips through
 * FileOutput. Opening a FileInput checks that the record lengths fit together, so broken structure
 * fails in the constructor, while dtype, shape and byte count are checked when a record is read. A
 * read fills a defined tensor in place, gives an undefined one the stored dtype and shape, or
 * converts a single element to a C++ number. A reader keeps using the file after opening, so
 * changes made under it must show up as errors. Loops that write files reuse one path per test and
 * overwrite it on each pass.
 */
#include "quorl/serialize/fileinput.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <limits>
#include <optional>

#include "quorl/serialize/fileoutput.h"
#include "serialize/checkpoint_files.h"
#include "support/backend_test.h"
#include "support/errors.h"
#include "support/tensors.h"

namespace quorl::test {
namespace {

using indexing::Slice;

// Narrows each value to a 4-byte float in the host's byte order, so six values give 24 bytes.
std::string float_data(const Values& values) {
  std::string bytes;
  for (const double value : values) append_raw(bytes, static_cast<float>(value));
  return bytes;
}

// The byte count comes from the values and not from dims, so a test can pass sizes that disagree
// with the data: {-6} with six values still records 24 bytes. The 0 is the element code that
// FileOutput writes for float.
RawRecord float_record(const std::string& name, std::vector<std::int64_t> dims, const Values& values) {
  return RawRecord{name, 0, std::move(dims), 4 * values.size(), float_data(values)};
}

QUORL_BACKEND_SUITE(CheckpointDevices, devices());

// The transpose reads the elements 0 to 5 in the order 0, 3, 1, 4, 2, 5, so the comparison shows
// that a tensor is written in its own row-major order and not as it lies in memory. Writing works
// from every device, but reading into a GPU tensor is refused.
TEST_P(CheckpointDevices, TensorsOfEveryDeviceAreWrittenAsTheirElements) {
  const std::string path = temp_path();
  { FileOutput(path).write("w", tensor({2, 3}, iota(6)).transpose(0, 1)); }
  EXPECT_EQ(file_bytes(path), encode(float_record("w", {3, 2}, {0, 3, 1, 4, 2, 5})));
  Tensor target = tensor({3, 2}, Values(6, 0));
  if (on_gpu()) {
    EXPECT_ERROR(FileInput(path).read("w", target), "Can't read into non CPU tensor");
  } else {
    FileInput(path).read("w", target);
    EXPECT_TRUE(has_values(target, {0, 3, 1, 4, 2, 5}));
  }
}

// Rank 0 as reductions give it: a view of one element with no dimensions.
Tensor rank0(double value, dtype_t dtype) { return make_tensor({1}, {value}, dtype).reshape(Shape()); }

TEST(FileInput, EveryElementTypeRoundTrips) {
  const std::string path = temp_path();
  // Zeros and ones are exact in every element type, Bool included, so one list serves them all.
  const Values values = {0, 1, 0, 1, 1, 0};
  const auto name = [](dtype_t dtype, const char* shape) { return args_to_string(dtype, shape); };
  {
    FileOutput out(path);
    for (const dtype_t dtype : kAllTypes) {
      out.write(name(dtype, "[3, 2]"), make_tensor({3, 2}, values, dtype));
      out.write(name(dtype, "[]"), rank0(1, dtype));
    }
  }
  // Lives outside the block below, so its tensors are compared after the reader is gone.
  std::map<std::string, Tensor> dict;
  {
    FileInput in(path);
    dict = in.read_dict();
    for (const dtype_t dtype : kAllTypes) {
      // An undefined target takes its dtype and shape from the record and comes out dense. The
      // defined rank 0 target further down must match the stored shape exactly, which here has no
      // dimensions.
      Tensor t;
      in.read(name(dtype, "[3, 2]"), t);
      EXPECT_TRUE(matches(t, make_tensor({3, 2}, values, dtype))) << dtype;
      EXPECT_TRUE(t.is_contiguous());
      Tensor scalar;
      in.read(name(dtype, "[]"), scalar);
      EXPECT_TRUE(has_values(scalar, Shape(), {1})) << dtype;
      Tensor existing = rank0(0, dtype);
      in.read(name(dtype, "[]"), existing);
      EXPECT_TRUE(has_values(existing, Shape(), {1})) << dtype;
      int number = 0;
      in.read(name(dtype, "[]"), number);
      EXPECT_EQ(number, 1) << dtype;
    }
  }
  // Nothing aliases the file, which is closed now.
  ASSERT_EQ(dict.size(), 2 * std::size(kAllTypes));
  for (const dtype_t dtype : kAllTypes) {
    EXPECT_TRUE(matches(dict.at(name(dtype, "[3, 2]")), make_tensor({3, 2}, values, dtype)));
    EXPECT_TRUE(has_values(dict.at(name(dtype, "[]")), Shape(), {1})) << dtype;
  }
}

// A reduction that drops its last dimension leaves rank 0, here 1 + 2 + 3 + 6 = 12 and 12 / 4 = 3.
// Such a record must come back with no dimensions, not as {1}.
TEST(FileInput, ReductionsToRankZeroRoundTrip) {
  const std::string path = temp_path();
  const Tensor values = make_tensor({4}, {1, 2, 3, 6});
  {
    FileOutput out(path);
    out.write("sum", values.sum(0, false));
    out.write("mean", values.mean(0, false));
  }
  FileInput in(path);
  const auto dict = in.read_dict();
  EXPECT_TRUE(has_values(dict.at("sum"), Shape(), {12}));
  EXPECT_TRUE(has_values(dict.at("mean"), Shape(), {3}));
  float mean = 0;
  in.read("mean", mean);
  EXPECT_EQ(mean, 3.0f);
  // One element is not enough to match: {1} and the stored rank 0 shape are compared size by size.
  // Reading into a plain number, as above, has no shape to compare.
  Tensor wrong_rank = make_tensor({1}, {0});
  EXPECT_ERROR(in.read("sum", wrong_rank), "Tensor shape is different for sum in FileInput");
}

TEST(FileInput, ReadsIntoExistingTensorsInPlace) {
  const std::string path = temp_path();
  write_file(path, encode(float_record("w", {2, 2}, {1, 2, 3, 4})));
  FileInput in(path);

  Tensor dense = make_tensor({2, 2}, {0, 0, 0, 0});
  const Tensor alias = dense;
  in.read("w", dense);
  // The read must write through the existing storage. If it replaced the tensor, the alias would
  // still hold zeros.
  EXPECT_EQ(dense.impl(), alias.impl());
  EXPECT_TRUE(has_values(alias, {1, 2, 3, 4}));

  // Rows 2 and 3 of the base start at its fifth element, so the read has to honour the view's
  // offset and leave the four leading nines alone.
  const Tensor base = make_tensor({4, 2}, {9, 9, 9, 9, 9, 9, 9, 9});
  Tensor last_rows = base.index({Slice{2}});
  in.read("w", last_rows);
  EXPECT_TRUE(has_values(base, {9, 9, 9, 9, 1, 2, 3, 4}));

  // The stored order is the target's logical order, so values go through the swapped strides and
  // lie in memory as 1, 3, 2, 4. A plain copy of the bytes would give a transposed result.
  Tensor transposed = make_tensor({2, 2}, {0, 0, 0, 0}).transpose(0, 1);
  in.read("w", transposed);
  EXPECT_TRUE(has_values(transposed, {1, 2, 3, 4}));
}

TEST(FileInput, ReadsIntoViewsOfEveryElementType) {
  const std::string path = temp_path();
  // Bool can hold just 0 and 1, so it gets a mixed pattern; the other types get distinct values,
  // which expose any element that lands in the wrong place.
  const auto values_for = [](dtype_t dtype) {
    return dtype == dtype_t::Bool ? Values{1, 0, 0, 1, 1, 0} : Values{1, 2, 3, 4, 5, 6};
  };
  {
    FileOutput out(path);
    for (const dtype_t dtype : kAllTypes)
      out.write(args_to_string(dtype), make_tensor({2, 3}, values_for(dtype), dtype));
  }
  FileInput in(path);
  for (const dtype_t dtype : kAllTypes) {
    for (const Layout layout : kWritableLayouts) {
      // The target starts as zeros and is then rearranged into the layout under test, so each
      // nonzero value found afterwards came from the file.
      Tensor target = with_layout(make_tensor({2, 3}, Values(6, 0), dtype), layout);
      in.read(args_to_string(dtype), target);
      EXPECT_TRUE(has_values(target, values_for(dtype))) << dtype << " " << layout;
    }
  }
}

// Each record differs from the target in one respect: f64 in dtype, rows in the order of its
// sizes, flat in rank. All three hold six elements, so comparing counts would not tell rows and
// flat from a match.
TEST(FileInput, MismatchedTargetsAreRefusedAndKept) {
  const std::string path = temp_path();
  {
    FileOutput out(path);
    out.write("f64", make_tensor({2, 3}, iota(6), dtype_t::Float64));
    out.write("rows", make_tensor({3, 2}, iota(6)));
    out.write("flat", make_tensor({6}, iota(6)));
  }
  FileInput in(path);
  Tensor target = make_tensor({2, 3}, Values(6, 7));
  EXPECT_ERROR(in.read("f64", target), "Tensor dtype is different for f64 in FileInput");
  EXPECT_ERROR(in.read("rows", target), "Tensor shape is different for rows in FileInput");
  EXPECT_ERROR(in.read("flat", target), "Tensor shape is different for flat in FileInput");
  EXPECT_ERROR(in.read("nothing", target), "There is no field nothing in FileInput");
  // The checks come before the first element is copied, so the sevens survive four failed reads.
  EXPECT_TRUE(has_values(target, Values(6, 7)));
  Tensor undefined;
  EXPECT_ERROR(in.read("nothing", undefined), "There is no field nothing in FileInput");
  EXPECT_FALSE(undefined.defined());
}

// These records have consistent lengths and so pass the constructor; their meaning is wrong.
// Several are built so that a careless product agrees with the byte count: -2 * -3 is 6 elements
// and 24 bytes, and 2^62 * 4 wraps to 0 in 64 bits. Signs and overflow therefore need checks of
// their own. In the byte count case 2^62 elements still fit, but 4 bytes for each do not.
TEST(FileInput, RecordsThatOpenButCannotBeRead) {
  const struct {
    const char* what;
    RawRecord record;
    const char* message;
  } cases[] = {
      {"byte count short by one element", RawRecord{"w", 0, {2, 3}, 20, float_data(iota(5))},
       "Tensor size is different for w in FileInput"},
      {"negative sizes", float_record("w", {-2, -3}, iota(6)), "Tensor size is different for w in FileInput"},
      {"one negative size", float_record("w", {-6}, iota(6)), "Tensor size is different for w in FileInput"},
      {"overflowing sizes", RawRecord{"w", 0, {std::int64_t{1} << 62, 4}, 0},
       "Tensor size is different for w in FileInput"},
      {"overflowing byte count", RawRecord{"w", 0, {std::int64_t{1} << 62}, 0},
       "Tensor size is different for w in FileInput"},
      {"zero size", RawRecord{"w", 0, {2, 0}, 0}, "Shape dim can't be zero"},
      {"element code 9", RawRecord{"w", 9, {1}, 4, "abcd"},
       "parsed.dtype is not supported in currect context"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = temp_path();
    write_file(path, encode(c.record));
    FileInput in(path);
    // Looking up a name does not validate its record, so the error has to come from the reads. One
    // bad record also fails read_dict as a whole.
    EXPECT_TRUE(in.contains("w"));
    Tensor t;
    EXPECT_ERROR(in.read("w", t), c.message);
    EXPECT_FALSE(t.defined());
    EXPECT_ERROR(in.read_dict(), c.message);
  }

  // With a defined target the dtype comparison comes first, so the same unknown code gives the
  // mismatch message and not the unsupported type one.
  const std::string path = temp_path();
  write_file(path, encode(RawRecord{"w", 9, {1}, 4, "abcd"}));
  Tensor existing = make_tensor({1}, {0});
  EXPECT_ERROR(FileInput(path).read("w", existing), "Tensor dtype is different for w in FileInput");
}

// The first record takes 73 bytes and the second 46. Every cut from 1 to 118 bytes must fail,
// except the one at 73, which leaves a complete file of one record. Length 0 is left out because
// an empty file fails with another message.
TEST(FileInput, EveryTruncationInsideARecordIsCorruption) {
  const std::string first = encode(float_record("a", {2, 3}, iota(6)));
  const std::string whole = first + encode(float_record("bb", {1}, {5}));
  const std::string path = temp_path();
  for (std::size_t length = 1; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    write_file(path, whole.substr(0, length));
    if (length == first.size()) {
      FileInput in(path);
      EXPECT_TRUE(in.contains("a"));
      EXPECT_FALSE(in.contains("bb"));
    } else {
      EXPECT_ERROR(FileInput in(path), "Corrupted checkpoint file {}" + path);
    }
  }
}

TEST(FileInput, BrokenStructureIsCorruption) {
  // With its one-letter name the record is 49 bytes: size at 0, name length at 8, name at 16,
  // dtype at 17, rank at 21, one dimension at 25, byte count at 33 and data at 41. The edits below
  // use these offsets and change the low byte of a field, which assumes a little-endian host.
  const RawRecord good = float_record("w", {2}, {1, 2});
  std::string short_size = encode(good);
  // The two leading length fields alone take 16 bytes, so 15 is the largest size that can't hold
  // them.
  short_size[0] = 15;
  std::string long_name = encode(good);
  long_name[8] = static_cast<char>(short_size.size());
  std::string many_dims = encode(good);
  // Three dimensions would run from 25 to 49, the end of the record, leaving no room for the byte
  // count.
  many_dims[16 + 1 + 4] = 3;
  std::string large_nbytes = encode(good);
  // Eight bytes of data are there, so 9 is one too many.
  large_nbytes[16 + 1 + 8 + 8] = 9;
  std::string huge_fields = encode(good);
  // Both the name length and the byte count become 2^64 - 1. Adding 16 to that wraps to 15, so a
  // bounds check that adds first would accept it; the length has to be compared with the room
  // left.
  for (const std::size_t at : {std::size_t{8}, std::size_t{16 + 1 + 8 + 8}}) {
    std::memset(huge_fields.data() + at, 0xff, 8);
  }
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"record size 15", short_size},
      {"name past the record", long_name},
      {"dimensions past the record", many_dims},
      {"data past the record", large_nbytes},
      {"lengths near 2^64", huge_fields},
      {"three stray bytes", encode(good) + "xyz"},
      {"record size without a payload head", std::string("\x18\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
                                                         "12345678",
                                                         24)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = temp_path();
    write_file(path, c.bytes);
    EXPECT_ERROR(FileInput in(path), "Corrupted checkpoint file {}" + path);
  }
}

// The file must not change while a reader lives; one that does gives an error, never a signal.
TEST(FileInput, AFileChangedWhileOpenIsCorruption) {
  // Rewriting the path truncates and refills the same file, so the open reader meets the new
  // contents. The constructor's checks no longer vouch for the lengths, and each read has to check
  // them again.
  const std::string first = encode(float_record("w", {2, 3}, iota(6)));
  std::string grown_rank = first;
  // Six dimensions need 48 bytes from offset 25, which ends at 73, the record's end, with no room
  // for the byte count.
  grown_rank[16 + 1 + 4] = 6;
  std::string grown_nbytes = first;
  // The data starts at 49 and has 24 bytes, far fewer than the 100 claimed here.
  grown_nbytes[16 + 1 + 8 + 16] = 100;
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"emptied", ""},
      {"cut inside the data", first.substr(0, first.size() - 3)},
      {"cut inside the dimensions", first.substr(0, 30)},
      {"more dimensions than the record holds", grown_rank},
      {"more data than the record holds", grown_nbytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = temp_path();
    write_file(path, first);
    FileInput in(path);
    write_file(path, c.bytes);
    Tensor target = make_tensor({2, 3}, Values(6, 7));
    EXPECT_ERROR(in.read("w", target), "Corrupted checkpoint file {}" + path);
    // The lengths are checked before copying, so even a cut in the last bytes of the data leaves
    // no partly filled target.
    EXPECT_TRUE(has_values(target, Values(6, 7)));
    Tensor undefined;
    EXPECT_ERROR(in.read("w", undefined), "Corrupted checkpoint file {}" + path);
    EXPECT_FALSE(undefined.defined());
    EXPECT_ERROR(in.read_dict(), "Corrupted checkpoint file {}" + path);
  }
  // A writer opened on the reader's file truncates it.
  const std::string path = temp_path();
  write_file(path, first);
  FileInput in(path);
  { FileOutput out(path); }
  float value = 0;
  EXPECT_ERROR(in.read("w", value), "Corrupted checkpoint file {}" + path);
}

// Counts the entries of Linux's /proc/self/fd. The descriptor that lists the directory is counted
// too, but equally on each call, so two counts can be compared.
long open_descriptors() {
  const std::filesystem::directory_iterator entries("/proc/self/fd");
  return std::distance(std::filesystem::begin(entries), std::filesystem::end(entries));
}

// Opening fails in two ways here, on stray bytes after a record and on an empty file. One
// descriptor kept per failure would raise the count by 20.
TEST(FileInput, FailedOpeningsReleaseTheFile) {
  const long before = open_descriptors();
  const std::string path = temp_path();
  write_file(path, encode(float_record("w", {2}, {1, 2})) + "xyz");
  for (int i = 0; i < 10; ++i) EXPECT_ERROR(FileInput in(path), "Corrupted checkpoint file {}");
  write_file(path, "");
  for (int i = 0; i < 10; ++i) EXPECT_ERROR(FileInput in(path), "Failed to mmap file {}");
  EXPECT_EQ(open_descriptors(), before);
}

// A new FileOutput leaves a file of zero bytes, which opens but can't be mapped, as mmap refuses a
// length of 0. A path that doesn't exist fails one step earlier, with its own message.
TEST(FileInput, FilesThatCannotBeMapped) {
  const std::string path = temp_path();
  { FileOutput out(path); }
  EXPECT_ERROR(FileInput in(path), "Failed to mmap file {}" + path);
  EXPECT_ERROR(FileInput in(path + ".missing"), "Failed to open file {}" + path + ".missing");
}

TEST(FileInput, FirstRecordOfANameWinsAndPaddingIsSkipped) {
  // The seven extra bytes are part of the record size but not of the byte count, so the next
  // record is found by the record size alone.
  RawRecord padded = float_record("w", {1}, {1});
  padded.extra = "padding";
  const std::string path = temp_path();
  write_file(path,
             encode(padded) + encode(float_record("w", {2}, {2, 3})) + encode(float_record("", {1}, {4})));
  FileInput in(path);
  Tensor w;
  in.read("w", w);
  EXPECT_TRUE(has_values(w, Shape{1}, {1}));
  const auto dict = in.read_dict();
  // Three records give two entries: the second w is dropped, and the empty name is a key like any
  // other.
  ASSERT_EQ(dict.size(), 2u);
  EXPECT_TRUE(has_values(dict.at("w"), Shape{1}, {1}));
  EXPECT_TRUE(in.contains(""));
  float empty_named = 0;
  in.read("", empty_named);
  EXPECT_EQ(empty_named, 4);
}

TEST(FileInput, ScalarsConvertToTheRequestedType) {
  const std::string path = temp_path();
  {
    FileOutput out(path);
    out.write("pos", 2.9f);
    out.write("neg", -2.9);
    out.write("nan", std::numeric_limits<float>::quiet_NaN());
    out.write("minus_zero", -0.0f);
    out.write("flag", true);
    out.write("big", 3e9);
    out.write("huge", 1e30f);
    out.write("int", -1);
    out.write("matrix", make_tensor({1, 1}, {6}));
    out.write("pair", make_tensor({2}, {1, 2}));
  }
  FileInput in(path);
  // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. For bool the test is whether
  // the value differs from zero: NaN does, -0.0 does not.
  int i = 0;
  in.read("pos", i);
  EXPECT_EQ(i, 2);
  in.read("neg", i);
  EXPECT_EQ(i, -2);
  bool b = false;
  in.read("nan", b);
  EXPECT_TRUE(b);
  in.read("minus_zero", b);
  EXPECT_FALSE(b);
  float f = 0;
  in.read("flag", f);
  EXPECT_EQ(f, 1.0f);
  unsigned u = 0;
  in.read("big", u);
  EXPECT_EQ(u, 3000000000u);
  long l = 0;
  in.read("big", l);
  EXPECT_EQ(l, 3000000000L);
  // A stored integer wraps instead of failing, so -1 becomes 2^32 - 1. The range errors below
  // concern floating values.
  in.read("int", u);
  EXPECT_EQ(u, 4294967295u);
  in.read("int", l);
  EXPECT_EQ(l, -1);
  double d = 0;
  in.read("matrix", d);
  EXPECT_EQ(d, 6);

  // A failed conversion must not assign, so this 5 is checked again at the end.
  i = 5;
  EXPECT_ERROR(in.read("nan", i), "tensor_scalar can't convert");
  EXPECT_ERROR(in.read("big", i), "tensor_scalar can't convert");
  EXPECT_ERROR(in.read("huge", l), "tensor_scalar can't convert");
  EXPECT_ERROR(in.read("neg", u), "tensor_scalar can't convert");
  signed char c = 0;
  EXPECT_ERROR(in.read("big", c), "tensor_scalar can't convert");
  EXPECT_ERROR(in.read("pair", f), "tensor_scalar requires a single-element tensor, got [2]");
  EXPECT_EQ(i, 5);
}

// The fraction is dropped before the range is checked, so 2147483647.9 fits int and -0.9 fits
// unsigned as 0, while 2147483648.0 and -1 do not.
TEST(TensorScalar, IntegerBoundsOfFloatingValues) {
  const auto as_float = [](double value) { return make_tensor({1}, {value}, dtype_t::Float64); };
  EXPECT_EQ(tensor_scalar<int>(as_float(2147483647.9)), 2147483647);
  EXPECT_EQ(tensor_scalar<int>(as_float(-2147483648.9)), -2147483648);
  EXPECT_EQ(tensor_scalar<unsigned>(as_float(-0.9)), 0u);
  EXPECT_EQ(tensor_scalar<unsigned char>(as_float(255.5)), 255);
  EXPECT_EQ(tensor_scalar<long>(as_float(-9223372036854775808.0)), std::numeric_limits<long>::min());
  EXPECT_ERROR(tensor_scalar<int>(as_float(2147483648.0)), "tensor_scalar can't convert");
  EXPECT_ERROR(tensor_scalar<unsigned char>(as_float(256)), "tensor_scalar can't convert");
  // This is 2^63, one past the largest long. That maximum has no exact double and rounds up to
  // 2^63, so a check for values not above the converted maximum would let this one through.
  EXPECT_ERROR(tensor_scalar<long>(as_float(9223372036854775808.0)), "tensor_scalar can't convert");
  EXPECT_ERROR(tensor_scalar<unsigned>(as_float(-1)), "tensor_scalar can't convert");
  EXPECT_ERROR(tensor_scalar<float>(Tensor()), "Tensor is not defined!");
  // Integers wrap, as stored values always did.
  EXPECT_EQ(tensor_scalar<unsigned char>(make_tensor({1}, {300}, dtype_t::Int32)), 44);
}

}  // namespace
}  // namespace quorl::test
