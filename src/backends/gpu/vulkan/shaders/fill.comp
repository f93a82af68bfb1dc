#version 450
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

// SET: every element of the buffer becomes one value.
layout(set = 0, binding = 0) writeonly buffer bufOut { T o[]; };
layout(push_constant) uniform PushConsts {
  uint n;
  T value;
} consts;

void main() {
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) o[i] = consts.value;
}
