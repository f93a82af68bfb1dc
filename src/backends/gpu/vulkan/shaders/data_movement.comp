#version 450
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

// Copies between a strided view and a dense array, bit for bit. GATHER reads a view of up to four dimensions
// into a dense array, SCATTER writes a dense array into one, STRIDED_COPY copies with one stride per side,
// REPEAT tiles a view.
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

#elif defined(STRIDED_COPY)
layout(set = 0, binding = 0) readonly buffer bufSrc { T src[]; };
layout(set = 0, binding = 1) writeonly buffer bufDst { T dst[]; };
layout(push_constant) uniform PushConsts {
  int n;
  int offset_src;
  int offset_dst;
  int src_stride;
  int dst_stride;
} consts;

void main() {
  for (int i = int(gl_GlobalInvocationID.x); i < consts.n; i += int(GRID_STRIDE)) {
    // A negative stride means a unit step, not a backward copy.
    int s = consts.src_stride >= 0 ? i * consts.src_stride : i;
    int t = consts.dst_stride >= 0 ? i * consts.dst_stride : i;
    dst[consts.offset_dst + t] = src[consts.offset_src + s];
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
#endif
