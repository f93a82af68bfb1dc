#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#include "common.glsl"

// C = alpha * A * B + beta * C on column-major matrices with offsets and leading dimensions:
// A(r, p) = a[a_offset + p * lda + r], B(p, c) = b[b_offset + c * ldb + p], C(r, c) = c[c_offset + c * ldc + r].
// Workgroup x walks the rows of C, workgroup y its columns. Each kernel stages K tiles of A and B in shared
// memory, zero outside the matrices, and forms every sum with p ascending, so all three give the same C.
// GEMM_T_C: one output per invocation. GEMM_M_C: a row strip of outputs per invocation. GEMM_L_C: a
// square block of outputs per invocation.

// ACC holds tiles and sums: the element type for floats, 32 bits for integers.
#if defined(VARIANT_F_F) || defined(VARIANT_D_D)
#define ACC T
#define MULADD(x, y, z) fma(x, y, z)
#elif defined(VARIANT_I_I) || defined(VARIANT_C_I)
#define ACC int
#define MULADD(x, y, z) ((x) * (y) + (z))
#else
#define ACC uint
#define MULADD(x, y, z) ((x) * (y) + (z))
#endif

layout(set = 0, binding = 0) readonly buffer bufA { T a[]; };
layout(set = 0, binding = 1) readonly buffer bufB { T b[]; };
layout(set = 0, binding = 2) buffer bufC { T c[]; };
layout(push_constant) uniform PushConsts {
  uint m;
  uint n;
  uint k;
  uint num_tiles;
  uint a_offset;
  uint b_offset;
  uint c_offset;
  T alpha;
  T beta;
  uint lda;
  uint ldb;
  uint ldc;
} consts;

ACC load_a(uint row, uint p) {
  return row < consts.m && p < consts.k ? ACC(a[consts.a_offset + p * consts.lda + row]) : ACC(0);
}

ACC load_b(uint p, uint col) {
  return p < consts.k && col < consts.n ? ACC(b[consts.b_offset + col * consts.ldb + p]) : ACC(0);
}

void store(uint row, uint col, ACC acc) {
  if (row >= consts.m || col >= consts.n) return;
  const uint at = consts.c_offset + col * consts.ldc + row;
  // Rounded step by step, as the product and the old value are scaled apart.
  precise ACC result = ACC(consts.alpha) * acc;
  // Unordered: a NaN beta reads C; a zero beta never does, so NaN in C stays out.
  if (!(consts.beta == T(0))) result = result + ACC(consts.beta) * ACC(c[at]);
  c[at] = T(result);
}

#if defined(GEMM_T_C)
layout(local_size_y_id = 1) in;
#define TILE gl_WorkGroupSize.x
shared ACC tile_a[TILE][TILE];
shared ACC tile_b[TILE][TILE];

void main() {
  const uint row = gl_LocalInvocationID.x;
  const uint col = gl_LocalInvocationID.y;
  const uint global_row = TILE * gl_WorkGroupID.x + row;
  const uint global_col = TILE * gl_WorkGroupID.y + col;
  ACC acc = ACC(0);
  for (uint t = 0; t < consts.num_tiles; ++t) {
    tile_a[col][row] = load_a(global_row, TILE * t + col);
    tile_b[col][row] = load_b(TILE * t + row, global_col);
    barrier();
    [[unroll]] for (uint i = 0; i < TILE; ++i) acc = MULADD(tile_a[i][row], tile_b[col][i], acc);
    barrier();
  }
  store(global_row, global_col, acc);
}

#elif defined(GEMM_M_C)
layout(local_size_y_id = 1) in;
layout(constant_id = 2) const uint work_per_thread = 8;
#define TILE gl_WorkGroupSize.x
#define COLS gl_WorkGroupSize.y
shared ACC tile_a[TILE][TILE];
shared ACC tile_b[TILE][TILE];

void main() {
  const uint row = gl_LocalInvocationID.x;
  const uint col = gl_LocalInvocationID.y;
  const uint global_row = TILE * gl_WorkGroupID.x + row;
  const uint first_col = TILE * gl_WorkGroupID.y;
  // Invocation (row, col) owns columns col, col + COLS, col + 2 COLS, ... of the tile.
  ACC acc[work_per_thread];
  [[unroll]] for (uint w = 0; w < work_per_thread; ++w) acc[w] = ACC(0);
  for (uint t = 0; t < consts.num_tiles; ++t) {
    [[unroll]] for (uint w = 0; w < work_per_thread; ++w) {
      const uint j = col + w * COLS;
      tile_a[j][row] = load_a(global_row, TILE * t + j);
      tile_b[j][row] = load_b(TILE * t + row, first_col + j);
    }
    barrier();
    [[unroll]] for (uint i = 0; i < TILE; ++i) {
      const ACC x = tile_a[i][row];
      [[unroll]] for (uint w = 0; w < work_per_thread; ++w) acc[w] = MULADD(x, tile_b[col + w * COLS][i], acc[w]);
    }
    barrier();
  }
  [[unroll]] for (uint w = 0; w < work_per_thread; ++w) store(global_row, first_col + col + w * COLS, acc[w]);
}

#elif defined(GEMM_L_C)
// A square workgroup of rts x rts invocations; rts = tsk, lpt = wpt and rts * wpt = tsmn.
layout(local_size_y_id = 0) in;
layout(constant_id = 1) const uint tsmn = 128;
layout(constant_id = 2) const uint tsk = 16;
layout(constant_id = 3) const uint wpt = 8;
layout(constant_id = 4) const uint lpt = 8;
shared ACC tile_a[tsk][tsmn];
// Two elements of padding per row keep the column reads of a K step off one bank.
shared ACC tile_b[tsmn][tsk + 2];

void main() {
  const uint tidm = gl_LocalInvocationID.x;
  const uint tidn = gl_LocalInvocationID.y;
  const uint global_row = tsmn * gl_WorkGroupID.x + wpt * tidm;
  const uint global_col = tsmn * gl_WorkGroupID.y + wpt * tidn;
  ACC acc[wpt][wpt];
  ACC b_line[wpt];
  [[unroll]] for (uint wm = 0; wm < wpt; ++wm) {
    [[unroll]] for (uint wn = 0; wn < wpt; ++wn) acc[wm][wn] = ACC(0);
  }
  for (uint t = 0; t < consts.num_tiles; ++t) {
    [[unroll]] for (uint l = 0; l < lpt; ++l) {
      tile_a[tidn][wpt * tidm + l] = load_a(global_row + l, tsk * t + tidn);
      tile_b[wpt * tidn + l][tidm] = load_b(tsk * t + tidm, global_col + l);
    }
    barrier();
    [[unroll]] for (uint i = 0; i < tsk; ++i) {
      [[unroll]] for (uint wn = 0; wn < wpt; ++wn) b_line[wn] = tile_b[wpt * tidn + wn][i];
      [[unroll]] for (uint wm = 0; wm < wpt; ++wm) {
        const ACC x = tile_a[i][wpt * tidm + wm];
        [[unroll]] for (uint wn = 0; wn < wpt; ++wn) acc[wm][wn] = MULADD(x, b_line[wn], acc[wm][wn]);
      }
    }
    barrier();
  }
  [[unroll]] for (uint wm = 0; wm < wpt; ++wm) {
    [[unroll]] for (uint wn = 0; wn < wpt; ++wn) store(global_row + wm, global_col + wn, acc[wm][wn]);
  }
}

#else
#error "no GEMM kernel"
#endif
