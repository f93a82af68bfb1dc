#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#include "common.glsl"
#include "order_key.glsl"

// The best k elements of every line, best first, with their positions along the line. A line is the
// elements base + j * inner, j < dim_size, of a row-major tensor; one workgroup serves one line.
//
// Each pass takes the best element ranked after the previous pass's choice, so a pass needs nothing but the
// previous result, and the host can split the passes [first_pass, end_pass) over several dispatches to keep
// every invocation's loop count within the driver's limit. Ranks are unsigned keys (largest: the order key,
// else its complement) and ties go to the lower position, so the order is total and strict.
layout(set = 0, binding = 0) readonly buffer bufInput { T values[]; };
layout(set = 0, binding = 1) buffer bufValOutput { T result_value[]; };
layout(set = 0, binding = 2) buffer bufIdxOutput { int result_index[]; };
layout(push_constant) uniform PushConsts {
  uint lines;
  uint dim_size;
  uint inner;
  uint k;
  uint largest;
  uint first_pass;
  uint end_pass;
} consts;

const uint NONE = 0xFFFFFFFFu;

// One slot per subgroup, however small the subgroups are.
shared uvec2 part_key[gl_WorkGroupSize.x];
shared uint part_pos[gl_WorkGroupSize.x];
shared uvec2 best_key;
shared uint best_pos;

uvec2 rank_key(T v) {
  uvec2 key = order_key(v);
  if (consts.largest == 0u) key = ~key;
#if !defined(VARIANT_D_D)
  key.y = 0u;
#endif
  return key;
}

// Whether (a, pa) ranks before (b, pb). No candidate is (0, NONE), which everything ranks before.
bool before(uvec2 a, uint pa, uvec2 b, uint pb) { return a != b ? key_above(a, b) : pa < pb; }

// The subgroup's best candidate, in every invocation.
void subgroup_best(inout uvec2 key, inout uint pos) {
  uint high = subgroupMax(key.x);
#if defined(VARIANT_D_D)
  uint low = subgroupMax(key.x == high ? key.y : 0u);
#else
  uint low = 0u;
#endif
  pos = subgroupMin(key == uvec2(high, low) ? pos : NONE);
  key = uvec2(high, low);
}

void main() {
  uint line = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  if (line >= consts.lines) return;  // the whole workgroup
  uint column = line % consts.inner;
  uint outer = line / consts.inner;
  uint base = outer * consts.dim_size * consts.inner + column;
  uint out_base = outer * consts.k * consts.inner + column;
  uint local = gl_LocalInvocationID.x;

  bool bounded = consts.first_pass > 0u;
  uvec2 last_key = uvec2(0u);
  uint last_pos = 0u;
  if (bounded) {
    uint at = out_base + (consts.first_pass - 1u) * consts.inner;
    last_key = rank_key(result_value[at]);
    last_pos = uint(result_index[at]);
  }

  for (uint pass = consts.first_pass; pass < consts.end_pass; ++pass) {
    uvec2 key = uvec2(0u);
    uint pos = NONE;
    for (uint j = local; j < consts.dim_size; j += gl_WorkGroupSize.x) {
      uvec2 v = rank_key(values[base + j * consts.inner]);
      if ((!bounded || before(last_key, last_pos, v, j)) && before(v, j, key, pos)) {
        key = v;
        pos = j;
      }
    }
    subgroup_best(key, pos);
    if (subgroupElect()) {
      part_key[gl_SubgroupID] = key;
      part_pos[gl_SubgroupID] = pos;
    }
    barrier();
    if (gl_SubgroupID == 0u) {
      key = uvec2(0u);
      pos = NONE;
      for (uint s = gl_SubgroupInvocationID; s < gl_NumSubgroups; s += gl_SubgroupSize) {
        if (before(part_key[s], part_pos[s], key, pos)) {
          key = part_key[s];
          pos = part_pos[s];
        }
      }
      subgroup_best(key, pos);
      if (subgroupElect()) {
        best_key = key;
        best_pos = pos;
      }
    }
    barrier();
    last_key = best_key;
    last_pos = best_pos;
    bounded = true;
    // k never exceeds the line, so every pass finds an element.
    if (local == 0u && last_pos != NONE) {
      uint at = out_base + pass * consts.inner;
      result_value[at] = values[base + last_pos * consts.inner];
      result_index[at] = int(last_pos);
    }
  }
}
