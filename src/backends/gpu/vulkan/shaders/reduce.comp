#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_shader_explicit_arithmetic_types_float64 : enable
#include "common.glsl"

// Reductions of lines. The input is read as [outer, length, inner]; line (o, k) holds the elements
// o * length * inner + k + j * inner. Each line is cut into `chunks` pieces of `chunk` elements, and piece c
// of line (o, k) becomes output element (o * chunks + c) * inner + k, so that the output of one pass is the
// [outer, chunks, inner] input of the next.
//
// Two ways to share the work, chosen by the host per pass:
// - cooperative: one workgroup per piece; its invocations stride through the piece and meet in a halving tree
//   in shared memory (the workgroup width is a power of two);
// - serial: one invocation per piece, for short lines and for lines whose elements lie `inner` apart.
// Either way no invocation loops more than a few thousand times; longer lines take more passes.
//
// SUM_LINES: sums in the element type (8-bit ones in 32 bits, stored truncated).
// EXTREME_LINES (with NEXT reading the positions of the previous pass): the largest or smallest element with
// its position along the line, value and position reduced together, the lowest position among equals.
// SUM_WIDE (with NEXT): the exact sum of all elements: 64-bit integers as two words, floats in double where
// the variant has it; the pass with FINISH writes the sum or the mean in the element type.
//
// Every invocation reaches every barrier; an idle one contributes nothing.

#if defined(VARIANT_C_I)
#define S int
#elif defined(VARIANT_UC_UI)
#define S uint
#else
#define S T
#endif

#if defined(VARIANT_F_F) || defined(VARIANT_D_D)
#define IS_FLOAT 1
#endif

layout(push_constant) uniform PushConsts {
  uint outer;
  uint line_length;
  uint inner;
  uint chunk;
  uint chunks;
  uint flags;
  uint count;     // the element count that a mean divides by
  float divisor;  // that count rounded to float, for float means
} consts;

const uint kSerial = 1u;
const uint kLargest = 2u;
const uint kIgnoreNaN = 4u;  // NaN loses to every number; otherwise a NaN first element wins
const uint kFinish = 8u;
const uint kMean = 16u;

#define L gl_WorkGroupSize.x

bool serial() { return (consts.flags & kSerial) != 0u; }

// The piece that this invocation (serial) or workgroup (cooperative) reduces, and where its result goes.
struct Piece {
  bool live;
  uint base;   // element j of the line is at base + j * inner
  uint first;  // the piece's first and end position along the line
  uint end;
  uint out_index;
};

Piece piece_of() {
  const uint group = gl_WorkGroupID.x + gl_WorkGroupID.y * gl_NumWorkGroups.x;
  const uint task = serial() ? group * L + gl_LocalInvocationID.x : group;
  const uint tasks = consts.outer * consts.chunks * consts.inner;
  Piece p;
  p.live = task < tasks;
  const uint k = task % consts.inner;
  const uint t = task / consts.inner;
  const uint c = t % consts.chunks;
  const uint o = t / consts.chunks;
  p.base = o * consts.line_length * consts.inner + k;
  p.first = c * consts.chunk;
  p.end = min(p.first + consts.chunk, consts.line_length);
  p.out_index = task;
  return p;
}

// ---------------------------------------------------------------------------------------------------------
#if defined(SUM_LINES)
layout(set = 0, binding = 0) readonly buffer bufInput { T values[]; };
layout(set = 0, binding = 1) writeonly buffer bufOutput { T result[]; };

shared S partial[L];

void main() {
  const Piece p = piece_of();
  const uint l = gl_LocalInvocationID.x;
  S acc = S(0);
  if (p.live) {
    const uint step = serial() ? 1u : L;
    for (uint j = p.first + (serial() ? 0u : l); j < p.end; j += step) acc += S(values[p.base + j * consts.inner]);
  }
  if (serial()) {
    if (p.live) result[p.out_index] = T(acc);
    return;
  }
  partial[l] = acc;
  barrier();
  for (uint s = L / 2u; s > 0u; s >>= 1u) {
    if (l < s) partial[l] += partial[l + s];
    barrier();
  }
  if (p.live && l == 0u) result[p.out_index] = T(partial[0]);
}

// ---------------------------------------------------------------------------------------------------------
#elif defined(EXTREME_LINES)
layout(set = 0, binding = 0) readonly buffer bufInput { T values[]; };
#if defined(NEXT)
layout(set = 0, binding = 1) readonly buffer bufInputIndex { int positions[]; };
layout(set = 0, binding = 2) writeonly buffer bufValOutput { T result_value[]; };
layout(set = 0, binding = 3) writeonly buffer bufIdxOutput { int result_index[]; };
#else
layout(set = 0, binding = 1) writeonly buffer bufValOutput { T result_value[]; };
layout(set = 0, binding = 2) writeonly buffer bufIdxOutput { int result_index[]; };
#endif

shared S best_value[L];
shared int best_index[L];

// -1: no element; 0: a NaN that loses to numbers; 1: a number; 2: a NaN that wins (the line's first).
int rank_of(S v, int i) {
  if (i < 0) return -1;
#if defined(IS_FLOAT)
  if (isnan(v)) return ((consts.flags & kIgnoreNaN) == 0u && i == 0) ? 2 : 0;
#endif
  return 1;
}

// Whether candidate a beats b: by rank, then by value, then by the lower position.
bool beats(S av, int ai, S bv, int bi) {
  const int ra = rank_of(av, ai);
  const int rb = rank_of(bv, bi);
  if (ra != rb) return ra > rb;
  if (ra == 1 && av != bv) return (consts.flags & kLargest) != 0u ? av > bv : av < bv;
  return ai < bi;
}

