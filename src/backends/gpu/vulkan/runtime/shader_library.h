#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "quorl/dtype.h"

namespace quorl::gpu::vulkan {

class VkDevice;

/// The accessor of a shader: its module for an element type on a device.
using ShaderAccessor = const std::vector<std::uint32_t>& (*)(dtype_t, const VkDevice&);

/// The variant tables of one shader, in the order F_F, F_D, D_D, I_I, UI_UI, C_I, UC_UI; null where the
/// shader has no such variant.
struct ShaderVariants {
  const char* name;
  std::array<const std::vector<std::uint32_t>*, 7> tables;
};

/// F_D for Float32 on a device with 64-bit floats, else F_F; one variant for each other type. Throws
/// "<NAME> shader called with unsupported type <dtype>" where the shader has none.
const std::vector<std::uint32_t>& select_variant(const ShaderVariants& variants, dtype_t dtype,
                                                 const VkDevice& device);

}  // namespace quorl::gpu::vulkan
