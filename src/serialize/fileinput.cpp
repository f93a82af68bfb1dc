#include "quorl/serialize/fileinput.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "quorl/backends/cpu/tensorimpl.h"
#include "quorl/exception.h"

namespace quorl {
namespace {

// record_size and name_length before the name; dtype, ndim and nbytes in the payload.
constexpr std::uint64_t kRecordHeadBytes = 16;
constexpr std::uint64_t kPayloadHeadBytes = 16;
constexpr std::uint64_t kDimensionBytes = 8;

// Fields lie at any byte position in the file.
template <class T>
T load(const std::byte* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

struct TensorPayload {
  dtype_t dtype;
  std::vector<long> dims;
  std::uint64_t nbytes;
  const std::byte* data;
};

TensorPayload parse_tensor_payload(const std::byte* payload) {
  TensorPayload parsed;
  parsed.dtype = static_cast<dtype_t>(load<std::uint32_t>(payload));
  const auto ndim = load<std::uint32_t>(payload + 4);
  parsed.dims.resize(ndim);
  const std::byte* at = payload + 8;
  for (long& size : parsed.dims) {
    size = load<std::int64_t>(at);
    at += kDimensionBytes;
  }
  QUORL_CHECK(std::find(parsed.dims.begin(), parsed.dims.end(), 0) == parsed.dims.end(),
              "Shape dim can't be zero");
  parsed.nbytes = load<std::uint64_t>(at);
  parsed.data = at + 8;
  return parsed;
}

// Whether the stored byte count is what the dimensions and element type need. Negative sizes and products
// that leave the range of `long` match no byte count.
bool size_matches(const TensorPayload& parsed) {
  long count = 1;
  for (const long size : parsed.dims) {
    if (size < 1 || __builtin_mul_overflow(count, size, &count)) return false;
  }
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(count), element_size(parsed.dtype), &bytes))
    return false;
  return bytes == parsed.nbytes;
}

void check_size(const TensorPayload& parsed, const std::string& name) {
  QUORL_CHECK(size_matches(parsed), "Tensor size is different for " + name + " in FileInput");
}

Tensor tensor_from_payload(const std::byte* payload, const std::string& name) {
  const TensorPayload parsed = parse_tensor_payload(payload);
  QUORL_CHECK(element_size(parsed.dtype) != 0, "parsed.dtype is not supported in currect context");
  check_size(parsed, name);
  return Tensor::from_blob(parsed.data, TensorProperties(Shape(parsed.dims), device_t::CPU, parsed.dtype, 0));
}

// Whether the record at `record`, with `left` bytes up to the end of the file, fits its own length. Each
// bound is formed from numbers already known to be in range, so nothing overflows.
bool record_fits(const std::byte* record, std::uint64_t left) {
  if (left < kRecordHeadBytes) return false;
  const auto record_size = load<std::uint64_t>(record);
  if (record_size < kRecordHeadBytes || record_size > left) return false;
  const auto name_length = load<std::uint64_t>(record + 8);
  if (name_length > record_size - kRecordHeadBytes) return false;
  const std::uint64_t payload_size = record_size - kRecordHeadBytes - name_length;
  if (payload_size < kPayloadHeadBytes) return false;
  const std::byte* payload = record + kRecordHeadBytes + name_length;
  const std::uint64_t ndim = load<std::uint32_t>(payload + 4);
  if (ndim > (payload_size - kPayloadHeadBytes) / kDimensionBytes) return false;
  const auto nbytes = load<std::uint64_t>(payload + 8 + kDimensionBytes * ndim);
  return nbytes <= payload_size - kPayloadHeadBytes - kDimensionBytes * ndim;
}

}  // namespace

FileInput::FileInput(const std::string& path) {
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  QUORL_CHECK(fd >= 0, "Failed to open file {}", path);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    QUORL_THROW("Failed to get file info for {}", path);
  }
  size = static_cast<std::size_t>(info.st_size);
  void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) {
    ::close(fd);
    QUORL_THROW("Failed to mmap file {}", path);
  }
  data = static_cast<const std::byte*>(mapping);

  // The destructor does not run for a constructor that throws, so the mapping is released here.
  try {
    for (std::size_t p = 0; p < size;) {
      const std::byte* record = data + p;
      QUORL_CHECK(record_fits(record, size - p), "Corrupted checkpoint file {}", path);
      const auto record_size = load<std::uint64_t>(record);
      const auto name_length = load<std::uint64_t>(record + 8);
      const std::byte* name = record + kRecordHeadBytes;
      // The first record of a name wins.
      index.try_emplace(std::string(reinterpret_cast<const char*>(name), name_length), name + name_length);
      p += record_size;
    }
  } catch (...) {
    ::munmap(mapping, size);
    ::close(fd);
    throw;
  }
}

FileInput::~FileInput() {
  if (data != nullptr) ::munmap(const_cast<std::byte*>(data), size);
  if (fd >= 0) ::close(fd);
}

void FileInput::read(const std::string& name, Tensor& tensor) {
  const auto entry = index.find(name);
  QUORL_CHECK(entry != index.end(), "There is no field " + name + " in FileInput");
  if (!tensor.defined()) {
    tensor = tensor_from_payload(entry->second, name);
    return;
  }
  const TensorPayload parsed = parse_tensor_payload(entry->second);
  QUORL_CHECK(tensor.device() == device_t::CPU, "Can't read into non CPU tensor");
  QUORL_CHECK(tensor.dtype() == parsed.dtype, "Tensor dtype is different for " + name + " in FileInput");
  QUORL_CHECK(tensor.shape().dims() == parsed.dims,
              "Tensor shape is different for " + name + " in FileInput");
  check_size(parsed, name);
  if (tensor.is_contiguous()) {
    auto& impl = static_cast<cpu::TensorImpl&>(*tensor.impl());
    std::memcpy(impl.mutable_data(), parsed.data, parsed.nbytes);
  } else {
    // A view is filled through its own offset and strides, never from the start of its storage.
    tensor.copy_from(Tensor::from_blob(parsed.data, tensor.properties().dense()));
  }
}

template <class T>
void FileInput::read_scalar(const std::string& name, T& value) {
  Tensor tensor;
  read(name, tensor);
  value = tensor_scalar<T>(tensor);
}

void FileInput::read(const std::string& name, float& value) { read_scalar(name, value); }
void FileInput::read(const std::string& name, double& value) { read_scalar(name, value); }
void FileInput::read(const std::string& name, long& value) { read_scalar(name, value); }
void FileInput::read(const std::string& name, int& value) { read_scalar(name, value); }
void FileInput::read(const std::string& name, unsigned int& value) { read_scalar(name, value); }
void FileInput::read(const std::string& name, signed char& value) { read_scalar(name, value); }
void FileInput::read(const std::string& name, unsigned char& value) { read_scalar(name, value); }
void FileInput::read(const std::string& name, bool& value) { read_scalar(name, value); }

bool FileInput::contains(const std::string& name) const { return index.count(name) != 0; }

std::map<std::string, Tensor> FileInput::read_dict() const {
  std::map<std::string, Tensor> tensors;
  for (const auto& [name, payload] : index)
    tensors.emplace_hint(tensors.end(), name, tensor_from_payload(payload, name));
  return tensors;
}

}  // namespace quorl
