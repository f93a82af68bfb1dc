#version 450
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

// Copies between a strided view and a dense array, bit for bit. GATHER reads a view of up to four dimensions
// into a dense array, SCATTER writes a dense array into one, REPEAT tiles a view.
#if defined(GATHER)
layout(set = 0, binding = 0) readonly buffer bufIn { T buf_in[]; };
layout(set = 0, binding = 1) writeonly buffer bufOut { T buf_out[]; };
layout(push_constant) uniform PushConsts {
  uint n;
  int offset_in;
  uint offset_out;
  uint num_dims;
  uint dims[4];
  int strides[4];
} consts;

void main() {
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) {
    uint src = 0;
    uint r = i;
    for (int d = int(consts.num_dims) - 1; d >= 0; --d) {
      src += (r % consts.dims[d]) * uint(consts.strides[d]);
      r /= consts.dims[d];
    }
    buf_out[consts.offset_out + i] = buf_in[uint(consts.offset_in) + src];
  }
}

#elif defined(SCATTER)
layout(set = 0, binding = 0) readonly buffer bufSrc { T src[]; };
layout(set = 0, binding = 1) writeonly buffer bufDst { T dst[]; };
layout(push_constant) uniform PushConsts {
  uint n;
  uint offset_src;
  uint offset_dst;
  uint num_dims;
  uint dims[4];
  uint dst_strides[4];
} consts;

void main() {
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) {
    uint dst_off = 0;
    uint r = i;
    for (int d = int(consts.num_dims) - 1; d >= 0; --d) {
      dst_off += (r % consts.dims[d]) * consts.dst_strides[d];
      r /= consts.dims[d];
    }
    dst[consts.offset_dst + dst_off] = src[consts.offset_src + i];
  }
}

#elif defined(REPEAT)
// Tiles a strided view: output coordinate c reads the input at c mod its size in every dimension.
layout(set = 0, binding = 0) readonly buffer bufIn { T buf_in[]; };
layout(set = 0, binding = 1) writeonly buffer bufOut { T buf_out[]; };
layout(push_constant) uniform PushConsts {
  uint n;
  int offset_in;
  uint offset_out;
  uint num_dims;
  uint out_dims[4];
  uint in_dims[4];
  int in_strides[4];
} consts;

void main() {
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) {
    uint src = 0;
    uint r = i;
    for (int d = int(consts.num_dims) - 1; d >= 0; --d) {
      const uint coord = r % consts.out_dims[d];
      r /= consts.out_dims[d];
      if (consts.in_dims[d] > 1) src += (coord % consts.in_dims[d]) * uint(consts.in_strides[d]);
    }
    buf_out[consts.offset_out + i] = buf_in[uint(consts.offset_in) + src];
  }
}
#elif defined(SCATTER_IDX)
// Writes, or adds, source elements at the positions that an index names along `dim`. One invocation owns a
// row of the index and walks it in order, so repeated positions apply in order without atomics and rows of
// different coordinates write different lines. The host splits long rows over dispatches through
// [first, last), since the driver ends an invocation's loops after 65,535 iterations.
layout(set = 0, binding = 0) buffer bufSelf { T self_values[]; };
layout(set = 0, binding = 1) readonly buffer bufIndex { int index_values[]; };
layout(set = 0, binding = 2) readonly buffer bufSrc { T src_values[]; };
layout(push_constant) uniform PushConsts {
  uint num_rows;
  uint row_size;
  uint dim;
  uint num_dims;
  uint index_dims[4];
  uint self_strides[4];
  uint index_strides[4];
  uint src_strides[4];
  uint self_offset;
  uint index_offset;
  uint src_offset;
  uint self_dim_size;
  uint accumulate;
  uint first;
  uint last;
} consts;

void main() {
  const uint dim = consts.dim;
  for (uint row = gl_GlobalInvocationID.x; row < consts.num_rows; row += GRID_STRIDE) {
    uint base_self = consts.self_offset;
    uint base_index = consts.index_offset;
    uint base_src = consts.src_offset;
    uint rest = row;
    // A constant bound, so the loop is unrolled and costs none of the driver's iterations.
    for (int d = 3; d >= 0; --d) {
      if (uint(d) >= consts.num_dims || uint(d) == dim) continue;
      const uint coord = rest % consts.index_dims[d];
      rest /= consts.index_dims[d];
      base_self += coord * consts.self_strides[d];
      base_index += coord * consts.index_strides[d];
      base_src += coord * consts.src_strides[d];
    }
    for (uint j = consts.first; j < consts.last; ++j) {
      const int position = index_values[base_index + j * consts.index_strides[dim]];
      if (position < 0 || uint(position) >= consts.self_dim_size) continue;
      const uint dest = base_self + uint(position) * consts.self_strides[dim];
      const T value = src_values[base_src + j * consts.src_strides[dim]];
      self_values[dest] = consts.accumulate != 0 ? self_values[dest] + value : value;
    }
  }
}
#elif defined(GATHERFWD)
// Reads the input at the positions that an index names along `dim`: output element i, at coordinates c of
// the index's shape, is the input at c with c[dim] replaced by the index value there. One invocation per
// element, so long rows cost no invocation more than its share of the grid. Both operands are read through
// their own strides; an index outside [0, in_dim_size) gives 0.
layout(set = 0, binding = 0) readonly buffer bufIndex { int index_values[]; };
layout(set = 0, binding = 1) readonly buffer bufIn { T in_values[]; };
layout(set = 0, binding = 2) writeonly buffer bufOut { T out_values[]; };
layout(push_constant) uniform PushConsts {
  uint n;
  uint dim;
  uint num_dims;
  uint in_dim_size;
  uint in_offset;
  uint index_offset;
  uint dims[4];
  uint in_strides[4];
  uint index_strides[4];
} consts;

void main() {
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) {
    uint at_in = consts.in_offset;
    uint at_index = consts.index_offset;
    uint rest = i;
    // A constant bound, so the loop is unrolled and costs none of the driver's iterations.
    for (int d = 3; d >= 0; --d) {
      if (uint(d) >= consts.num_dims) continue;
      const uint coord = rest % consts.dims[d];
      rest /= consts.dims[d];
      at_index += coord * consts.index_strides[d];
      if (uint(d) != consts.dim) at_in += coord * consts.in_strides[d];
    }
    const int position = index_values[at_index];
    T value = T(0);
    if (position >= 0 && uint(position) < consts.in_dim_size) {
      value = in_values[at_in + uint(position) * consts.in_strides[consts.dim]];
    }
    out_values[i] = value;
  }
}

#elif defined(COPY)
// A dense block into a larger buffer at an element offset, bit for bit.
layout(set = 0, binding = 0) readonly buffer bufIn { T buf_in[]; };
layout(set = 0, binding = 1) writeonly buffer bufOut { T buf_out[]; };
layout(push_constant) uniform PushConsts {
  uint n;
  uint offset;
} consts;

void main() {
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) buf_out[consts.offset + i] = buf_in[i];
}
#endif
