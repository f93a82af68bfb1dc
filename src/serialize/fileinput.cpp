#include "quorl/serialize/fileinput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
// Never destroyed: other threads may read files while the process exits.
const Shape& kOneElement = *new Shape{1};
constexpr const char* kCutShort = "it is shorter than when it was opened";
constexpr const char* kChanged = "it changed since it was opened";

/// The file behind a `FileInput`. It is read with `pread`, never mapped: a file cut short while it is open
/// then gives a short read, which throws, instead of a signal.
struct RecordFile {
  int fd;
  const std::string& path;

  // Throws unless all `length` bytes at `offset` are there.
  void read(void* into, std::uint64_t length, std::uint64_t offset) const {
    auto* at = static_cast<char*>(into);
    while (length > 0) {
      const ssize_t got = ::pread(fd, at, length, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) corrupted(got < 0 ? std::strerror(errno) : kCutShort);
      at += got;
      offset += static_cast<std::uint64_t>(got);
      length -= static_cast<std::uint64_t>(got);
    }
  }

  template <class T>
  T load(std::uint64_t offset) const {
    T value;
    read(&value, sizeof(T), offset);
    return value;
  }

  // Throws unless the file still reaches `end`, so that a file cut short since it was opened is found
  // before a read into an existing tensor begins to change it.
  void check_reaches(std::uint64_t end) const {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || static_cast<std::uint64_t>(info.st_size) < end) corrupted(kCutShort);
  }

  [[noreturn]] void corrupted(const char* why) const {
    QUORL_THROW("Corrupted checkpoint file {}", path, ": ", why);
  }
};

struct TensorPayload {
  dtype_t dtype;
  std::vector<long> dims;
  std::uint64_t nbytes;
  std::uint64_t data_offset;
};

// The payload's bounds were checked at opening; they are checked again, since the file may have changed.
TensorPayload parse_tensor_payload(const RecordFile& file, std::uint64_t offset, std::uint64_t size) {
  TensorPayload parsed;
  std::uint32_t head[2];
  file.read(head, sizeof(head), offset);
  parsed.dtype = static_cast<dtype_t>(head[0]);
  const std::uint64_t ndim = head[1];
  if (ndim > (size - kPayloadHeadBytes) / kDimensionBytes) file.corrupted(kChanged);
  // The dimensions and then the byte count, 64 bits each.
  std::vector<std::int64_t> fields(ndim + 1);
  file.read(fields.data(), kDimensionBytes * fields.size(), offset + 8);
  parsed.dims.assign(fields.begin(), fields.end() - 1);
  QUORL_CHECK(std::find(parsed.dims.begin(), parsed.dims.end(), 0) == parsed.dims.end(),
              "Shape dim can't be zero");
  parsed.nbytes = static_cast<std::uint64_t>(fields.back());
  if (parsed.nbytes > size - kPayloadHeadBytes - kDimensionBytes * ndim) file.corrupted(kChanged);
  parsed.data_offset = offset + 8 + kDimensionBytes * fields.size();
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

// A new dense CPU tensor holding the record's elements, read straight into it. Tensors of rank 0 exist as
// views of one element.
Tensor read_elements(const RecordFile& file, const TensorPayload& parsed) {
  const Shape shape(parsed.dims);
  const bool rank0 = shape.rang() == 0;
  Tensor tensor =
      Tensor::empty(TensorProperties(rank0 ? kOneElement : shape, device_t::CPU, parsed.dtype, 0));
  file.read(static_cast<cpu::TensorImpl&>(*tensor.impl()).mutable_data(), parsed.nbytes, parsed.data_offset);
  return rank0 ? tensor.reshape(shape) : tensor;
}

Tensor tensor_from_payload(const RecordFile& file, const TensorPayload& parsed, const std::string& name) {
  QUORL_CHECK(element_size(parsed.dtype) != 0, "parsed.dtype is not supported in currect context");
  check_size(parsed, name);
  return read_elements(file, parsed);
}

}  // namespace

