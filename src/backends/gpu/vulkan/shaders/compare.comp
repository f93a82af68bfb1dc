#version 450
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

// Comparisons, minimum and maximum, selection and masked fill. Operand k is bound at binding k and read
// through its own strides and offset over up to four dimensions, so that views and broadcasts need no copy.
// EQI, NEI, MINI and MAXI combine two operands, GTC, GEC, LTC and LEC compare one with `value`, WHEREI picks
// from two by a condition, all into a dense output; MASKED_FILL writes `value` through the strides of its
// second operand where its first is set. Bool data are bytes, true when not 0.
#if defined(EQI) || defined(NEI) || defined(MINI) || defined(MAXI)
#define OPERANDS 2
#elif defined(GTC) || defined(GEC) || defined(LTC) || defined(LEC)
#define OPERANDS 1
#define HAS_VALUE
#elif defined(WHEREI)
#define OPERANDS 3
#elif defined(MASKED_FILL)
#define OPERANDS 2
#define HAS_VALUE
#else
#error "no operation"
#endif

layout(push_constant) uniform PushConsts {
  uint n;
  // The dimensions in use, innermost first; the outermost size is never needed.
  uint num_dims;
  uint dims[3];
  // Operand k's strides at 4k, innermost first. Negative ones arrive wrapped, and so does the index.
  uint strides[4 * OPERANDS];
  uint offsets[OPERANDS];
#ifdef HAS_VALUE
  T value;
#endif
} consts;

// Written out rather than looped: the driver counts loop iterations against a limit.
uvec4 unravel(uint i) {
  uvec4 c = uvec4(i, 0, 0, 0);
  if (consts.num_dims > 1) {
    c.y = c.x / consts.dims[0];
    c.x -= c.y * consts.dims[0];
  }
  if (consts.num_dims > 2) {
    c.z = c.y / consts.dims[1];
    c.y -= c.z * consts.dims[1];
  }
  if (consts.num_dims > 3) {
    c.w = c.z / consts.dims[2];
    c.z -= c.w * consts.dims[2];
  }
  return c;
}

uint at(uint k, uvec4 c) {
  const uint s = 4 * k;
  return consts.offsets[k] + c.x * consts.strides[s] + c.y * consts.strides[s + 1] +
         c.z * consts.strides[s + 2] + c.w * consts.strides[s + 3];
}

#if OPERANDS == 2 && !defined(MASKED_FILL)
layout(set = 0, binding = 0) readonly buffer bufA { T a[]; };
layout(set = 0, binding = 1) readonly buffer bufB { T b[]; };
#if defined(EQI) || defined(NEI)
layout(set = 0, binding = 2) writeonly buffer bufOut { uint8_t o[]; };
#else
layout(set = 0, binding = 2) writeonly buffer bufOut { T o[]; };
#endif

void main() {
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) {
    const uvec4 c = unravel(i);
    const T x = a[at(0, c)];
    const T y = b[at(1, c)];
#if defined(EQI)
    o[i] = uint8_t(x == y ? 1 : 0);
#elif defined(NEI)
    // The complement of ordered equality: NaN differs from everything.
    o[i] = uint8_t(x == y ? 0 : 1);
#elif defined(MINI)
    // Ties and NaN give the second operand.
    o[i] = x < y ? x : y;
#else
    o[i] = x > y ? x : y;
#endif
  }
}

#elif OPERANDS == 1
layout(set = 0, binding = 0) readonly buffer bufIn { T a[]; };
layout(set = 0, binding = 1) writeonly buffer bufOut { uint8_t o[]; };

void main() {
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) {
    const T x = a[at(0, unravel(i))];
#if defined(GTC)
    const bool holds = x > consts.value;
#elif defined(GEC)
    const bool holds = x >= consts.value;
#elif defined(LTC)
    const bool holds = x < consts.value;
#else
    const bool holds = x <= consts.value;
#endif
    o[i] = uint8_t(holds ? 1 : 0);
  }
}

#elif defined(WHEREI)
layout(set = 0, binding = 0) readonly buffer bufCond { uint8_t c[]; };
layout(set = 0, binding = 1) readonly buffer bufX { T x[]; };
layout(set = 0, binding = 2) readonly buffer bufY { T y[]; };
layout(set = 0, binding = 3) writeonly buffer bufOut { T o[]; };

void main() {
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) {
    const uvec4 p = unravel(i);
    o[i] = c[at(0, p)] != uint8_t(0) ? x[at(1, p)] : y[at(2, p)];
  }
}

#else  // MASKED_FILL
layout(set = 0, binding = 0) readonly buffer bufMask { uint8_t mask[]; };
layout(set = 0, binding = 1) writeonly buffer bufSelf { T self[]; };

void main() {
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) {
    const uvec4 p = unravel(i);
    if (mask[at(0, p)] != uint8_t(0)) self[at(1, p)] = consts.value;
  }
}
#endif
