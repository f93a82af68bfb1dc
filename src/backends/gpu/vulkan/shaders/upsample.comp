#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#include "common.glsl"

// Resizing the last two dimensions of dense [N, C, H, W] planes, by nearest neighbour or bilinearly, and
// the gradients of both. The backward shaders gather: each input cell sums the output gradients that the
// forward drew from it, over rows [row_begin, row_end) of its range of output rows in this pass; a pass with
// `accumulate` set adds to what the earlier ones stored, so that no invocation loops longer than the driver
// allows.
//
// UPSAMPLENEARESTFWD: output (oh, ow) copies input (oh * in_height / out_height, ow * in_width / out_width).
// UPSAMPLENEARESTBWD: the sum over the block of outputs that copied the cell.
// UPSAMPLEBILINEARFWD: a blend of the two neighbours of the source position on each axis, by the half-pixel
// rule or with aligned corners; the position is not clamped, its neighbours are.
// UPSAMPLEBILINEARBWD: the sum over the outputs near the cell of their gradient times each weight with
// which they read it.

layout(set = 0, binding = 0) readonly buffer bufIn { T data_in[]; };
#if defined(UPSAMPLENEARESTBWD) || defined(UPSAMPLEBILINEARBWD)
layout(set = 0, binding = 1) buffer bufOut { T data_out[]; };
#else
layout(set = 0, binding = 1) writeonly buffer bufOut { T data_out[]; };
#endif

layout(push_constant) uniform PushConsts {
  uint n;
  int channels;
  int in_height;
  int in_width;
  int out_height;
  int out_width;
  int align_corners;
  int row_begin;
  int row_end;
  int accumulate;
} p;

// floor((a * b + add) / d) for a quotient below 2^32 and 0 < d < 2^31, exact without 64-bit integers.
uint muldiv(uint a, uint b, uint add, uint d) {
  uint hi;
  uint lo;
  umulExtended(a, b, hi, lo);
  uint carry;
  lo = uaddCarry(lo, add, carry);
  hi += carry;
  if (hi == 0u) return lo / d;
  // Long division: the remainder stays below d, so shifting it in a bit never overflows.
  uint remainder = hi;
  uint quotient = 0u;
  [[unroll]] for (int bit = 31; bit >= 0; --bit) {
    remainder = (remainder << 1) | ((lo >> uint(bit)) & 1u);
    if (remainder >= d) {
      remainder -= d;
      quotient |= 1u << uint(bit);
    }
  }
  return quotient;
}

// The neighbours of an output index's source position along one axis and their weights.
struct Taps {
  int first;
  int second;
  T keep;
  T take;
};

T area_of(int in_size, int out_size) { return T(in_size) / T(out_size); }
T scale_of(int in_size, int out_size) { return out_size > 1 ? T(in_size - 1) / T(out_size - 1) : T(0); }

Taps taps_of(int o, int in_size, int out_size) {
  precise T src = p.align_corners != 0 ? T(o) * scale_of(in_size, out_size)
                                       : (T(o) + T(0.5)) * area_of(in_size, out_size) - T(0.5);
  const T f = floor(src);
  const int base = int(f);
  Taps taps;
  taps.first = clamp(base, 0, in_size - 1);
  taps.second = clamp(base + 1, 0, in_size - 1);
  taps.take = src - f;
  taps.keep = T(1) - taps.take;
  return taps;
}

// A bound of an output range from its value in T, kept within [0, out_size] before it is converted.
int bound_of(T v, int out_size) { return v <= T(0) ? 0 : v >= T(out_size) ? out_size : int(v); }

// The outputs along one axis whose taps may include input index i: a few more than those that do.
ivec2 bilinear_candidates(int i, int in_size, int out_size) {
  if (p.align_corners != 0) {
    const T scale = scale_of(in_size, out_size);
    if (scale == T(0)) return ivec2(0, out_size);
    return ivec2(bound_of(floor(T(i - 1) / scale) - T(1), out_size),
                 bound_of(ceil(T(i + 1) / scale) + T(1), out_size));
  }
  const T area = area_of(in_size, out_size);
  return ivec2(bound_of(floor((T(i) - T(0.5)) / area - T(0.5)) - T(1), out_size),
               bound_of(ceil((T(i) + T(1.5)) / area - T(0.5)) + T(1), out_size));
}

