/*
 * Prints the library's enum values as text; an unknown device gets a fallback text, while an
 * unlisted dtype or backend leaves the stream as it was.
 */
#include <ostream>

#include "quorl/device.h"
#include "quorl/dtype.h"

namespace quorl {

std::ostream& operator<<(std::ostream& stream, dtype_t dtype) {
  // Indexed by the enum's numeric value, so the order must follow dtype_t: value 2 prints Int32.
  static constexpr const char* kNames[] = {"Float32", "Float64", "Int32", "UInt32", "Int8", "UInt8", "Bool"};
  const auto value = static_cast<std::uint32_t>(dtype);
  if (value < std::size(kNames)) stream << kNames[value];
  return stream;
}

std::ostream& operator<<(std::ostream& stream, device_t device) {
  switch (device) {
    case device_t::CPU: return stream << "CPU";
    case device_t::GPU: return stream << "GPU";
  }
  return stream << "Unknown device";
}

std::ostream& operator<<(std::ostream& stream, backend_t backend) {
  switch (backend) {
    case backend_t::CPUNaive: return stream << "CPUNaive";
    case backend_t::SIMD: return stream << "SIMD";
    case backend_t::Vulkan: return stream << "Vulkan";
  }
  return stream;
}

}  // namespace quorl
