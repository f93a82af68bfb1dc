#version 450
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

// 2-D max and average pooling of dense planes: every (batch, channel) pair is one plane of
// in_height x in_width elements. The host checks the sizes, so that every index below fits in 32 bits.
//
// Each shader's loop nest runs over rows [row_begin, row_end) of its own range of rows in one pass; a pass
// with `accumulate` set continues from what the earlier ones stored, and only the pass with `finish` set
// divides the average. So a long nest is split over several launches, which the driver runs whole.
//
// MAXPOOLFWD: per output, the first maximum of the window's dilated lattice inside the plane, in row-major
// order; a NaN takes over and only a later NaN replaces it. The position is h * in_width + w within the
// plane; a window without a cell inside the plane gives the lowest finite value and position -1.
// MAXPOOLBWD: per input cell, the sum of the gradients of the outputs whose position names it.
// AVGPOOLFWD: per output, the sum over the window inside the plane divided by the window's area within the
// padded plane.
// AVGPOOLBWD: per input cell, the sum over the windows covering it of their gradient divided by that area.

// Integer gradients add in 32 bits with wrap-around; 8-bit ones keep the low bits of the sum.
#if defined(VARIANT_F_F)
#define LOWEST -3.4028234663852886e38
#define ACC float
#elif defined(VARIANT_D_D)
#define LOWEST -1.7976931348623157e308LF
#define ACC double
#elif defined(VARIANT_I_I) || defined(VARIANT_C_I)
#define ACC int
#else
#define ACC uint
#endif

layout(set = 0, binding = 0) readonly buffer bufIn { T data_in[]; };

#if defined(MAXPOOLFWD) || defined(MAXPOOLBWD)
layout(push_constant) uniform PushConsts {
  uint n;  // bn in MAXPOOLBWD
  int channels;
  int in_height;
  int in_width;
  int out_height;
  int out_width;
  int kernel_height;
  int kernel_width;
  int stride_height;
  int stride_width;
  int pad_height;
  int pad_width;
  int dilation_height;
  int dilation_width;
  int row_begin;
  int row_end;
  int accumulate;
  int finish;
} p;
#else
layout(push_constant) uniform PushConsts {
  uint n;
  int channels;
  int in_height;
  int in_width;
  int out_height;
  int out_width;
  int kernel_height;
  int kernel_width;
  int stride_height;
  int stride_width;
  int pad_height;
  int pad_width;
  int row_begin;
  int row_end;
  int accumulate;
  int finish;
} p;
#endif

// Rows [first + row_begin, first + row_end) of the range [first, end).
ivec2 pass_rows(int first, int end) {
  return ivec2(first + min(p.row_begin, end - first), first + min(p.row_end, end - first));
}

#if defined(MAXPOOLFWD)
layout(set = 0, binding = 1) buffer bufIndex { int data_idx[]; };
layout(set = 0, binding = 2) buffer bufOut { T data_out[]; };

// The first point at or after `start` of the lattice start + k * step, k >= 0, that is not negative.
int first_inside(int start, int step) {
  return start >= 0 ? start : start + ((step - 1 - start) / step) * step;
}

void main() {
  for (uint index = gl_GlobalInvocationID.x; index < p.n; index += GRID_STRIDE) {
    const int i = int(index);
    const int pw = i % p.out_width;
    const int ph = (i / p.out_width) % p.out_height;
    const int plane = i / (p.out_width * p.out_height);
    const int h0 = ph * p.stride_height - p.pad_height;
    const int w0 = pw * p.stride_width - p.pad_width;
    const int hend = min(h0 + (p.kernel_height - 1) * p.dilation_height + 1, p.in_height);
    const int wend = min(w0 + (p.kernel_width - 1) * p.dilation_width + 1, p.in_width);
    const int hstart = first_inside(h0, p.dilation_height);
    const int wstart = first_inside(w0, p.dilation_width);
    const int base = plane * p.in_height * p.in_width;
    T maxval = T(LOWEST);
    int maxidx = -1;
    if (p.accumulate != 0) {
      maxval = data_out[index];
      maxidx = data_idx[index];
    } else if (hstart < hend && wstart < wend) {
      // Starting from the first cell keeps a window of -inf at -inf.
      maxidx = hstart * p.in_width + wstart;
      maxval = data_in[base + maxidx];
    }
    if (wstart < wend) {
      // The lattice rows of the window inside the plane, counted from its first one.
      const ivec2 rows = pass_rows(0, hend > hstart ? (hend - hstart - 1) / p.dilation_height + 1 : 0);
      for (int h = hstart + rows.x * p.dilation_height; h < hstart + rows.y * p.dilation_height;
           h += p.dilation_height) {
        for (int w = wstart; w < wend; w += p.dilation_width) {
          const int at = h * p.in_width + w;
          const T v = data_in[base + at];
          if (v > maxval || isnan(v)) {
            maxval = v;
            maxidx = at;
          }
        }
      }
    }
    data_out[index] = maxval;
    data_idx[index] = maxidx;
  }
}

#elif defined(MAXPOOLBWD)
layout(set = 0, binding = 1) readonly buffer bufIdx { int data_idx[]; };
layout(set = 0, binding = 2) buffer bufOut { T data_out[]; };

