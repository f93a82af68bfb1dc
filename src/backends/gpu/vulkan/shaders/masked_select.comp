#version 450
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

// Stream compaction by a Bool mask (one byte per element, set when non-zero), in blocks of the scan's
// workgroup size X.
//
// MASKED_SCAN: block b numbers the set bytes of elements bX .. bX + X - 1 (an exclusive prefix within the
// block) and writes the block's count. Blocks beyond what one group axis holds continue on the y axis.
// MASKED_COMPACT: each selected element goes to its in-block number plus its block's start.
// MASKED_SCATTERBWD: the reverse, writing 0 where the mask is not set, so its output needs no fill.
#if defined(MASKED_SCAN)
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_arithmetic : require

layout(constant_id = 1) const int shared_mem_size = 1024;

layout(set = 0, binding = 0) readonly buffer bufMask { uint8_t mask[]; };
layout(set = 0, binding = 1) writeonly buffer bufOffsets { int offsets[]; };
layout(set = 0, binding = 2) writeonly buffer bufBlockTotals { int block_totals[]; };
layout(push_constant) uniform PushConsts {
  uint n;
} consts;

// The running count at the end of each subgroup; X is a whole number of subgroups.
shared int sdata[shared_mem_size];

void main() {
  const uint block = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  const uint lid = gl_LocalInvocationID.x;
  const uint idx = block * gl_WorkGroupSize.x + lid;
  // Every invocation reaches every barrier; those past n count as unset.
  const bool inside = idx < consts.n;
  const int mine = inside && uint(mask[inside ? idx : 0]) != 0 ? 1 : 0;
  const int within = subgroupInclusiveAdd(mine);
  if (gl_SubgroupInvocationID == subgroupMax(gl_SubgroupInvocationID)) sdata[gl_SubgroupID] = within;
  barrier();
  // The first subgroup turns the subgroups' counts into running counts, a subgroup's width at a time.
  if (gl_SubgroupID == 0) {
    int carry = 0;
    for (uint first = 0; first < gl_NumSubgroups; first += gl_SubgroupSize) {
      const uint slot = first + gl_SubgroupInvocationID;
      const int count = slot < gl_NumSubgroups ? sdata[slot] : 0;
      const int running = subgroupInclusiveAdd(count) + carry;
      if (slot < gl_NumSubgroups) sdata[slot] = running;
      carry = subgroupMax(running);
    }
  }
  barrier();
  const int inclusive = within + (gl_SubgroupID == 0 ? 0 : sdata[gl_SubgroupID - 1]);
  if (inside) offsets[idx] = inclusive - mine;
  if (lid == gl_WorkGroupSize.x - 1 && block * gl_WorkGroupSize.x < consts.n) block_totals[block] = inclusive;
}

#elif defined(MASKED_COMPACT)
layout(set = 0, binding = 0) readonly buffer bufIn { T data_in[]; };
layout(set = 0, binding = 1) readonly buffer bufMask { uint8_t mask[]; };
layout(set = 0, binding = 2) readonly buffer bufOffsets { int offsets[]; };
layout(set = 0, binding = 3) readonly buffer bufBlockOffsets { int block_offsets[]; };
layout(set = 0, binding = 4) writeonly buffer bufOut { T data_out[]; };
layout(push_constant) uniform PushConsts {
  uint n;
  uint workgroup_size;
} consts;

void main() {
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) {
    if (uint(mask[i]) != 0) data_out[offsets[i] + block_offsets[i / consts.workgroup_size]] = data_in[i];
  }
}

#elif defined(MASKED_SCATTERBWD)
layout(set = 0, binding = 0) readonly buffer bufGradIn { T out_grad[]; };
layout(set = 0, binding = 1) readonly buffer bufMask { uint8_t mask[]; };
layout(set = 0, binding = 2) readonly buffer bufOffsets { int offsets[]; };
layout(set = 0, binding = 3) readonly buffer bufBlockOffsets { int block_offsets[]; };
layout(set = 0, binding = 4) writeonly buffer bufGradOut { T grad[]; };
layout(push_constant) uniform PushConsts {
  uint n;
  uint workgroup_size;
} consts;

void main() {
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) {
    T value = T(0);
    if (uint(mask[i]) != 0) value = out_grad[offsets[i] + block_offsets[i / consts.workgroup_size]];
    grad[i] = value;
  }
}
#endif