void main() {
  const Piece p = piece_of();
  const uint l = gl_LocalInvocationID.x;
  S value = S(0);
  int index = -1;
  if (p.live) {
    const uint step = serial() ? 1u : L;
    for (uint j = p.first + (serial() ? 0u : l); j < p.end; j += step) {
      const uint at = p.base + j * consts.inner;
      const S v = S(values[at]);
#if defined(NEXT)
      const int i = positions[at];
#else
      const int i = int(j);
#endif
      if (beats(v, i, value, index)) {
        value = v;
        index = i;
      }
    }
  }
  if (serial()) {
    if (p.live) {
      result_value[p.out_index] = T(value);
      result_index[p.out_index] = index;
    }
    return;
  }
  best_value[l] = value;
  best_index[l] = index;
  barrier();
  for (uint s = L / 2u; s > 0u; s >>= 1u) {
    if (l < s && beats(best_value[l + s], best_index[l + s], best_value[l], best_index[l])) {
      best_value[l] = best_value[l + s];
      best_index[l] = best_index[l + s];
    }
    barrier();
  }
  if (p.live && l == 0u) {
    result_value[p.out_index] = T(best_value[0]);
    result_index[p.out_index] = best_index[0];
  }
}

// ---------------------------------------------------------------------------------------------------------
#elif defined(SUM_WIDE)
// A is the accumulator; R the element type of the result.
#if defined(IS_FLOAT) && defined(FLOAT_IN_DOUBLE)
#define A double
#define R float
#define IN float
#elif defined(IS_FLOAT)
#define A T
#define R T
#define IN T
#else
#define A uvec2
#define R T
#define IN T
#endif

#if defined(NEXT)
layout(set = 0, binding = 0) readonly buffer bufInput { A values[]; };
#else
layout(set = 0, binding = 0) readonly buffer bufInput { IN values[]; };
#endif
layout(set = 0, binding = 1) writeonly buffer bufPartial { A partials[]; };
layout(set = 0, binding = 2) writeonly buffer bufResult { R result[]; };

shared A partial[L];

#if defined(IS_FLOAT)
A widen(A v) { return v; }
#if !defined(NEXT) && defined(FLOAT_IN_DOUBLE)
A widen(float v) { return double(v); }
#endif
A add(A a, A b) { return a + b; }

R finish(A sum) {
  if ((consts.flags & kMean) == 0u) return R(sum);
#if defined(FLOAT_IN_DOUBLE)
  // A sum beyond the float range is divided in double.
  const float narrowed = float(sum);
  if (isinf(narrowed) && !isinf(sum) && !isnan(sum)) return float(sum / double(consts.count));
  return narrowed / consts.divisor;
#elif defined(VARIANT_D_D)
  return sum / double(consts.count);
#else
  return sum / consts.divisor;
#endif
}
#else
// Two's complement in two words, low first.
A widen(A v) { return v; }
#if !defined(NEXT)
A widen(T v) {
#if defined(VARIANT_I_I) || defined(VARIANT_C_I)
  const int w = int(v);
  return uvec2(uint(w), w < 0 ? 0xffffffffu : 0u);
#else
  return uvec2(uint(v), 0u);
#endif
}
#endif

A add(A a, A b) {
  uint carry;
  const uint low = uaddCarry(a.x, b.x, carry);
  return uvec2(low, a.y + b.y + carry);
}

A negate(A a) { return add(uvec2(~a.x, ~a.y), uvec2(1u, 0u)); }

// The quotient truncated toward zero, as the 64-bit division of the host.
A divide(A a, uint n) {
#if defined(VARIANT_I_I) || defined(VARIANT_C_I)
  const bool negative = (a.y >> 31) != 0u;
#else
  const bool negative = false;
#endif
  const A magnitude = negative ? negate(a) : a;
  A quotient = uvec2(0u);
  uint remainder = 0u;  // below n < 2^31, so doubling it fits
  for (int bit = 63; bit >= 0; --bit) {
    const uint word = bit >= 32 ? magnitude.y : magnitude.x;
    remainder = (remainder << 1) | ((word >> uint(bit & 31)) & 1u);
    quotient = uvec2(quotient.x << 1, (quotient.y << 1) | (quotient.x >> 31));
    if (remainder >= n) {
      remainder -= n;
      quotient.x |= 1u;
    }
  }
  return negative ? negate(quotient) : quotient;
}

R finish(A sum) {
  const A value = (consts.flags & kMean) != 0u ? divide(sum, consts.count) : sum;
#if defined(VARIANT_I_I) || defined(VARIANT_C_I)
  return R(int(value.x));
#else
  return R(value.x);
#endif
}
#endif

void main() {
  const Piece p = piece_of();
  const uint l = gl_LocalInvocationID.x;
  A acc = A(0);
  if (p.live) {
    for (uint j = p.first + l; j < p.end; j += L) acc = add(acc, widen(values[p.base + j * consts.inner]));
  }
  partial[l] = acc;
  barrier();
  for (uint s = L / 2u; s > 0u; s >>= 1u) {
    if (l < s) partial[l] = add(partial[l], partial[l + s]);
    barrier();
  }
  if (p.live && l == 0u) {
    if ((consts.flags & kFinish) != 0u) {
      result[0] = finish(partial[0]);
    } else {
      partials[p.out_index] = partial[0];
    }
  }
}

#else
#error "no reduction"
#endif
