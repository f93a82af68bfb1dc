#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#extension GL_EXT_shader_explicit_arithmetic_types_float64 : enable
#include "common.glsl"

// Softmax, log-softmax and the two classification losses.
//
// Row kernels (SOFTMAX, SOFTMAX_BWD, LOGSOFTMAXFWD, LOGSOFTMAXBWD) work on the rows of a row-major tensor
// seen as [outer, length, inner]; row r has its items at base + k * inner. LAST_DIM fixes inner at 1.
// Cooperative: one workgroup per row. Invocation l takes the items l, l + W, ... and the workgroup meets in a
// subgroup reduction and one slot per subgroup. Every invocation reaches every barrier; idle ones contribute
// the identity. Serial (the specialization constant kSerial, for short rows): one invocation per row and no
// barrier. Workgroups beyond one axis's group limit continue on the second axis.
//
// Loss kernels: NLLLOSSFWD and BCEFWD take one sample per invocation, NLLLOSSBWD and BCEBWD one element per
// invocation, all in grid-stride loops. BCEFWD sums the classes [first, end) onto what an earlier launch of
// the same row left, so that a long row is split over launches without changing the order of the sum.
//
// Float64 variants take exp and log in single precision.

#if defined(VARIANT_D_D)
#define EXP(x) double(exp(float(x)))
#define NEG_INF packDouble2x32(uvec2(0u, 0xfff00000u))
#define NAN packDouble2x32(uvec2(0u, 0x7ff80000u))
#else
#define EXP(x) exp(x)
#define NEG_INF uintBitsToFloat(0xff800000u)
#define NAN uintBitsToFloat(0x7fc00000u)
#endif

#if defined(SOFTMAX) || defined(SOFTMAX_BWD) || defined(LOGSOFTMAXFWD) || defined(LOGSOFTMAXBWD)
#define ROW_KERNEL 1
#endif

// ---------------------------------------------------------------------------------------------------------
#if defined(ROW_KERNEL)
layout(push_constant) uniform PushConsts {
  uint rows;
  uint row_length;
  uint inner;
} consts;

#define W gl_WorkGroupSize.x
layout(constant_id = 1) const bool kSerial = false;

// One slot per subgroup, however small the subgroups are; separate arrays, so the sum's stores cannot meet
// the maximum's reads.
shared T slot_max[W];
shared T slot_sum[W];

uint row_index() {
  const uint group = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  return kSerial ? group * W + gl_LocalInvocationID.x : group;
}

// The invocation's items of its row: k = FIRST, FIRST + ITEM_STEP, ... below the row length.
#define FIRST (kSerial ? 0u : gl_LocalInvocationID.x)
#define ITEM_STEP (kSerial ? 1u : W)

#if defined(LAST_DIM)
uint base_of(uint row) { return row * consts.row_length; }
#define STEP 1u
#else
uint base_of(uint row) { return (row / consts.inner) * consts.row_length * consts.inner + row % consts.inner; }
#define STEP consts.inner
#endif

T row_max(T own) {
  if (kSerial) return own;
  own = subgroupMax(own);
  if (subgroupElect()) slot_max[gl_SubgroupID] = own;
  barrier();
  T m = slot_max[0];
  for (uint s = 1u; s < gl_NumSubgroups; ++s) m = max(m, slot_max[s]);
  return m;
}

T row_sum(T own) {
  if (kSerial) return own;
  own = subgroupAdd(own);
  if (subgroupElect()) slot_sum[gl_SubgroupID] = own;
  barrier();
  precise T total = T(0);
  for (uint s = 0u; s < gl_NumSubgroups; ++s) total += slot_sum[s];
  return total;
}

#if defined(SOFTMAX) || defined(LOGSOFTMAXFWD)
layout(set = 0, binding = 0) readonly buffer bufInput { T values[]; };
layout(set = 0, binding = 1) writeonly buffer bufOutput { T result[]; };

void main() {
  const uint row = row_index();
  if (row >= consts.rows) return;  // the whole workgroup, unless serial
  const uint base = base_of(row);
  T m = NEG_INF;
  for (uint k = FIRST; k < consts.row_length; k += ITEM_STEP) m = max(m, values[base + k * STEP]);
  m = row_max(m);
  precise T own = T(0);
  for (uint k = FIRST; k < consts.row_length; k += ITEM_STEP) {
    own += EXP(values[base + k * STEP] - m);
  }
  const T total = row_sum(own);
#if defined(SOFTMAX)
  for (uint k = FIRST; k < consts.row_length; k += ITEM_STEP) {
    const uint at = base + k * STEP;
    result[at] = EXP(values[at] - m) / total;
  }
#else
#if defined(VARIANT_D_D)
  const T log_total = double(log(float(total)));
#else
  const T log_total = log(total);
#endif
  for (uint k = FIRST; k < consts.row_length; k += ITEM_STEP) {
    const uint at = base + k * STEP;
    result[at] = (values[at] - m) - log_total;
  }
#endif
}

