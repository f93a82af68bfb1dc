#version 450
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

// 2-D batch normalization of a dense [N, C, H, W] input: P = H·W positions per plane, M = N·P values per
// channel; value j of channel c (j < M) lies at ((j / P)·C + c)·P + j % P.
//
// The per-channel sums are formed in two launches. A piece kernel (BNSTATS, BNBWDSUM) runs one workgroup per
// piece of `chunk` values of a channel, pieces on x and channels on y: its invocations stride through the
// piece and meet in a halving tree in shared memory (the workgroup width is a power of two). A merge kernel
// (BNSTATSMERGE, BNBWDMERGE) then runs one invocation per channel over its pieces. Every invocation reaches
// every barrier, and the host keeps each invocation's loops far below the driver's iteration limit. Short
// channels skip the piece kernel: with `pieces` 0 the merge kernel sums each channel itself.
//
// BNSTATS: per piece, the mean and the sum of squared deviations of (x − shift), the shift being the
// channel's first value; a constant channel thus has a spread of exactly 0.
// BNSTATSMERGE: combines the pieces, writes the batch mean and the biased variance and folds them into the
// running statistics; the running variance takes the unbiased one, and only when M > 1.
// BNFWD: ((x − mean) / sqrt(var + eps))·weight + bias; with kGuardZero a variance and eps of 0 normalise to 0.
// BNBWDSUM: per piece, Σ dy and Σ (x − mean)·dy.
// BNBWDMERGE: per channel, the bias gradient Σ dy, the inverse deviation and the weight gradient.
// BNBWD: the input gradient w·s·(dy − mean(dy) − (x − mean)·s²·mean((x − mean)·dy)), s the inverse
// deviation.

#define W gl_WorkGroupSize.x

const uint kGuardZero = 1u;
const uint kUpdateVar = 2u;

#if defined(BNSTATS) || defined(BNBWDSUM)
layout(push_constant) uniform PushConsts {
  uint ch_size;
  uint n_ch;
  uint per_channel;  // M
  uint chunk;        // values per piece
  uint pieces;       // pieces per channel
} consts;
#endif

// Where value j of channel c lies; the push blocks that use it declare `ch_size` and `n_ch`.
#define index_of(c, j) value_index(c, j, consts.ch_size, consts.n_ch)
uint value_index(uint c, uint j, uint ch_size, uint n_ch) {
  const uint b = j / ch_size;
  return (b * n_ch + c) * ch_size + (j - b * ch_size);
}

#if defined(BNSTATSMERGE) || defined(BNBWDMERGE)
// The number of values of piece k.
uint piece_count(uint k, uint chunk, uint per_channel) { return min(chunk, per_channel - k * chunk); }
#endif

// ---------------------------------------------------------------------------------------------------------
#if defined(BNSTATS)
layout(set = 0, binding = 0) readonly buffer bufIn { T in_data[]; };
layout(set = 0, binding = 1) writeonly buffer bufOut { T out_data[]; };  // (mean, squares) per piece

shared T partial[W];

// The sum of every invocation's `v`, for all of them; the array may be reused once it returns.
T workgroup_sum(T v) {
  const uint l = gl_LocalInvocationID.x;
  partial[l] = v;
  barrier();
  for (uint s = W / 2u; s > 0u; s >>= 1u) {
    if (l < s) partial[l] += partial[l + s];
    barrier();
  }
  const T total = partial[0];
  barrier();
  return total;
}

