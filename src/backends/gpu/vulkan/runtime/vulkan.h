#pragma once

#include <cstdint>

#include <vulkan/vulkan.hpp>

namespace quorl::gpu::vulkan {

using u32 = std::uint32_t;

// Access and stage masks travel as plain numbers with the Vulkan values.
inline constexpr u32 kShaderRead = 0x20;
inline constexpr u32 kShaderWrite = 0x40;
inline constexpr u32 kTransferRead = 0x800;
inline constexpr u32 kTransferWrite = 0x1000;
inline constexpr u32 kHostRead = 0x2000;
inline constexpr u32 kHostWrite = 0x4000;
inline constexpr u32 kComputeStage = 0x800;
inline constexpr u32 kTransferStage = 0x1000;
inline constexpr u32 kHostStage = 0x4000;

inline constexpr vk::BufferUsageFlags kStorageUsage = vk::BufferUsageFlagBits::eTransferSrc |
                                                      vk::BufferUsageFlagBits::eTransferDst |
                                                      vk::BufferUsageFlagBits::eStorageBuffer;

/// Raises the Vulkan error of a failed call, as the checked calls of the bindings do.
[[noreturn]] inline void throw_vk_error(vk::Result result, const char* call) {
  throw vk::SystemError(vk::make_error_code(result), call);
}

/// `n` rounded up to a multiple of the power of two `a`.
constexpr std::size_t align_up(std::size_t n, std::size_t a) { return (n + a - 1) & ~(a - 1); }

}  // namespace quorl::gpu::vulkan