// The outputs along one axis that copy input index i: the nearest forward's map inverted.
ivec2 nearest_candidates(int i, int in_size, int out_size) {
  const uint first = muldiv(uint(i), uint(out_size), uint(in_size - 1), uint(in_size));
  const uint end = muldiv(uint(i + 1), uint(out_size), uint(in_size - 1), uint(in_size));
  return ivec2(int(first), min(int(end), out_size));
}

void store(uint index, T value) {
#if defined(UPSAMPLENEARESTBWD) || defined(UPSAMPLEBILINEARBWD)
  data_out[index] = p.accumulate != 0 ? data_out[index] + value : value;
#else
  data_out[index] = value;
#endif
}

void main() {
#if defined(UPSAMPLENEARESTFWD) || defined(UPSAMPLEBILINEARFWD)
  const int rows = p.out_height;
  const int columns = p.out_width;
#else
  const int rows = p.in_height;
  const int columns = p.in_width;
#endif
  for (uint index = gl_GlobalInvocationID.x; index < p.n; index += GRID_STRIDE) {
    const int i = int(index);
    const int col = i % columns;
    const int row = (i / columns) % rows;
    const int plane = i / (columns * rows);
#if defined(UPSAMPLENEARESTFWD)
    const int ih = min(int(muldiv(uint(row), uint(p.in_height), 0u, uint(p.out_height))), p.in_height - 1);
    const int iw = min(int(muldiv(uint(col), uint(p.in_width), 0u, uint(p.out_width))), p.in_width - 1);
    store(index, data_in[(plane * p.in_height + ih) * p.in_width + iw]);
#elif defined(UPSAMPLEBILINEARFWD)
    const Taps th = taps_of(row, p.in_height, p.out_height);
    const Taps tw = taps_of(col, p.in_width, p.out_width);
    const int base = plane * p.in_height * p.in_width;
    const T x00 = data_in[base + th.first * p.in_width + tw.first];
    const T x01 = data_in[base + th.first * p.in_width + tw.second];
    const T x10 = data_in[base + th.second * p.in_width + tw.first];
    const T x11 = data_in[base + th.second * p.in_width + tw.second];
    precise T left = th.keep * x00 + th.take * x10;
    precise T right = th.keep * x01 + th.take * x11;
    precise T value = tw.keep * left + tw.take * right;
    store(index, value);
#else
#if defined(UPSAMPLENEARESTBWD)
    const ivec2 oh = nearest_candidates(row, p.in_height, p.out_height);
    const ivec2 ow = nearest_candidates(col, p.in_width, p.out_width);
#else
    const ivec2 oh = bilinear_candidates(row, p.in_height, p.out_height);
    const ivec2 ow = bilinear_candidates(col, p.in_width, p.out_width);
#endif
    const int offset = plane * p.out_height * p.out_width;
    precise T sum = T(0);
    const int first = oh.x + min(p.row_begin, oh.y - oh.x);
    const int end = oh.x + min(p.row_end, oh.y - oh.x);
    for (int h = first; h < end; ++h) {
#if defined(UPSAMPLEBILINEARBWD)
      const Taps th = taps_of(h, p.in_height, p.out_height);
      // A row that reads other input rows adds nothing.
      if (row != th.first && row != th.second) continue;
#endif
      for (int w = ow.x; w < ow.y; ++w) {
        const T g = data_in[offset + h * p.out_width + w];
#if defined(UPSAMPLENEARESTBWD)
        sum += g;
#else
        const Taps tw = taps_of(w, p.in_width, p.out_width);
        // Where clamping made two taps one cell, both terms count, as the forward read it twice.
        if (row == th.first && col == tw.first) sum += th.keep * tw.keep * g;
        if (row == th.first && col == tw.second) sum += th.keep * tw.take * g;
        if (row == th.second && col == tw.first) sum += th.take * tw.keep * g;
        if (row == th.second && col == tw.second) sum += th.take * tw.take * g;
#endif
      }
    }
    store(index, sum);
#endif
  }
}
