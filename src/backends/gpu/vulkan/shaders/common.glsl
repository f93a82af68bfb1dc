// The element type T of a variant, chosen by the build with VARIANT_<name>.
#extension GL_EXT_shader_explicit_arithmetic_types_int8 : enable
#extension GL_EXT_shader_8bit_storage : enable

#if defined(VARIANT_F_F)
#define T float
#elif defined(VARIANT_D_D)
#extension GL_EXT_shader_explicit_arithmetic_types_float64 : require
#define T double
#elif defined(VARIANT_I_I)
#define T int
#elif defined(VARIANT_UI_UI)
#define T uint
#elif defined(VARIANT_C_I)
#define T int8_t
#elif defined(VARIANT_UC_UI)
#define T uint8_t
#else
#error "no variant"
#endif

layout(local_size_x_id = 0) in;

// The distance between the elements that one invocation handles, so that any group count covers all.
#define GRID_STRIDE (gl_WorkGroupSize.x * gl_NumWorkGroups.x)
