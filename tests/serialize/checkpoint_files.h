#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

// Files and raw records for the checkpoint tests.
namespace quorl::test {

/// A path of its own in the test's temporary folder for every test.
inline std::string temp_path(const std::string& suffix = "") {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name() + suffix;
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return ::testing::TempDir() + name;
}

inline std::string file_bytes(const std::string& path) {
  std::ifstream file(path, std::ios_base::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios_base::binary | std::ios_base::trunc) << bytes;
}

template <class T>
void append_raw(std::string& bytes, T value) {
  char raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  bytes.append(raw, sizeof(T));
}

template <class T>
T raw_at(const std::string& bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

/// The fields of one record, written as they are: nothing is made consistent.
struct RawRecord {
  RawRecord(std::string name, std::uint32_t dtype, std::vector<std::int64_t> dims, std::uint64_t nbytes,
            std::string data = "")
      : name(std::move(name)), dtype(dtype), dims(std::move(dims)), nbytes(nbytes), data(std::move(data)) {}

  std::string name;
  std::uint32_t dtype;
  std::vector<std::int64_t> dims;
  std::uint64_t nbytes;
  std::string data;
  std::string extra;  // after the data, counted in the record size
};

inline std::string encode(const RawRecord& record) {
  std::string payload;
  append_raw(payload, record.dtype);
  append_raw(payload, static_cast<std::uint32_t>(record.dims.size()));
  for (const std::int64_t size : record.dims) append_raw(payload, size);
  append_raw(payload, record.nbytes);
  payload += record.data + record.extra;
  std::string bytes;
  append_raw(bytes, static_cast<std::uint64_t>(16 + record.name.size() + payload.size()));
  append_raw(bytes, static_cast<std::uint64_t>(record.name.size()));
  return bytes + record.name + payload;
}

}  // namespace quorl::test
