#version 450
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

// The activations and the arctangent, forward and backward, one element per step of the grid. A forward
// shader reads x and writes y; a backward one reads the saved operand s (the forward input, or the output
// for SIGMOIDBWD) and the gradient g. The exponential and the arctangent run in single precision, which is
// all that the device's functions offer.
#if defined(RELUFWD) || defined(LEAKYRELUFWD) || defined(SIGMOIDFWD) || defined(SILUFWD) || defined(ATAN)
#define FORWARD
#endif

layout(set = 0, binding = 0) readonly buffer bufInput { T x[]; };
#if defined(FORWARD)
layout(set = 0, binding = 1) writeonly buffer bufOutput { T y[]; };
#else
layout(set = 0, binding = 1) readonly buffer bufGrad { T g[]; };
layout(set = 0, binding = 2) writeonly buffer bufOutput { T y[]; };
#endif
layout(push_constant) uniform PushConsts {
  uint n;
  float neg_slope;
} consts;

T logistic(T v) { return T(1.0 / (1.0 + exp(-float(v)))); }

T value_at(uint i) {
  const T v = x[i];
#if defined(RELUFWD)
  // Not max(0, v): NaN and -0 then give the +0 that the CPU gives.
  return v > T(0) ? v : T(0);
#elif defined(RELUBWD)
  return v > T(0) ? g[i] : T(0);
#elif defined(LEAKYRELUFWD)
  return v > T(0) ? v : v * T(consts.neg_slope);
#elif defined(LEAKYRELUBWD)
  return v > T(0) ? g[i] : g[i] * T(consts.neg_slope);
#elif defined(SIGMOIDFWD)
  return logistic(v);
#elif defined(SIGMOIDBWD)
  return (g[i] * v) * (T(1) - v);
#elif defined(SILUFWD)
  return v / T(1.0 + exp(-float(v)));
#elif defined(SILUBWD)
  const T s = logistic(v);
  return (g[i] * s) * (T(1) + v * (T(1) - s));
#elif defined(ATAN)
  // The device's arctangent may give 0 for NaN.
  return isnan(v) ? v : T(atan(float(v)));
#elif defined(ATANBWD)
  return g[i] / (T(1) + v * v);
#else
#error "no activation"
#endif
}

void main() {
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) y[i] = value_at(i);
}