// The outputs [first, end) along one axis whose window span, dilation gaps included, covers `at`.
ivec2 covering(int at, int pad, int span, int stride, int out_size) {
  const int padded = at + pad;
  const int first = padded < span ? 0 : (padded - span) / stride + 1;
  return ivec2(first, min(padded / stride + 1, out_size));
}

void main() {
  const uint cells = uint(p.in_height * p.in_width);
  const int span_h = (p.kernel_height - 1) * p.dilation_height + 1;
  const int span_w = (p.kernel_width - 1) * p.dilation_width + 1;
  for (uint index = gl_GlobalInvocationID.x; index < cells; index += GRID_STRIDE) {
    const int target = int(index);
    const int h = target / p.in_width;
    const int w = target - h * p.in_width;
    const ivec2 all_rows = covering(h, p.pad_height, span_h, p.stride_height, p.out_height);
    const ivec2 rows = pass_rows(all_rows.x, max(all_rows.y, all_rows.x));
    const ivec2 columns = covering(w, p.pad_width, span_w, p.stride_width, p.out_width);
    for (uint b = gl_WorkGroupID.y; b < p.n; b += gl_NumWorkGroups.y) {
      for (uint c = gl_WorkGroupID.z; c < uint(p.channels); c += gl_NumWorkGroups.z) {
        const int plane = int(b) * p.channels + int(c);
        const int offset = plane * p.out_height * p.out_width;
        const int at = plane * int(cells) + target;
        ACC gradient = p.accumulate != 0 ? ACC(data_out[at]) : ACC(0);
        for (int ph = rows.x; ph < rows.y; ++ph) {
          for (int pw = columns.x; pw < columns.y; ++pw) {
            const int o = offset + ph * p.out_width + pw;
            if (data_idx[o] == target) gradient += ACC(data_in[o]);
          }
        }
        data_out[at] = T(gradient);
      }
    }
  }
}

#elif defined(AVGPOOLFWD) || defined(AVGPOOLBWD)

// The window of output (ph, pw): its rows and columns within the padded plane, as [start, end) pairs.
ivec4 padded_window(int ph, int pw) {
  const int hstart = ph * p.stride_height - p.pad_height;
  const int wstart = pw * p.stride_width - p.pad_width;
  return ivec4(hstart, min(hstart + p.kernel_height, p.in_height + p.pad_height), wstart,
               min(wstart + p.kernel_width, p.in_width + p.pad_width));
}

// Padded cells count in the divisor. Formed in T, so that a large window cannot overflow.
T divisor_of(ivec4 window) { return T(window.y - window.x) * T(window.w - window.z); }

layout(set = 0, binding = 1) buffer bufOut { T data_out[]; };

#if defined(AVGPOOLFWD)

void main() {
  for (uint index = gl_GlobalInvocationID.x; index < p.n; index += GRID_STRIDE) {
    const int i = int(index);
    const int pw = i % p.out_width;
    const int ph = (i / p.out_width) % p.out_height;
    const int plane = i / (p.out_width * p.out_height);
    const ivec4 window = padded_window(ph, pw);
    const int hstart = max(window.x, 0);
    const int hend = min(window.y, p.in_height);
    const int wstart = max(window.z, 0);
    const int wend = min(window.w, p.in_width);
    const int base = plane * p.in_height * p.in_width;
    T sum = p.accumulate != 0 ? data_out[index] : T(0);
    const ivec2 rows = pass_rows(hstart, max(hend, hstart));
    for (int h = rows.x; h < rows.y; ++h) {
      for (int w = wstart; w < wend; ++w) sum += data_in[base + h * p.in_width + w];
    }
    // Adding to zero stores a mean of -0 as +0.
    data_out[index] = p.finish != 0 ? T(0) + sum / divisor_of(window) : sum;
  }
}

#else
void main() {
  for (uint index = gl_GlobalInvocationID.x; index < p.n; index += GRID_STRIDE) {
    const int i = int(index);
    const int w = i % p.in_width + p.pad_width;
    const int h = (i / p.in_width) % p.in_height + p.pad_height;
    const int plane = i / (p.in_width * p.in_height);
    const int phstart = h < p.kernel_height ? 0 : (h - p.kernel_height) / p.stride_height + 1;
    const int phend = min(h / p.stride_height + 1, p.out_height);
    const int pwstart = w < p.kernel_width ? 0 : (w - p.kernel_width) / p.stride_width + 1;
    const int pwend = min(w / p.stride_width + 1, p.out_width);
    const int offset = plane * p.out_height * p.out_width;
    T gradient = p.accumulate != 0 ? data_out[index] : T(0);
    const ivec2 rows = pass_rows(phstart, max(phend, phstart));
    for (int ph = rows.x; ph < rows.y; ++ph) {
      for (int pw = pwstart; pw < pwend; ++pw) {
        gradient += data_in[offset + ph * p.out_width + pw] / divisor_of(padded_window(ph, pw));
      }
    }
    data_out[index] = gradient;
  }
}
#endif

#else
#error "no pooling operation"
#endif
