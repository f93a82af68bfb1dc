# Compute shaders: GLSL sources compiled to SPIR-V 1.3 by the build, carried in generated headers.
find_package(Vulkan REQUIRED COMPONENTS glslangValidator)
find_program(QUORL_SPIRV_VAL spirv-val REQUIRED)

set(QUORL_SHADER_DIR "${PROJECT_BINARY_DIR}/src/backends/gpu/vulkan/shaders")
set(QUORL_SHADER_VARIANTS_all F_F D_D I_I UI_UI C_I UC_UI)
set(QUORL_SHADER_VARIANTS_float F_F D_D)
set(QUORL_SHADER_VARIANTS_clamp F_F D_D I_I C_I)
set(QUORL_SHADER_VARIANTS_scan I_I)
set(QUORL_SHADER_VARIANTS_double D_D)
# A shader that reads and writes no elements has one variant.
set(QUORL_SHADER_VARIANTS_untyped I_I)

# quorl_add_shader(<NAME> <source.comp> <all|float|clamp|scan|double|untyped> [<macro>...])
#
# Compiles one module per variant, with VARIANT_<variant> and the given macros defined, and writes the header
# <name>.h with the word tables and the accessor <NAME>_SPV, which makes its modules at its first call. F_D has
# the words of F_F. Every module joins the global property QUORL_SPIRV_MODULES, which the validation test reads.
# Call from one directory, followed by quorl_shader_target.
function(quorl_add_shader name source variant_set)
  string(TOLOWER "${name}" lower)
  get_filename_component(source "${source}" ABSOLUTE)
  get_filename_component(include_dir "${source}" DIRECTORY)
  set(defines)
  foreach(macro IN LISTS ARGN)
    list(APPEND defines "-D${macro}")
  endforeach()
  set(outputs)
  set(includes)
  set(tables)
  foreach(variant IN LISTS QUORL_SHADER_VARIANTS_${variant_set})
    string(TOLOWER "${variant}" lower_variant)
    set(base "${QUORL_SHADER_DIR}/${lower}_${lower_variant}")
    add_custom_command(
      OUTPUT "${base}.h" "${base}.spv"
      COMMAND Vulkan::glslangValidator --quiet --target-env vulkan1.1 -I${include_dir} -DVARIANT_${variant}
              ${defines} --vn ${name}_${variant}_WORDS --depfile "${base}.d" -o "${base}.h" "${source}"
      COMMAND Vulkan::glslangValidator --quiet --target-env vulkan1.1 -I${include_dir} -DVARIANT_${variant}
              ${defines} -o "${base}.spv" "${source}"
      DEPENDS "${source}"
      DEPFILE "${base}.d"
      COMMENT "Compiling shader ${name} ${variant}"
      VERBATIM)
    list(APPEND outputs "${base}.h")
    set_property(GLOBAL APPEND PROPERTY QUORL_SPIRV_MODULES "${base}.spv")
    string(APPEND includes "#include \"${lower}_${lower_variant}.h\"\n")
  endforeach()

  set(pointers)
  foreach(variant F_F F_D D_D I_I UI_UI C_I UC_UI)
    set(words_of ${variant})
    if(variant STREQUAL "F_D")
      set(words_of F_F)
    endif()
    if(words_of IN_LIST QUORL_SHADER_VARIANTS_${variant_set})
      set(words "detail::${name}_${words_of}_WORDS")
      string(APPEND pointers "\n       new std::vector<std::uint32_t>(std::begin(${words}), std::end(${words})),")
    else()
      string(APPEND pointers "\n       nullptr,")
    endif()
  endforeach()
  string(REGEX REPLACE ",$" "" pointers "${pointers}")

  file(CONFIGURE OUTPUT "${QUORL_SHADER_DIR}/${lower}.h" CONTENT "// Generated from ${source}.
#pragma once

#include <cstdint>
#include <iterator>
#include <vector>

#include \"backends/gpu/vulkan/runtime/shader_library.h\"

namespace quorl::gpu::vulkan {
namespace detail {
// NOLINTBEGIN
${includes}// NOLINTEND
}  // namespace detail

/// The module of ${name} for an element type on a device.
inline const std::vector<std::uint32_t>& ${name}_SPV(dtype_t dtype, const VkDevice& device) {
  // Made at the first call and never destroyed: loading the library then adds no exit handler, and other
  // threads may still launch it while the process exits.
  static const ShaderVariants variants{\"${name}\", {${pointers}}};
  return select_variant(variants, dtype, device);
}

}  // namespace quorl::gpu::vulkan
" @ONLY)
  set_property(GLOBAL APPEND PROPERTY QUORL_SHADER_OUTPUTS ${outputs})
endfunction()

# quorl_add_shaders(<source.comp> <variant set> <NAME>...): one shader per name, each compiled with its own
# name as its macro.
function(quorl_add_shaders source variant_set)
  foreach(name IN LISTS ARGN)
    quorl_add_shader(${name} ${source} ${variant_set} ${name})
  endforeach()
endfunction()

# quorl_shader_target(<target>): builds every shader added so far in this directory, each only when its
# sources changed.
function(quorl_shader_target target)
  get_property(outputs GLOBAL PROPERTY QUORL_SHADER_OUTPUTS)
  add_custom_target(${target} DEPENDS ${outputs})
endfunction()
