#pragma once

#include <cstdint>
#include <ostream>

namespace quorl {

/// The kind of device that holds a tensor's elements.
enum class device_t : std::uint8_t { CPU = 1, GPU = 2 };

/// The family of implementations that serves a device.
enum class backend_t : std::uint8_t { CPUNaive = 1, SIMD = 2, Vulkan = 3 };

/// Writes "CPU", "GPU", or "Unknown device" for any other value.
std::ostream& operator<<(std::ostream& stream, device_t device);

/// Writes nothing for a value that is no back end.
std::ostream& operator<<(std::ostream& stream, backend_t backend);

}  // namespace quorl
