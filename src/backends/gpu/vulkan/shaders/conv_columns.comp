#version 450
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

// The column matrices of a convolution, for `items` images `item_stride` elements apart. IM2COL unfolds their
// windows into a [C·kh·kw, items·Hc·Wc] matrix, IM2COL_T into its transpose, COL2IM folds such a matrix back
// into the images, summing the entries that stand for each element. BIASCOPY writes each channel's bias over
// its planes; TO_ITEMS and TO_CHANNELS swap the leading two axes of [channels, items, planes], the order of a
// product's result, and [items, channels, planes], the order of a batch. Every index is below 2^31; the host
// checks it.
#if defined(IM2COL) || defined(IM2COL_T) || defined(COL2IM)
layout(push_constant) uniform PushConsts {
  uint n;
  uint height;
  uint width;
  uint height_col;
  uint width_col;
  uint kernel_height;
  uint kernel_width;
  int pad_height;
  int pad_width;
  uint stride_height;
  uint stride_width;
  uint dilation_height;
  uint dilation_width;
  uint im_offset;
  uint items;
  uint item_stride;
} consts;
#endif

#if defined(IM2COL) || defined(IM2COL_T)
layout(set = 0, binding = 0) readonly buffer bufIn { T data_im[]; };
layout(set = 0, binding = 1) writeonly buffer bufOut { T data_col[]; };

// One invocation per entry of the column matrix, in the order of the matrix written, so that no invocation
// loops over a window: any kernel size runs within the driver's loop limit.
void main() {
  const uint positions = consts.height_col * consts.width_col;
  const uint taps = consts.kernel_height * consts.kernel_width;
#if defined(IM2COL_T)
  const uint rows = consts.n / (consts.items * positions);
#endif
  const uint columns = consts.items * positions;
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) {
#if defined(IM2COL_T)
    const uint column = i / rows;
    const uint row = i % rows;
#else
    const uint column = i % columns;
    const uint row = i / columns;
#endif
    const uint item = column / positions;
    const uint position = column % positions;
    const uint c = row / taps;
    const uint tap = row % taps;
    const int h = int((position / consts.width_col) * consts.stride_height) - consts.pad_height +
                  int((tap / consts.kernel_width) * consts.dilation_height);
    const int w = int((position % consts.width_col) * consts.stride_width) - consts.pad_width +
                  int((tap % consts.kernel_width) * consts.dilation_width);
    T value = T(0);
    if (h >= 0 && h < int(consts.height) && w >= 0 && w < int(consts.width)) {
      value = data_im[consts.im_offset + item * consts.item_stride + (c * consts.height + uint(h)) * consts.width +
                      uint(w)];
    }
    data_col[i] = value;
  }
}

#elif defined(COL2IM)
layout(set = 0, binding = 0) readonly buffer bufIn { T data_col[]; };
layout(set = 0, binding = 1) writeonly buffer bufOut { T data_im[]; };

// One invocation per image element gathers the entries of the taps that land on it. The taps run backwards,
// so the column positions, and with them the order of the sum, run forwards.
void main() {
  const uint positions = consts.height_col * consts.width_col;
  const int sh = int(consts.stride_height);
  const int sw = int(consts.stride_width);
  const uint columns = consts.items * positions;
  const uint image = consts.n / consts.items;
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) {
    const uint item = i / image;
    const uint element = i % image;
    const uint w_im = element % consts.width;
    const uint t = element / consts.width;
    const uint h_im = t % consts.height;
    const uint c = t / consts.height;
    const uint first = item * positions;
    // The element's place in the padded image.
    const int hp = int(h_im) + consts.pad_height;
    const int wp = int(w_im) + consts.pad_width;
    T value = T(0);
    for (int ki = int(consts.kernel_height) - 1; ki >= 0; --ki) {
      const int hs = hp - ki * int(consts.dilation_height);
      if (hs < 0 || hs % sh != 0 || hs / sh >= int(consts.height_col)) continue;
      const uint row = (c * consts.kernel_height + uint(ki)) * consts.kernel_width;
      const uint column_row = uint(hs / sh) * consts.width_col;
      for (int kj = int(consts.kernel_width) - 1; kj >= 0; --kj) {
        const int ws = wp - kj * int(consts.dilation_width);
        if (ws < 0 || ws % sw != 0 || ws / sw >= int(consts.width_col)) continue;
        value += data_col[(row + uint(kj)) * columns + first + column_row + uint(ws / sw)];
      }
    }
    data_im[consts.im_offset + item * consts.item_stride + element] = value;
  }
}

#elif defined(BIASCOPY)
layout(set = 0, binding = 0) readonly buffer bufIn { T buf_in[]; };
layout(set = 0, binding = 1) writeonly buffer bufOut { T buf_out[]; };
layout(push_constant) uniform PushConsts {
  uint n;
  uint cn;
  uint hw;
} consts;

void main() {
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) {
    buf_out[i] = buf_in[(i / consts.hw) % consts.cn];
  }
}

#elif defined(TO_ITEMS) || defined(TO_CHANNELS)
layout(set = 0, binding = 0) readonly buffer bufIn { T buf_in[]; };
#if defined(BIAS)
layout(set = 0, binding = 1) readonly buffer bufBias { T bias[]; };
layout(set = 0, binding = 2) writeonly buffer bufOut { T buf_out[]; };
#else
layout(set = 0, binding = 1) writeonly buffer bufOut { T buf_out[]; };
#endif
// The [items, channels, planes] side starts at `offset` of its buffer, the other at 0.
layout(push_constant) uniform PushConsts {
  uint n;
  uint channels;
  uint items;
  uint plane;
  uint offset;
} consts;

void main() {
  for (uint i = gl_GlobalInvocationID.x; i < consts.n; i += GRID_STRIDE) {
    const uint p = i % consts.plane;
    const uint t = i / consts.plane;
#if defined(TO_ITEMS)
    const uint channel = t % consts.channels;
    T value = buf_in[(channel * consts.items + t / consts.channels) * consts.plane + p];
#if defined(BIAS)
    value += bias[channel];
#endif
    buf_out[consts.offset + i] = value;
#else
    const uint item = t % consts.items;
    buf_out[i] = buf_in[consts.offset + (item * consts.channels + t / consts.items) * consts.plane + p];
#endif
  }
}

#else
#error "no kernel"
#endif
