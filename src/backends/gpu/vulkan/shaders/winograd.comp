#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#include "common.glsl"

// The 3×3 convolution with stride 1 as F(2×2, 3×3) over a chunk of images at once. Each transform result is
// 16 matrices, one per position k = 4·i + j of the 4×4 tile:
//   U = G g Gᵀ:  u[(g·16 + k)·Cog·Cig + co·Cig + ci]       (group g, its output channel co, input channel ci)
//   V = Bᵀ d B:  v[k·C·P + c·P + p]                         (input channel c of the groups, tile p of the chunk)
//   M = U·V:     m[k·Co·P + oc·P + p]                       (output channel oc)
// where P counts the tiles of all images of the chunk, image after image. Every index is below 2^31.

#if defined(WINOGRAD_WEIGHT)
layout(push_constant) uniform PushConsts {
  uint n;
  uint out_channels_per_group;
  uint in_channels_per_group;
} consts;

layout(set = 0, binding = 0) readonly buffer bufIn { T weight[]; };
layout(set = 0, binding = 1) writeonly buffer bufOut { T u_mat[]; };

void main() {
  const uint slice = consts.out_channels_per_group * consts.in_channels_per_group;
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) {
    const uint oc = i / consts.in_channels_per_group;
    const uint ci = i % consts.in_channels_per_group;
    const uint g = oc / consts.out_channels_per_group;
    const uint co = oc % consts.out_channels_per_group;
    const uint base = i * 9;
    T t[4][3];
    [[unroll]] for (uint j = 0; j < 3; ++j) {
      const T c0 = weight[base + j];
      const T c1 = weight[base + 3 + j];
      const T c2 = weight[base + 6 + j];
      t[0][j] = c0;
      t[1][j] = T(0.5) * ((c0 + c1) + c2);
      t[2][j] = T(0.5) * ((c0 - c1) + c2);
      t[3][j] = c2;
    }
    const uint dst = g * 16 * slice + co * consts.in_channels_per_group + ci;
    [[unroll]] for (uint r = 0; r < 4; ++r) {
      u_mat[dst + (4 * r) * slice] = t[r][0];
      u_mat[dst + (4 * r + 1) * slice] = T(0.5) * ((t[r][0] + t[r][1]) + t[r][2]);
      u_mat[dst + (4 * r + 2) * slice] = T(0.5) * ((t[r][0] - t[r][1]) + t[r][2]);
      u_mat[dst + (4 * r + 3) * slice] = t[r][2];
    }
  }
}

#elif defined(WINOGRAD_INPUT)
layout(push_constant) uniform PushConsts {
  uint n;
  uint tiles;
  uint image_tiles;
  uint tiles_w;
  uint in_h;
  uint in_w;
  uint pad_h;
  uint pad_w;
  uint in_offset;
  uint in_item;
} consts;

layout(set = 0, binding = 0) readonly buffer bufIn { T data_in[]; };
layout(set = 0, binding = 1) writeonly buffer bufOut { T v_mat[]; };

void main() {
  const uint slice = consts.n;  // C·P
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) {
    const uint p = i % consts.tiles;
    const uint c = i / consts.tiles;
    const uint image = p / consts.image_tiles;
    const uint t = p % consts.image_tiles;
    const int h0 = int(2 * (t / consts.tiles_w)) - int(consts.pad_h);
    const int w0 = int(2 * (t % consts.tiles_w)) - int(consts.pad_w);
    const uint base = consts.in_offset + image * consts.in_item + c * consts.in_h * consts.in_w;
    T d[4][4];
    [[unroll]] for (int r = 0; r < 4; ++r) {
      const int h = h0 + r;
      [[unroll]] for (int s = 0; s < 4; ++s) {
        const int w = w0 + s;
        const bool inside = h >= 0 && h < int(consts.in_h) && w >= 0 && w < int(consts.in_w);
        d[r][s] = inside ? data_in[base + uint(h) * consts.in_w + uint(w)] : T(0);
      }
    }
    T e[4][4];
    [[unroll]] for (uint s = 0; s < 4; ++s) {
      e[0][s] = d[0][s] - d[2][s];
      e[1][s] = d[1][s] + d[2][s];
      e[2][s] = d[2][s] - d[1][s];
      e[3][s] = d[1][s] - d[3][s];
    }
    [[unroll]] for (uint r = 0; r < 4; ++r) {
      v_mat[(4 * r) * slice + i] = e[r][0] - e[r][2];
      v_mat[(4 * r + 1) * slice + i] = e[r][1] + e[r][2];
      v_mat[(4 * r + 2) * slice + i] = e[r][2] - e[r][1];
      v_mat[(4 * r + 3) * slice + i] = e[r][1] - e[r][3];
    }
  }
}

