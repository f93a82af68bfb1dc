#version 450
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

// In-place element-wise arithmetic: a tensor with a broadcast tensor (ADD, SUB, MUL, DIV with BINARY), with a
// scalar (the same operators with SCALAR), the unary NEG, EXP, SQRT and INVSQRT, and POW by a scalar.

#if defined(ADD)
#define APPLY(a, b) ((a) + (b))
#elif defined(SUB)
#define APPLY(a, b) ((a) - (b))
#elif defined(MUL)
#define APPLY(a, b) ((a) * (b))
#elif defined(DIV)
#define APPLY(a, b) ((a) / (b))
#endif

#if defined(VARIANT_F_F) || defined(VARIANT_D_D)
#define FLOATING
#endif

#if defined(BINARY)
layout(set = 0, binding = 0) buffer bufA { T a[]; };
layout(set = 0, binding = 1) readonly buffer bufB { T b[]; };
layout(push_constant) uniform PushConsts {
  uint n;
  uint row_size;
  uint fwd_prod;
  uint num_dims;
  uint dims[4];
  uint strides[4];
  int b_is_scalar;
  uint offset_a;
  uint offset_b;
} consts;

void main() {
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) {
    uint row = i / consts.row_size;
    const uint col = i - row * consts.row_size;
    // Innermost outer dimension first; a constant bound keeps the loop unrolled.
    uint b_offset = 0;
    for (int k = 3; k >= 0; --k) {
      if (uint(k) < consts.num_dims) {
        const uint coord = row % consts.dims[k];
        row /= consts.dims[k];
        b_offset += coord * consts.strides[k];
      }
    }
    if (consts.b_is_scalar != 1) b_offset += col;
    const uint at = consts.offset_a + i;
    a[at] = APPLY(a[at], b[consts.offset_b + b_offset]);
  }
}

#else
layout(set = 0, binding = 0) buffer bufOut { T o[]; };

#if defined(SCALAR)
layout(push_constant) uniform PushConsts {
  uint n;
  T value;
  uint offset_out;
} consts;
#define RESULT(x) APPLY(x, consts.value)

#elif defined(POW)
layout(push_constant) uniform PushConsts {
  uint n;
  T exponent;
  uint offset_out;
} consts;
#define RESULT(x) power(x, consts.exponent)

#else
layout(push_constant) uniform PushConsts {
  uint n;
  uint offset_out;
} consts;
#if defined(NEG) && defined(FLOATING)
#define RESULT(x) (-(x))
#elif defined(NEG)
// Two's complement, so that unsigned values wrap.
#define RESULT(x) (T(0) - (x))
#elif defined(EXP)
#define RESULT(x) exponential(x)
#elif defined(SQRT)
#define RESULT(x) sqrt(x)
#elif defined(INVSQRT)
// A division rather than InverseSqrt, whose precision devices are free to lower.
#define RESULT(x) (T(1) / sqrt(x))
#endif
#endif

#if defined(EXP) || defined(POW)
// e^x and log x in T itself, with the range reduced in T, so that Float64 keeps its range and precision.
#if defined(VARIANT_D_D)
const double kLog2e = 1.4426950408889634LF;
const double kLn2Hi = 6.93147180369123816490e-01LF;
const double kLn2Lo = 1.90821492927058770002e-10LF;
const double kExpMax = 709.782712893384LF;
const double kExpMin = -745.1332191019412LF;
const double kInf = 1.0LF / 0.0LF;

// 2^e for e in [-1022, 1023].
double power_of_two(int e) { return packDouble2x32(uvec2(0u, uint(e + 1023) << 20)); }

double reduced_exp(double r) {
  // Taylor series to r^13 / 13!: below one unit in the last place for |r| <= ln 2 / 2.
  double p = 1.0LF / 6227020800.0LF;
  p = p * r + 1.0LF / 479001600.0LF;
  p = p * r + 1.0LF / 39916800.0LF;
  p = p * r + 1.0LF / 3628800.0LF;
  p = p * r + 1.0LF / 362880.0LF;
  p = p * r + 1.0LF / 40320.0LF;
  p = p * r + 1.0LF / 5040.0LF;
  p = p * r + 1.0LF / 720.0LF;
  p = p * r + 1.0LF / 120.0LF;
  p = p * r + 1.0LF / 24.0LF;
  p = p * r + 1.0LF / 6.0LF;
  p = p * r + 0.5LF;
  p = p * r + 1.0LF;
  return p * r + 1.0LF;
}