void main() {
  const uint l = gl_LocalInvocationID.x;
  const uint k = gl_WorkGroupID.x;
  const uint first = k * consts.chunk;
  const uint end = min(first + consts.chunk, consts.per_channel);
  for (uint c = gl_WorkGroupID.y; c < consts.n_ch; c += gl_NumWorkGroups.y) {
    const T shift = in_data[c * consts.ch_size];
    T s = T(0);
    for (uint j = first + l; j < end; j += W) s += in_data[index_of(c, j)] - shift;
    const T mean = workgroup_sum(s) / T(end - first);
    T q = T(0);
    for (uint j = first + l; j < end; j += W) {
      const T d = (in_data[index_of(c, j)] - shift) - mean;
      q = fma(d, d, q);
    }
    const T squares = workgroup_sum(q);
    if (l == 0u) {
      out_data[2u * (c * consts.pieces + k)] = mean;
      out_data[2u * (c * consts.pieces + k) + 1u] = squares;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
#elif defined(BNSTATSMERGE)
layout(set = 0, binding = 0) readonly buffer bufIn { T in_data[]; };
layout(set = 0, binding = 1) readonly buffer bufPieces { T piece_data[]; };
layout(set = 0, binding = 2) writeonly buffer bufMean { T mean_data[]; };
layout(set = 0, binding = 3) writeonly buffer bufVar { T var_data[]; };
layout(set = 0, binding = 4) buffer bufRunMean { T run_mean_data[]; };
layout(set = 0, binding = 5) buffer bufRunVar { T run_var_data[]; };

layout(push_constant) uniform PushConsts {
  uint n_ch;
  uint ch_size;
  uint per_channel;
  uint chunk;
  uint pieces;
  uint flags;
  float keep;  // 1 − momentum
  float take;  // momentum
} consts;

void main() {
  for (uint c = gl_GlobalInvocationID.x; c < consts.n_ch; c += GRID_STRIDE) {
    const T shift = in_data[c * consts.ch_size];
    T count = T(0);
    T mean = T(0);
    T squares = T(0);
    if (consts.pieces == 0u) {
      for (uint j = 0u; j < consts.per_channel; ++j) mean += in_data[index_of(c, j)] - shift;
      mean /= T(consts.per_channel);
      for (uint j = 0u; j < consts.per_channel; ++j) {
        const T d = (in_data[index_of(c, j)] - shift) - mean;
        squares = fma(d, d, squares);
      }
    }
    // Chan's pairwise update: exact for equal pieces, and stable for any.
    for (uint k = 0u; k < consts.pieces; ++k) {
      const T n = T(piece_count(k, consts.chunk, consts.per_channel));
      const T piece_mean = piece_data[2u * (c * consts.pieces + k)];
      const T total = count + n;
      const T delta = piece_mean - mean;
      mean += delta * (n / total);
      squares += piece_data[2u * (c * consts.pieces + k) + 1u] + delta * delta * (count * n / total);
      count = total;
    }
    const T m = T(consts.per_channel);
    const T batch_mean = shift + mean;
    mean_data[c] = batch_mean;
    var_data[c] = squares / m;
    const T keep = T(consts.keep);
    const T take = T(consts.take);
    run_mean_data[c] = keep * run_mean_data[c] + take * batch_mean;
    if ((consts.flags & kUpdateVar) != 0u) {
      run_var_data[c] = take * (squares / (m - T(1))) + keep * run_var_data[c];
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
#elif defined(BNFWD)
layout(set = 0, binding = 0) readonly buffer bufIn { T in_data[]; };
layout(set = 0, binding = 1) readonly buffer bufWeight { T weight_data[]; };
layout(set = 0, binding = 2) readonly buffer bufBias { T bias_data[]; };
layout(set = 0, binding = 3) readonly buffer bufMean { T mean_data[]; };
layout(set = 0, binding = 4) readonly buffer bufVar { T var_data[]; };
layout(set = 0, binding = 5) writeonly buffer bufOut { T out_data[]; };

layout(push_constant) uniform PushConsts {
  uint n;
  uint n_ch;
  uint ch_size;
  float eps;
  uint flags;
} consts;

void main() {
  const T eps = T(consts.eps);
  const bool guard = (consts.flags & kGuardZero) != 0u;
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) {
    const uint c = (i / consts.ch_size) % consts.n_ch;
    const T v = var_data[c];
    T normalised = T(0);
    if (!guard || v != T(0) || eps != T(0)) normalised = (in_data[i] - mean_data[c]) / sqrt(v + eps);
    out_data[i] = normalised * weight_data[c] + bias_data[c];
  }
}

// ---------------------------------------------------------------------------------------------------------
#elif defined(BNBWDSUM)
layout(set = 0, binding = 0) readonly buffer bufIn { T in_data[]; };
layout(set = 0, binding = 1) readonly buffer bufGrad { T outgrad_data[]; };
layout(set = 0, binding = 2) readonly buffer bufMean { T mean_data[]; };
layout(set = 0, binding = 3) writeonly buffer bufOut { T out_data[]; };  // (Σ dy, Σ (x − mean)·dy) per piece

shared T partial_sum[W];
shared T partial_dot[W];

void main() {
  const uint l = gl_LocalInvocationID.x;
  const uint k = gl_WorkGroupID.x;
  const uint first = k * consts.chunk;
  const uint end = min(first + consts.chunk, consts.per_channel);
  for (uint c = gl_WorkGroupID.y; c < consts.n_ch; c += gl_NumWorkGroups.y) {
    const T mean = mean_data[c];
    T sum = T(0);
    T dot = T(0);
    for (uint j = first + l; j < end; j += W) {
      const uint at = index_of(c, j);
      const T g = outgrad_data[at];
      sum += g;
      dot = fma(in_data[at] - mean, g, dot);
    }
    partial_sum[l] = sum;
    partial_dot[l] = dot;
    barrier();
    for (uint s = W / 2u; s > 0u; s >>= 1u) {
      if (l < s) {
        partial_sum[l] += partial_sum[l + s];
        partial_dot[l] += partial_dot[l + s];
      }
      barrier();
    }
    if (l == 0u) {
      out_data[2u * (c * consts.pieces + k)] = partial_sum[0];
      out_data[2u * (c * consts.pieces + k) + 1u] = partial_dot[0];
    }
    barrier();
  }
}

// ---------------------------------------------------------------------------------------------------------
#elif defined(BNBWDMERGE)
layout(set = 0, binding = 0) readonly buffer bufIn { T in_data[]; };
layout(set = 0, binding = 1) readonly buffer bufGrad { T outgrad_data[]; };
layout(set = 0, binding = 2) readonly buffer bufMean { T mean_data[]; };
layout(set = 0, binding = 3) readonly buffer bufPieces { T piece_data[]; };
layout(set = 0, binding = 4) readonly buffer bufVar { T var_data[]; };
layout(set = 0, binding = 5) writeonly buffer bufWeightGrad { T weight_grad_data[]; };
layout(set = 0, binding = 6) writeonly buffer bufBiasGrad { T bias_grad_data[]; };
layout(set = 0, binding = 7) writeonly buffer bufInvStd { T inv_std_data[]; };

layout(push_constant) uniform PushConsts {
  uint n_ch;
  uint ch_size;
  uint per_channel;
  uint pieces;
  float eps;
} consts;

void main() {
  const T eps = T(consts.eps);
  for (uint c = gl_GlobalInvocationID.x; c < consts.n_ch; c += GRID_STRIDE) {
    T sum = T(0);
    T dot = T(0);
    if (consts.pieces == 0u) {
      const T mean = mean_data[c];
      for (uint j = 0u; j < consts.per_channel; ++j) {
        const uint at = index_of(c, j);
        const T g = outgrad_data[at];
        sum += g;
        dot = fma(in_data[at] - mean, g, dot);
      }
    }
    for (uint k = 0u; k < consts.pieces; ++k) {
      sum += piece_data[2u * (c * consts.pieces + k)];
      dot += piece_data[2u * (c * consts.pieces + k) + 1u];
    }
    const T v = var_data[c];
    const T inv_std = v == T(0) && eps == T(0) ? T(0) : T(1) / sqrt(v + eps);
    bias_grad_data[c] = sum;
    weight_grad_data[c] = dot * inv_std;
    inv_std_data[c] = inv_std;
  }
}

// ---------------------------------------------------------------------------------------------------------
#elif defined(BNBWD)
layout(set = 0, binding = 0) readonly buffer bufIn0 { T in_data[]; };
layout(set = 0, binding = 1) readonly buffer bufIn1 { T outgrad_data[]; };
layout(set = 0, binding = 2) readonly buffer bufIn2 { T mean_data[]; };
layout(set = 0, binding = 3) readonly buffer bufIn3 { T inv_std_data[]; };
layout(set = 0, binding = 4) readonly buffer bufIn4 { T sum_data[]; };
layout(set = 0, binding = 5) readonly buffer bufIn5 { T weight_grad_data[]; };
layout(set = 0, binding = 6) readonly buffer bufIn6 { T weight_data[]; };
layout(set = 0, binding = 7) writeonly buffer bufOut { T ingrad_data[]; };

layout(push_constant) uniform PushConsts {
  uint n;
  uint n_ch;
  uint ch_size;
  uint n_per_channel;
} consts;

void main() {
  const T m = T(consts.n_per_channel);
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) {
    const uint c = (i / consts.ch_size) % consts.n_ch;
    const T inv_std = inv_std_data[c];
    const T k = weight_grad_data[c] * inv_std / m;
    const T grad_mean = sum_data[c] / m;
    const T dx = (in_data[i] - mean_data[c]) * k;
    ingrad_data[i] = (outgrad_data[i] - grad_mean - dx) * inv_std * weight_data[c];
  }
}

#else
#error "no batch normalization kernel"
#endif
