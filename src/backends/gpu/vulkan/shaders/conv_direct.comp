#version 450
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

// The grouped convolution computed directly, one element of the result per work item: CONV2D_DIRECT_FWD the
// output, CONV2D_DIRECT_BWD_INPUT the input gradient, CONV2D_DIRECT_BWD_WEIGHT the weight gradient. Tensors
// are dense NCHW from element 0. The host splits the outer loop of each sum into slices that stay below the
// driver's loop limit: a slice after the first adds onto what the previous one wrote.

#if defined(CONV2D_DIRECT_FWD)
layout(push_constant) uniform PushConsts {
  uint n;
  uint in_channels;
  uint in_h;
  uint in_w;
  uint out_channels;
  uint out_h;
  uint out_w;
  uint in_channels_per_group;
  uint out_channels_per_group;
  uint kernel_h;
  uint kernel_w;
  uint pad_h;
  uint pad_w;
  uint stride_h;
  uint stride_w;
  uint dilation_h;
  uint dilation_w;
  uint slice_begin;
  uint slice_end;
  uint has_bias;
  uint first_plane;
} consts;

layout(set = 0, binding = 0) readonly buffer bufIn { T input_data[]; };
layout(set = 0, binding = 1) readonly buffer bufW { T weight_data[]; };
layout(set = 0, binding = 2) readonly buffer bufB { T bias_data[]; };
layout(set = 0, binding = 3) buffer bufOut { T output_data[]; };
layout(local_size_y_id = 1) in;

// Invocation (x, y, z) computes output column x, row y of plane first_plane + z (plane = b · C_out + oc),
// which spares the divisions that a flat index would cost per element. Input channels slice_begin to
// slice_end of the group, the bias after the last one. `n` holds the planes.
void main() {
  const uint ow = gl_GlobalInvocationID.x;
  const uint oh = gl_GlobalInvocationID.y;
  if (ow >= consts.out_w || oh >= consts.out_h) return;
  const uint plane = consts.first_plane + gl_WorkGroupID.z;
  const uint oc = plane % consts.out_channels;
  const uint b = plane / consts.out_channels;
  const uint in_plane = consts.in_h * consts.in_w;
  const uint ic_start = oc / consts.out_channels_per_group * consts.in_channels_per_group;
  const int h0 = int(oh * consts.stride_h) - int(consts.pad_h);
  const int w0 = int(ow * consts.stride_w) - int(consts.pad_w);
  const uint at = (plane * consts.out_h + oh) * consts.out_w + ow;
  T acc = consts.slice_begin == 0 ? T(0) : output_data[at];
  uint in_off = (b * consts.in_channels + ic_start + consts.slice_begin) * in_plane;
  uint w_off = (oc * consts.in_channels_per_group + consts.slice_begin) * consts.kernel_h * consts.kernel_w;
  for (uint icl = consts.slice_begin; icl < consts.slice_end; ++icl) {
    for (uint kh = 0; kh < consts.kernel_h; ++kh) {
      const int h = h0 + int(kh * consts.dilation_h);
      if (h < 0 || h >= int(consts.in_h)) continue;
      for (uint kw = 0; kw < consts.kernel_w; ++kw) {
        const int w = w0 + int(kw * consts.dilation_w);
        if (w < 0 || w >= int(consts.in_w)) continue;
        acc += input_data[in_off + uint(h) * consts.in_w + uint(w)] * weight_data[w_off + kh * consts.kernel_w + kw];
      }
    }
    in_off += in_plane;
    w_off += consts.kernel_h * consts.kernel_w;
  }
  if (consts.has_bias != 0 && consts.slice_end == consts.in_channels_per_group) acc += bias_data[oc];
  output_data[at] = acc;
}

#elif defined(CONV2D_DIRECT_BWD_INPUT)
layout(push_constant) uniform PushConsts {
  uint n;
  uint in_channels;
  uint in_h;
  uint in_w;
  uint out_channels;
  uint out_h;
  uint out_w;
  uint in_channels_per_group;
  uint out_channels_per_group;
  uint kernel_h;
  uint kernel_w;
  uint pad_h;
  uint pad_w;
  uint stride_h;
  uint stride_w;
  uint dilation_h;
  uint dilation_w;
  uint slice_begin;
  uint slice_end;
  uint groups;
  uint first_plane;
} consts;

layout(set = 0, binding = 0) readonly buffer bufW { T weight_data[]; };
layout(set = 0, binding = 1) readonly buffer bufOutGrad { T output_grad_data[]; };
layout(set = 0, binding = 2) buffer bufInGrad { T input_grad_data[]; };

layout(local_size_y_id = 1) in;

