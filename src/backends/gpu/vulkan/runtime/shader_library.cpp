/*
 * Picks the SPIR-V module of a shader for an element type by mapping the type to a fixed slot of
 * the shader's table.
 */
#include "backends/gpu/vulkan/runtime/shader_library.h"

#include "backends/gpu/vulkan/runtime/vkdevice.h"
#include "quorl/exception.h"

namespace quorl::gpu::vulkan {

const std::vector<std::uint32_t>& select_variant(const ShaderVariants& variants, dtype_t dtype,
                                                 const VkDevice& device) {
  const std::vector<std::uint32_t>* table = nullptr;
  switch (dtype) {
    case dtype_t::Float32: table = variants.tables[device.has_float64() ? 1 : 0]; break;
    case dtype_t::Float64: table = variants.tables[2]; break;
    case dtype_t::Int32: table = variants.tables[3]; break;
    case dtype_t::UInt32: table = variants.tables[4]; break;
    case dtype_t::Int8: table = variants.tables[5]; break;
    case dtype_t::UInt8: table = variants.tables[6]; break;
    // Types without a slot, such as Bool, leave the pointer null and so fail the same check as a
    // slot the shader left empty.
    default: break;
  }
  QUORL_CHECK(table != nullptr, variants.name, " shader called with unsupported type ", dtype);
  return *table;
}

}  // namespace quorl::gpu::vulkan
