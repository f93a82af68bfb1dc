#version 450
#extension GL_GOOGLE_include_directive : require
// A conversion may write doubles from any variant.
#extension GL_EXT_shader_explicit_arithmetic_types_float64 : enable
#include "common.glsl"

// The shaders that make element data: conversions and fills.
//
// COPY2 (with TARGET, the type written, and TO_BOOL for Bool targets): element i of the input, of the
// variant's type T, converted by the plain conversion, becomes element offset + i of the output. A float
// goes straight to the target width; a value that does not fit gives the device's value.
// SET: every element of the buffer becomes one value.
// ARANGE: element i becomes start + i·step, wrapping in the integer types as the host's arithmetic does.
// STAMP: every element becomes the specialization constant 1. Each process gives it a value of its own, so
// that the driver compiles it anew rather than finding it in its shader cache.
#if defined(COPY2)
layout(set = 0, binding = 0) readonly buffer bufIn { T buf_in[]; };
layout(set = 0, binding = 1) writeonly buffer bufOut { TARGET buf_out[]; };
layout(push_constant) uniform PushConsts {
  uint n;
  uint offset;
} consts;

TARGET convert(T x) {
#if defined(TO_BOOL)
  // An equality test is ordered, so NaN is not zero and becomes 1.
  return x == T(0) ? TARGET(0) : TARGET(1);
#else
  return TARGET(x);
#endif
}

void main() {
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) {
    buf_out[consts.offset + i] = convert(buf_in[i]);
  }
}
#elif defined(ARANGE)
layout(set = 0, binding = 0) writeonly buffer bufOut { T o[]; };
layout(push_constant) uniform PushConsts {
  uint n;
  T start;
  T step;
} consts;

void main() {
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) o[i] = consts.start + T(i) * consts.step;
}
#elif defined(STAMP)
layout(set = 0, binding = 0) writeonly buffer bufOut { T o[]; };
layout(push_constant) uniform PushConsts {
  uint n;
} consts;
layout(constant_id = 1) const uint kStamp = 0u;

void main() {
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) o[i] = T(kStamp);
}
#else
layout(set = 0, binding = 0) writeonly buffer bufOut { T o[]; };
layout(push_constant) uniform PushConsts {
  uint n;
  T value;
} consts;

void main() {
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) o[i] = consts.value;
}
#endif