FileInput::FileInput(const std::string& path) : path(path) {
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  QUORL_CHECK(fd >= 0, "Failed to open file {}", path);
  // The destructor does not run for a constructor that throws, so the descriptor is released here.
  try {
    struct stat info {};
    QUORL_CHECK(::fstat(fd, &info) == 0, "Failed to get file info for {}", path);
    size = static_cast<std::size_t>(info.st_size);
    // An empty file holds no checkpoint; the text is the one that callers have always matched.
    QUORL_CHECK(size > 0, "Failed to mmap file {}", path);

    // Each bound is formed from numbers already known to be in range, so nothing overflows.
    const RecordFile file{fd, path};
    for (std::uint64_t p = 0; p < size;) {
      const std::uint64_t left = size - p;
      QUORL_CHECK(left >= kRecordHeadBytes, "Corrupted checkpoint file {}", path);
      std::uint64_t head[2];
      file.read(head, sizeof(head), p);
      const auto [record_size, name_length] = head;
      QUORL_CHECK(record_size >= kRecordHeadBytes && record_size <= left &&
                      name_length <= record_size - kRecordHeadBytes &&
                      record_size - kRecordHeadBytes - name_length >= kPayloadHeadBytes,
                  "Corrupted checkpoint file {}", path);
      const std::uint64_t payload = p + kRecordHeadBytes + name_length;
      const std::uint64_t payload_size = record_size - kRecordHeadBytes - name_length;
      const std::uint64_t ndim = file.load<std::uint32_t>(payload + 4);
      QUORL_CHECK(ndim <= (payload_size - kPayloadHeadBytes) / kDimensionBytes,
                  "Corrupted checkpoint file {}", path);
      const auto nbytes = file.load<std::uint64_t>(payload + 8 + kDimensionBytes * ndim);
      QUORL_CHECK(nbytes <= payload_size - kPayloadHeadBytes - kDimensionBytes * ndim,
                  "Corrupted checkpoint file {}", path);
      std::string name(name_length, '\0');
      file.read(name.data(), name_length, p + kRecordHeadBytes);
      // The first record of a name wins.
      index.try_emplace(std::move(name), PayloadPlace{payload, payload_size});
      p += record_size;
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
}

FileInput::~FileInput() {
  if (fd >= 0) ::close(fd);
}

void FileInput::read(const std::string& name, Tensor& tensor) {
  const auto entry = index.find(name);
  QUORL_CHECK(entry != index.end(), "There is no field " + name + " in FileInput");
  const RecordFile file{fd, path};
  const TensorPayload parsed = parse_tensor_payload(file, entry->second.offset, entry->second.size);
  if (!tensor.defined()) {
    tensor = tensor_from_payload(file, parsed, name);
    return;
  }
  QUORL_CHECK(tensor.device() == device_t::CPU, "Can't read into non CPU tensor");
  QUORL_CHECK(tensor.dtype() == parsed.dtype, "Tensor dtype is different for " + name + " in FileInput");
  QUORL_CHECK(tensor.shape().dims() == parsed.dims,
              "Tensor shape is different for " + name + " in FileInput");
  check_size(parsed, name);
  if (tensor.is_contiguous()) {
    // Straight into the target: the one copy out of the file.
    file.check_reaches(parsed.data_offset + parsed.nbytes);
    file.read(static_cast<cpu::TensorImpl&>(*tensor.impl()).mutable_data(), parsed.nbytes,
              parsed.data_offset);
  } else {
    // A view is filled through its own offset and strides, never from the start of its storage.
    tensor.copy_from(read_elements(file, parsed));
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
  const RecordFile file{fd, path};
  for (const auto& [name, place] : index)
    tensors.emplace_hint(
        tensors.end(), name,
        tensor_from_payload(file, parse_tensor_payload(file, place.offset, place.size), name));
  return tensors;
}

}  // namespace quorl
