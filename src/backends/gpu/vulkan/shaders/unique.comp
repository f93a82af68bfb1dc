#version 450
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "order_key.glsl"

// The distinct values of n elements, ascending, with their counts and each element's ordinal among them.
//
// UNIQUE_INIT turns the elements into order keys with their positions, padded to a power of two with keys
// that sort after every element. UNIQUE_SORT_LOCAL and UNIQUE_SORT_GLOBAL run a bitonic network over (key,
// position) pairs: the steps within a block of twice the workgroup in shared memory, the wider ones one
// launch each. UNIQUE_SCAN numbers the runs of equal keys within each block; the host turns the block totals
// into block starts; UNIQUE_SCATTER writes the results. Positions break ties, so the sort is stable and a
// run's first element is its value's first occurrence. With nan_apart, every NaN key opens a run of its own.
// The sort and the scan see keys only and exist in one variant.

#if defined(UNIQUE_SCAN) || defined(UNIQUE_SCATTER)
bool opens_run(uint i, uint nan_apart, uvec2 key, uvec2 previous) {
  return i == 0u || key != previous || (nan_apart != 0u && key.x == KEY_TOP);
}
#endif

#if defined(UNIQUE_SORT_LOCAL) || defined(UNIQUE_SORT_GLOBAL)
bool after(uvec2 a, uint pa, uvec2 b, uint pb) { return a != b ? key_above(a, b) : pa > pb; }

// The lower element of pair t of a step of width `sub`: t with a zero bit inserted at `sub`.
uint pair_start(uint t, uint sub) { return ((t & ~(sub - 1u)) << 1) | (t & (sub - 1u)); }
#endif

#if defined(UNIQUE_INIT)
layout(set = 0, binding = 0) readonly buffer bufInput { T values[]; };
layout(set = 0, binding = 1) writeonly buffer bufKeys { uvec2 keys[]; };
layout(set = 0, binding = 2) writeonly buffer bufIdx { uint idxs[]; };
layout(push_constant) uniform PushConsts {
  uint n;
  uint padded;
} consts;

void main() {
  for (uint i = gl_GlobalInvocationID.x; i < consts.padded; i += GRID_STRIDE) {
    keys[i] = i < consts.n ? order_key(values[i]) : uvec2(KEY_TOP);
    idxs[i] = i;
  }
}

#elif defined(UNIQUE_SORT_LOCAL)
layout(set = 0, binding = 0) buffer bufKeys { uvec2 keys[]; };
layout(set = 0, binding = 1) buffer bufIdx { uint idxs[]; };
// stage 0: every step up to the block; otherwise the steps of `stage` narrower than the block.
layout(push_constant) uniform PushConsts {
  uint padded;
  uint stage;
} consts;

shared uvec2 block_keys[2 * gl_WorkGroupSize.x];
shared uint block_idxs[2 * gl_WorkGroupSize.x];

void main() {
  const uint span = 2u * gl_WorkGroupSize.x;
  uint local = gl_LocalInvocationID.x;
  uint first_stage = consts.stage == 0u ? 2u : consts.stage;
  uint last_stage = consts.stage == 0u ? span : consts.stage;
  for (uint block = gl_WorkGroupID.x; block < consts.padded / span; block += gl_NumWorkGroups.x) {
    uint start = block * span;
    for (uint h = 0u; h < 2u; ++h) {
      block_keys[local + h * gl_WorkGroupSize.x] = keys[start + local + h * gl_WorkGroupSize.x];
      block_idxs[local + h * gl_WorkGroupSize.x] = idxs[start + local + h * gl_WorkGroupSize.x];
    }
    barrier();
    for (uint stage = first_stage; stage <= last_stage; stage <<= 1) {
      for (uint sub = min(stage, span) >> 1; sub > 0u; sub >>= 1) {
        uint i = pair_start(local, sub);
        uint p = i | sub;
        bool ascending = ((start + i) & stage) == 0u;
        uvec2 a = block_keys[i];
        uvec2 b = block_keys[p];
        uint ai = block_idxs[i];
        uint bi = block_idxs[p];
        if (after(a, ai, b, bi) == ascending) {
          block_keys[i] = b;
          block_keys[p] = a;
          block_idxs[i] = bi;
          block_idxs[p] = ai;
        }
        barrier();
      }
    }
    // Each invocation stores and then loads only its own two slots, so no barrier is needed before the
    // next block.
    for (uint h = 0u; h < 2u; ++h) {
      keys[start + local + h * gl_WorkGroupSize.x] = block_keys[local + h * gl_WorkGroupSize.x];
      idxs[start + local + h * gl_WorkGroupSize.x] = block_idxs[local + h * gl_WorkGroupSize.x];
    }
  }
}