// Invocation (x, y, z) computes input column x, row y of plane first_plane + z (plane = b · C_in + ic), over
// the output channels slice_begin to slice_end of the group. Channels beyond the groups' are not read by the
// forward and get 0. With a stride of 1 every tap lands on an output, and the divisions are skipped.
void main() {
  const uint iw = gl_GlobalInvocationID.x;
  const uint ih = gl_GlobalInvocationID.y;
  if (iw >= consts.in_w || ih >= consts.in_h) return;
  const uint plane = consts.first_plane + gl_WorkGroupID.z;
  const uint ic = plane % consts.in_channels;
  const uint b = plane / consts.in_channels;
  const uint out_plane = consts.out_h * consts.out_w;
  const uint group = ic / consts.in_channels_per_group;
  const uint icl = ic % consts.in_channels_per_group;
  const int ih_p = int(ih) + int(consts.pad_h);
  const int iw_p = int(iw) + int(consts.pad_w);
  const int sh = int(consts.stride_h);
  const int sw = int(consts.stride_w);
  const uint at = (plane * consts.in_h + ih) * consts.in_w + iw;
  T acc = consts.slice_begin == 0 ? T(0) : input_grad_data[at];
  const uint slice_end = group < consts.groups ? consts.slice_end : consts.slice_begin;
  for (uint ocl = consts.slice_begin; ocl < slice_end; ++ocl) {
    const uint oc = group * consts.out_channels_per_group + ocl;
    const uint out_off = (b * consts.out_channels + oc) * out_plane;
    const uint w_off = (oc * consts.in_channels_per_group + icl) * consts.kernel_h * consts.kernel_w;
    for (uint kh = 0; kh < consts.kernel_h; ++kh) {
      int oh = ih_p - int(kh * consts.dilation_h);
      if (oh < 0) continue;
      if (sh != 1) {
        if (oh % sh != 0) continue;
        oh /= sh;
      }
      if (oh >= int(consts.out_h)) continue;
      for (uint kw = 0; kw < consts.kernel_w; ++kw) {
        int ow = iw_p - int(kw * consts.dilation_w);
        if (ow < 0) continue;
        if (sw != 1) {
          if (ow % sw != 0) continue;
          ow /= sw;
        }
        if (ow >= int(consts.out_w)) continue;
        acc += output_grad_data[out_off + uint(oh) * consts.out_w + uint(ow)] * weight_data[w_off + kh * consts.kernel_w + kw];
      }
    }
  }
  input_grad_data[at] = acc;
}

#elif defined(CONV2D_DIRECT_BWD_WEIGHT)
layout(push_constant) uniform PushConsts {
  uint n;
  uint in_channels;
  uint in_h;
  uint in_w;
  uint out_channels;
  uint out_h;
  uint out_w;
  uint in_channels_per_group;
  uint out_channels_per_group;
  uint kernel_h;
  uint kernel_w;
  uint pad_h;
  uint pad_w;
  uint stride_h;
  uint stride_w;
  uint dilation_h;
  uint dilation_w;
  uint weights;
  uint rows;
  uint slice_rows;
  uint accumulate;
} consts;

layout(set = 0, binding = 0) readonly buffer bufIn { T input_data[]; };
layout(set = 0, binding = 1) readonly buffer bufOutGrad { T output_grad_data[]; };
layout(set = 0, binding = 2) buffer bufWGrad { T weight_grad_data[]; };

// Work item i sums weight element i % weights over slice i / weights of the N·H_out output rows. With
// `accumulate` the one slice adds into the weight gradient, else each slice writes its partial sum at i.
void main() {
  const uint in_plane = consts.in_h * consts.in_w;
  const uint out_plane = consts.out_h * consts.out_w;
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) {
    const uint e = i % consts.weights;
    const uint slice = i / consts.weights;
    const uint kw = e % consts.kernel_w;
    uint t = e / consts.kernel_w;
    const uint kh = t % consts.kernel_h;
    t /= consts.kernel_h;
    const uint icl = t % consts.in_channels_per_group;
    const uint oc = t / consts.in_channels_per_group;
    const uint ic = oc / consts.out_channels_per_group * consts.in_channels_per_group + icl;
    const int h_tap = int(kh * consts.dilation_h) - int(consts.pad_h);
    const int w_tap = int(kw * consts.dilation_w) - int(consts.pad_w);
    const uint first = slice * consts.slice_rows;
    const uint last = min(first + consts.slice_rows, consts.rows);
    T acc = T(0);
    for (uint r = first; r < last; ++r) {
      const uint b = r / consts.out_h;
      const uint oh = r % consts.out_h;
      const int h = int(oh * consts.stride_h) + h_tap;
      if (h < 0 || h >= int(consts.in_h)) continue;
      const uint in_off = (b * consts.in_channels + ic) * in_plane + uint(h) * consts.in_w;
      const uint out_off = (b * consts.out_channels + oc) * out_plane + oh * consts.out_w;
      for (uint ow = 0; ow < consts.out_w; ++ow) {
        const int w = int(ow * consts.stride_w) + w_tap;
        if (w < 0 || w >= int(consts.in_w)) continue;
        acc += output_grad_data[out_off + ow] * input_data[in_off + uint(w)];
      }
    }
    if (consts.accumulate != 0) {
      weight_grad_data[e] += acc;
    } else {
      weight_grad_data[i] = acc;
    }
  }
}
#endif
