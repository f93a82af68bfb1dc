#version 450
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

// Clamp and its gradient. The host converts both bounds to T, so nothing is converted here. The comparisons
// are explicit and ordered: a NaN element or bound fails every test.
//
// CLAMPFWD: below min_val gives min_val, else above max_val gives max_val, else the element; the lower bound
// is tested first, so crossed bounds give min_val below it and max_val everywhere else.
// CLAMPBWD: the gradient where min_val <= x <= max_val, zero elsewhere.
layout(set = 0, binding = 0) readonly buffer bufInput { T values[]; };

#if defined(CLAMPFWD)
layout(set = 0, binding = 1) writeonly buffer bufOutput { T result[]; };
layout(push_constant) uniform PushConsts {
  uint n;
  T min_val;
  T max_val;
  uint offset_in;
  uint offset_out;
} consts;

void main() {
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) {
    const T v = values[consts.offset_in + i];
    T stored = v;
    if (v < consts.min_val) {
      stored = consts.min_val;
    } else if (v > consts.max_val) {
      stored = consts.max_val;
    }
    result[consts.offset_out + i] = stored;
  }
}
#elif defined(CLAMPBWD)
layout(set = 0, binding = 1) readonly buffer bufGrad { T gradient[]; };
layout(set = 0, binding = 2) writeonly buffer bufOutput { T result[]; };
layout(push_constant) uniform PushConsts {
  uint n;
  T min_val;
  T max_val;
} consts;

void main() {
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) {
    const T v = values[i];
    result[i] = v >= consts.min_val && v <= consts.max_val ? gradient[i] : T(0);
  }
}
#else
#error "no clamp operation"
#endif