#elif defined(SOFTMAX_BWD) || defined(LOGSOFTMAXBWD)
// y is the forward result and dy the gradient of the output.
layout(set = 0, binding = 0) readonly buffer bufResult { T y[]; };
layout(set = 0, binding = 1) readonly buffer bufGrad { T dy[]; };
layout(set = 0, binding = 2) writeonly buffer bufOutput { T dx[]; };

void main() {
  const uint row = row_index();
  if (row >= consts.rows) return;  // the whole workgroup, unless serial
  const uint base = base_of(row);
  precise T own = T(0);
  for (uint k = FIRST; k < consts.row_length; k += ITEM_STEP) {
    const uint at = base + k * STEP;
#if defined(SOFTMAX_BWD)
    own += y[at] * dy[at];
#else
    // A NaN anywhere in the result makes the whole row NaN, as it does on the CPU.
    own += isnan(y[at]) ? NAN : dy[at];
#endif
  }
  const T total = row_sum(own);
  for (uint k = FIRST; k < consts.row_length; k += ITEM_STEP) {
    const uint at = base + k * STEP;
#if defined(SOFTMAX_BWD)
    dx[at] = y[at] * (dy[at] - total);
#else
    dx[at] = dy[at] - EXP(y[at]) * total;
#endif
  }
}
#endif

// ---------------------------------------------------------------------------------------------------------
#elif defined(NLLLOSSFWD) || defined(NLLLOSSBWD)
// Class indices are read as unsigned words, so a negative one is out of range too.
layout(push_constant) uniform PushConsts {
  uint n;  // samples forward, elements backward
  uint num_classes;
} consts;

#if defined(NLLLOSSFWD)
layout(set = 0, binding = 0) readonly buffer bufLogProb { T log_prob[]; };
layout(set = 0, binding = 1) readonly buffer bufTarget { uint target[]; };
layout(set = 0, binding = 2) writeonly buffer bufOutput { T result[]; };

void main() {
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) {
    const uint c = target[i];
    result[i] = c < consts.num_classes ? -log_prob[i * consts.num_classes + c] : NAN;
  }
}
#else
layout(set = 0, binding = 0) readonly buffer bufGrad { T grad[]; };
layout(set = 0, binding = 1) readonly buffer bufTarget { uint target[]; };
layout(set = 0, binding = 2) writeonly buffer bufOutput { T result[]; };

// A sample whose class is out of range matches no column, so its row is all zero.
void main() {
  for (uint e = gl_GlobalInvocationID.x; e < consts.n; e += GRID_STRIDE) {
    const uint i = e / consts.num_classes;
    result[e] = e - i * consts.num_classes == target[i] ? -grad[i] : T(0);
  }
}
#endif

// ---------------------------------------------------------------------------------------------------------
#elif defined(BCEFWD) || defined(BCEBWD)
layout(set = 0, binding = 0) readonly buffer bufInput { T input_values[]; };
layout(set = 0, binding = 1) readonly buffer bufTarget { T target_values[]; };

T logistic(T x) { return T(1) / (T(1) + EXP(-x)); }

#if defined(BCEFWD)
layout(set = 0, binding = 2) buffer bufOutput { T result_values[]; };
layout(push_constant) uniform PushConsts {
  uint n;
  uint num_classes;
  uint first;
  uint end;
} consts;

const float kFloor = 1e-12;

// Written so that a NaN probability stays NaN.
T log_floored(T p) {
  const float q = float(p);
  return T(log(kFloor > q ? kFloor : q));
}

void main() {
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) {
    const T t = target_values[i];
    precise T sum = consts.first == 0u ? T(0) : result_values[i];
    for (uint c = consts.first; c < consts.end; ++c) {
      const T p = logistic(input_values[i * consts.num_classes + c]);
      sum = sum + ((-t * log_floored(p)) + (-(T(1) - t) * log_floored(T(1) - p)));
    }
    result_values[i] = sum;
  }
}
#else
layout(set = 0, binding = 2) readonly buffer bufOutGrad { T out_grad_values[]; };
layout(set = 0, binding = 3) writeonly buffer bufOutput { T result_values[]; };
layout(push_constant) uniform PushConsts {
  uint n;  // elements
  uint num_classes;
} consts;

void main() {
  for (uint e = gl_GlobalInvocationID.x; e < consts.n; e += GRID_STRIDE) {
    const uint i = e / consts.num_classes;
    result_values[e] = out_grad_values[i] * (logistic(input_values[e]) - target_values[i]);
  }
}
#endif

#else
#error "no softmax or loss kernel"
#endif
