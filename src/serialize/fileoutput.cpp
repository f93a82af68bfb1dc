#include "quorl/serialize/fileoutput.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "quorl/backends/cpu/tensorimpl.h"
#include "quorl/exception.h"

namespace quorl {
namespace {

// record_size, name_length, dtype, ndim and nbytes; the dimensions take 8 bytes each.
constexpr std::uint64_t kFixedRecordBytes = 32;
constexpr std::uint64_t kDimensionBytes = 8;

template <class T>
void append(std::string& bytes, T value) {
  char raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  bytes.append(raw, sizeof(T));
}

// The stream's own failure says neither which file nor why. The system's reason is the errno of the call
// that failed, which the stream leaves as it found it; an error of the stream alone keeps its own code.
[[noreturn]] void throw_file_failure(const std::string& what, const std::string& path, int error) {
  const std::error_code code = error != 0 ? std::error_code(error, std::system_category())
                                          : std::make_error_code(std::io_errc::stream);
  // The error code's text follows the message, as in "...: No space left on device".
  throw std::ios_base::failure(what + " " + path, code);
}

}  // namespace

FileOutput::FileOutput(const std::string& path) : path(path) {
  out.exceptions(std::ios_base::badbit | std::ios_base::failbit);
  errno = 0;
  try {
    out.open(path, std::ios_base::binary | std::ios_base::out | std::ios_base::trunc);
  } catch (const std::ios_base::failure&) {
    throw_file_failure("Failed to open checkpoint file", path, errno);
  }
}

FileOutput::~FileOutput() {
  try {
    out.close();
  } catch (...) {
    // Every record was flushed by its write, which reported any failure.
  }
}

void FileOutput::write(const std::string& name, const Tensor& tensor) {
  const dtype_t dtype = tensor.dtype();
  // Views are written in their own order, never as the storage that they share.
  const Tensor dense = tensor.cpu().contiguous();
  const Shape& shape = dense.shape();
  const std::uint64_t nbytes = static_cast<std::uint64_t>(shape.numel()) * element_size(dtype);
  const std::uint64_t ndim = static_cast<std::uint64_t>(shape.rang());
  const std::uint64_t record_size = kFixedRecordBytes + name.size() + kDimensionBytes * ndim + nbytes;

  std::string head;
  head.reserve(record_size - nbytes);
  append(head, record_size);
  append(head, static_cast<std::uint64_t>(name.size()));
  head += name;
  append(head, static_cast<std::uint32_t>(dtype));
  append(head, static_cast<std::uint32_t>(ndim));
  for (const long size : shape.dims()) append(head, static_cast<std::int64_t>(size));
  append(head, nbytes);

  const auto& impl = static_cast<const cpu::TensorImpl&>(*dense.impl());
  if (!out.good()) throw_file_failure("An earlier write failed on checkpoint file", path, 0);
  errno = 0;
  try {
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    out.write(static_cast<const char*>(impl.data()), static_cast<std::streamsize>(nbytes));
    // Flushed here, so that a full disk fails this call and not the destructor, which cannot report it.
    out.flush();
  } catch (const std::ios_base::failure&) {
    throw_file_failure("Failed to write checkpoint file", path, errno);
  }
}

template <class T>
void FileOutput::write_scalar(const std::string& name, T value) {
  const TensorProperties props(Shape{1}, device_t::CPU, dtype_of<T>, 0);
  write(name, Tensor::from_blob(&value, props));
}

void FileOutput::write(const std::string& name, float value) { write_scalar(name, value); }
void FileOutput::write(const std::string& name, double value) { write_scalar(name, value); }
void FileOutput::write(const std::string& name, int value) { write_scalar(name, value); }
void FileOutput::write(const std::string& name, unsigned int value) { write_scalar(name, value); }
void FileOutput::write(const std::string& name, signed char value) { write_scalar(name, value); }
void FileOutput::write(const std::string& name, unsigned char value) { write_scalar(name, value); }

void FileOutput::write(const std::string& name, bool value) { write_scalar(name, value); }

void FileOutput::write(const std::string& name, long value) {
  // There is no 64-bit element type, and a wrapped value would read back as another number.
  QUORL_CHECK(value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max(),
              "FileOutput can't store ", value, " for ", name, ": it is outside the Int32 range");
  write_scalar(name, static_cast<int>(value));
}

void FileOutput::write_dict(const std::map<std::string, Tensor>& tensors, const std::string& prefix) {
  for (const auto& [key, tensor] : tensors) write(prefix + key, tensor);
}

}  // namespace quorl