#elif defined(WINOGRAD_PRODUCT)
// All 16·groups products M = U·V of a chunk in one dispatch: workgroup z names position and group, y a block
// of WORK output channels, and each invocation WORK_P tiles a grid stride apart, so that each V entry it
// reads serves WORK products and each U entry WORK_P. The U entries are the same across the workgroup. No
// shared memory and no barriers, which this kind of device runs slowly.
#define WORK 8
#define WORK_P 4

layout(push_constant) uniform PushConsts {
  uint out_channels_per_group;
  uint in_channels_per_group;
  uint tiles;
  uint groups;
  uint first_product;
} consts;

layout(set = 0, binding = 0) readonly buffer bufU { T u_mat[]; };
layout(set = 0, binding = 1) readonly buffer bufV { T v_mat[]; };
layout(set = 0, binding = 2) writeonly buffer bufM { T m_mat[]; };

void main() {
  const uint product = consts.first_product + gl_WorkGroupID.z;
  const uint k = product / consts.groups;
  const uint g = product % consts.groups;
  const uint cog = consts.out_channels_per_group;
  const uint cig = consts.in_channels_per_group;
  const uint p_count = consts.tiles;
  const uint stride = GRID_STRIDE;
  const uint p0 = gl_GlobalInvocationID.x;
  if (p0 >= p_count) return;
  const uint co0 = WORK * gl_WorkGroupID.y;
  // Rows past the group's last channel, and tiles past the last, repeat the last and are not stored.
  uint u_rows[WORK];
  [[unroll]] for (uint w = 0; w < WORK; ++w) u_rows[w] = ((g * 16 + k) * cog + min(co0 + w, cog - 1)) * cig;
  uint v_at[WORK_P];
  const uint v_base = (k * consts.groups + g) * cig * p_count;
  [[unroll]] for (uint j = 0; j < WORK_P; ++j) v_at[j] = v_base + min(p0 + j * stride, p_count - 1);
  T acc[WORK][WORK_P];
  [[unroll]] for (uint w = 0; w < WORK; ++w) {
    [[unroll]] for (uint j = 0; j < WORK_P; ++j) acc[w][j] = T(0);
  }
  for (uint ci = 0; ci < cig; ++ci) {
    T v[WORK_P];
    [[unroll]] for (uint j = 0; j < WORK_P; ++j) v[j] = v_mat[v_at[j] + ci * p_count];
    [[unroll]] for (uint w = 0; w < WORK; ++w) {
      const T u = u_mat[u_rows[w] + ci];
      [[unroll]] for (uint j = 0; j < WORK_P; ++j) acc[w][j] = fma(u, v[j], acc[w][j]);
    }
  }
  const uint m_base = (k * consts.groups * cog + g * cog) * p_count;
  [[unroll]] for (uint w = 0; w < WORK; ++w) {
    [[unroll]] for (uint j = 0; j < WORK_P; ++j) {
      const uint p = p0 + j * stride;
      if (co0 + w < cog && p < p_count) m_mat[m_base + (co0 + w) * p_count + p] = acc[w][j];
    }
  }
}

#elif defined(WINOGRAD_OUTPUT)
layout(push_constant) uniform PushConsts {
  uint n;
  uint tiles;
  uint image_tiles;
  uint tiles_w;
  uint out_h;
  uint out_w;
  uint out_offset;
  uint out_item;
  uint has_bias;
} consts;

layout(set = 0, binding = 0) readonly buffer bufIn { T m_mat[]; };
layout(set = 0, binding = 1) readonly buffer bufB { T bias_data[]; };
layout(set = 0, binding = 2) writeonly buffer bufOut { T data_out[]; };

void main() {
  const uint slice = consts.n;  // Co·P
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) {
    const uint p = i % consts.tiles;
    const uint oc = i / consts.tiles;
    const uint image = p / consts.image_tiles;
    const uint t = p % consts.image_tiles;
    const uint h0 = 2 * (t / consts.tiles_w);
    const uint w0 = 2 * (t % consts.tiles_w);
    T e[2][4];
    [[unroll]] for (uint s = 0; s < 4; ++s) {
      const T m0 = m_mat[s * slice + i];
      const T m1 = m_mat[(4 + s) * slice + i];
      const T m2 = m_mat[(8 + s) * slice + i];
      const T m3 = m_mat[(12 + s) * slice + i];
      e[0][s] = (m0 + m1) + m2;
      e[1][s] = (m1 - m2) - m3;
    }
    const T bias = consts.has_bias != 0 ? bias_data[oc] : T(0);
    const uint plane = consts.out_offset + image * consts.out_item + oc * consts.out_h * consts.out_w;
    [[unroll]] for (uint r = 0; r < 2; ++r) {
      const uint h = h0 + r;
      if (h >= consts.out_h) continue;
      data_out[plane + h * consts.out_w + w0] = ((e[r][0] + e[r][1]) + e[r][2]) + bias;
      if (w0 + 1 < consts.out_w) data_out[plane + h * consts.out_w + w0 + 1] = ((e[r][1] - e[r][2]) - e[r][3]) + bias;
    }
  }
}
#endif