#elif defined(UNIQUE_SORT_GLOBAL)
layout(set = 0, binding = 0) buffer bufKeys { uvec2 keys[]; };
layout(set = 0, binding = 1) buffer bufIdx { uint idxs[]; };
layout(push_constant) uniform PushConsts {
  uint padded;
  uint stage;
  uint substage;
} consts;

void main() {
  for (uint t = gl_GlobalInvocationID.x; t < consts.padded / 2u; t += GRID_STRIDE) {
    uint i = pair_start(t, consts.substage);
    uint p = i | consts.substage;
    uvec2 a = keys[i];
    uvec2 b = keys[p];
    uint ai = idxs[i];
    uint bi = idxs[p];
    if (after(a, ai, b, bi) == ((i & consts.stage) == 0u)) {
      keys[i] = b;
      keys[p] = a;
      idxs[i] = bi;
      idxs[p] = ai;
    }
  }
}

#elif defined(UNIQUE_SCAN)
layout(set = 0, binding = 0) readonly buffer bufKeys { uvec2 keys[]; };
layout(set = 0, binding = 1) writeonly buffer bufOffsets { int offsets[]; };
layout(set = 0, binding = 2) writeonly buffer bufBlockTotals { int block_totals[]; };
layout(push_constant) uniform PushConsts {
  uint n;
  uint nan_apart;
} consts;

shared uint runs[gl_WorkGroupSize.x];

void main() {
  uint local = gl_LocalInvocationID.x;
  uint blocks = (consts.n + gl_WorkGroupSize.x - 1u) / gl_WorkGroupSize.x;
  for (uint block = gl_WorkGroupID.x; block < blocks; block += gl_NumWorkGroups.x) {
    uint i = block * gl_WorkGroupSize.x + local;
    runs[local] = i < consts.n && opens_run(i, consts.nan_apart, keys[i], keys[max(i, 1u) - 1u]) ? 1u : 0u;
    barrier();
    for (uint stride = 1u; stride < gl_WorkGroupSize.x; stride <<= 1) {
      uint sum = runs[local] + (local >= stride ? runs[local - stride] : 0u);
      barrier();
      runs[local] = sum;
      barrier();
    }
    // -1 for an element that continues a run begun in an earlier block.
    if (i < consts.n) offsets[i] = int(runs[local]) - 1;
    if (local == gl_WorkGroupSize.x - 1u) block_totals[block] = int(runs[local]);
    barrier();
  }
}

#elif defined(UNIQUE_SCATTER)
layout(set = 0, binding = 0) readonly buffer bufInput { T input_values[]; };
layout(set = 0, binding = 1) readonly buffer bufKeys { uvec2 keys[]; };
layout(set = 0, binding = 2) readonly buffer bufIdx { uint idxs[]; };
layout(set = 0, binding = 3) readonly buffer bufOffsets { int offsets[]; };
layout(set = 0, binding = 4) readonly buffer bufBlockOffsets { int block_offsets[]; };
layout(set = 0, binding = 5) writeonly buffer bufValues { T values[]; };
layout(set = 0, binding = 6) buffer bufCounts { int counts[]; };
layout(set = 0, binding = 7) writeonly buffer bufInverse { int inverse[]; };
// mode bit 0: counts, bit 1: inverse. `block` is the scan's block length.
layout(push_constant) uniform PushConsts {
  uint n;
  uint block;
  uint mode;
  uint nan_apart;
} consts;

void main() {
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) {
    uint u = uint(offsets[i] + block_offsets[i / consts.block]);
    uint position = idxs[i];
    if ((consts.mode & 1u) != 0u) atomicAdd(counts[u], 1);
    if (opens_run(i, consts.nan_apart, keys[i], keys[max(i, 1u) - 1u])) values[u] = input_values[position];
    if ((consts.mode & 2u) != 0u) inverse[position] = int(u);
  }
}
#endif