// x > 0 and finite: x = m 2^e with m in [sqrt(1/2), sqrt(2)).
double log_positive(double x) {
  int e = 0;
  if (x < 2.2250738585072014e-308LF) {
    x *= 18014398509481984.0LF;  // 2^54 lifts a subnormal
    e = -54;
  }
  const uvec2 bits = unpackDouble2x32(x);
  e += int((bits.y >> 20) & 0x7ffu) - 1023;
  double m = packDouble2x32(uvec2(bits.x, (bits.y & 0x800fffffu) | 0x3ff00000u));
  if (m > 1.4142135623730951LF) {
    m *= 0.5LF;
    e += 1;
  }
  // log m = 2 atanh(s), |s| <= 0.1716.
  const double s = (m - 1.0LF) / (m + 1.0LF);
  const double z = s * s;
  double p = 1.0LF / 23.0LF;
  p = p * z + 1.0LF / 21.0LF;
  p = p * z + 1.0LF / 19.0LF;
  p = p * z + 1.0LF / 17.0LF;
  p = p * z + 1.0LF / 15.0LF;
  p = p * z + 1.0LF / 13.0LF;
  p = p * z + 1.0LF / 11.0LF;
  p = p * z + 1.0LF / 9.0LF;
  p = p * z + 1.0LF / 7.0LF;
  p = p * z + 1.0LF / 5.0LF;
  p = p * z + 1.0LF / 3.0LF;
  p = p * z + 1.0LF;
  const double k = double(e);
  return k * kLn2Hi + (k * kLn2Lo + 2.0LF * s * p);
}

#else
const float kLog2e = 1.44269504088896341;
const float kLn2Hi = 0.693359375;
const float kLn2Lo = -2.12194440e-4;
const float kExpMax = 88.72283935546875;
const float kExpMin = -103.972084045410;
const float kInf = 1.0 / 0.0;

// 2^e for e in [-126, 127].
float power_of_two(int e) { return uintBitsToFloat(uint(e + 127) << 23); }

float reduced_exp(float r) {
  float p = 1.9875691500e-4;
  p = p * r + 1.3981999507e-3;
  p = p * r + 8.3334519073e-3;
  p = p * r + 4.1665795894e-2;
  p = p * r + 1.6666665459e-1;
  p = p * r + 5.0000001201e-1;
  return p * r * r + r + 1.0;
}

float log_positive(float x) {
  int e = 0;
  if (x < 1.17549435e-38) {
    x *= 16777216.0;  // 2^24 lifts a subnormal
    e = -24;
  }
  const uint bits = floatBitsToUint(x);
  e += int((bits >> 23) & 0xffu) - 127;
  float m = uintBitsToFloat((bits & 0x807fffffu) | 0x3f800000u);
  if (m > 1.41421356) {
    m *= 0.5;
    e += 1;
  }
  const float s = (m - 1.0) / (m + 1.0);
  const float z = s * s;
  float p = 1.0 / 13.0;
  p = p * z + 1.0 / 11.0;
  p = p * z + 1.0 / 9.0;
  p = p * z + 1.0 / 7.0;
  p = p * z + 1.0 / 5.0;
  p = p * z + 1.0 / 3.0;
  p = p * z + 1.0;
  const float k = float(e);
  return k * kLn2Hi + (k * kLn2Lo + 2.0 * s * p);
}
#endif

T exponential(T x) {
  if (isnan(x)) return x;
  if (x > kExpMax) return kInf;
  if (x < kExpMin) return T(0);
  const T k = floor(x * kLog2e + T(0.5));
  const T r = (x - k * kLn2Hi) - k * kLn2Lo;
  // Two factors, so that results down to the smallest subnormal stay within the exponent range.
  const int e = int(k);
  const int half_e = e / 2;
  return reduced_exp(r) * power_of_two(half_e) * power_of_two(e - half_e);
}
#endif

#if defined(POW)
const uint kSquarings = 7;  // integer exponents up to 2^7 - 1 are multiplied out

// |x|^p for an integer 0 <= p < 2^kSquarings: factors that are all at least 1 or all at most 1, so a product
// never meets 0 times infinity.
T integer_power(T magnitude, uint p) {
  T result = T(1);
  for (uint k = 0; k < kSquarings; ++k) {
    if ((p & 1u) != 0u) result *= magnitude;
    magnitude *= magnitude;
    p >>= 1;
  }
  return result;
}

// C's pow: x^0 and 1^p are 1, NaN anywhere else gives NaN, a negative base takes an integer exponent as a
// signed power and any other as NaN, and zero and infinite bases or exponents give their limits.
T power(T x, T p) {
  if (p == T(0) || x == T(1)) return T(1);
  if (isnan(x) || isnan(p)) return x + p;
  const T magnitude = abs(x);
  if (isinf(p)) {
    if (magnitude == T(1)) return T(1);
    return (magnitude < T(1)) == (p > T(0)) ? T(0) : kInf;
  }
  const bool integer = trunc(p) == p;
  const bool odd = integer && floor(p * T(0.5)) != p * T(0.5);
  if (x < T(0) && !isinf(x) && !integer) return T(0) / T(0);
  T result;
  if (magnitude == T(0)) {
    result = p > T(0) ? T(0) : kInf;
  } else if (isinf(magnitude)) {
    result = p > T(0) ? kInf : T(0);
  } else if (integer && abs(p) < T(1u << kSquarings)) {
    // Through the reciprocal, so that a result near the bottom of the range does not pass through infinity.
    result = p > T(0) ? integer_power(magnitude, uint(p)) : integer_power(T(1) / magnitude, uint(-p));
  } else {
    result = exponential(p * log_positive(magnitude));
  }
  // -0 counts as negative: an odd power keeps its sign.
  const bool negative = x < T(0) || (x == T(0) && T(1) / x < T(0));
  return odd && negative ? -result : result;
}
#endif

void main() {
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) {
    const uint at = consts.offset_out + i;
    o[at] = RESULT(o[at]);
  }
}
#endif
