#include <algorithm>
#include <cmath>
#include <vector>

#include "backends/common/upsample_checks.h"
#include "backends/cpu/access.h"
#include "backends/cpu/kernels.h"
#include "parallel.h"
#include "quorl/math_utils.h"

namespace quorl::cpu {
namespace {

void check_kernel_type(UpsampleMode, bool backward, const Tensor& tensor) {
  DTYPE_SWITCH_AS(backward ? "out_grad.dtype()" : "input.dtype()", tensor.dtype(), FloatTypes,
                  []<class T>() {});
}

// A stack of planes and the sizes of one plane before and after resizing.
struct Planes {
  long count;
  long in_h;
  long in_w;
  long out_h;
  long out_w;
};

// Runs body(plane, row) for the rows [0, count · rows) of a stack of planes, whole rows per task, each row
// standing for `inner` elements read and as many written. Only a task's first row is found by division.
template <class T, class Body>
void over_rows(long planes, long rows, long inner, const Body& body) {
  parallel_for<Writes<T>, Reads<T>>(0, planes * rows, inner, [&](long begin, long end) {
    long plane = begin / rows;
    long row = begin % rows;
    for (long r = begin; r < end; ++r) {
      body(plane, row);
      if (++row == rows) {
        row = 0;
        ++plane;
      }
    }
  });
}

// The input index that each output index copies: (o · in) / out, the product formed without overflow.
std::vector<long> nearest_sources(long in, long out) {
  std::vector<long> sources(out);
  for (long o = 0; o < out; ++o) sources[o] = static_cast<long>(__int128{o} * in / out);
  return sources;
}

// The outputs [begin, end) that copy each input index: the forward's map inverted. Empty when downsampling
// skips the index.
struct Window {
  long begin = 0;
  long end = 0;
};

std::vector<Window> nearest_windows(long in, long out) {
  std::vector<Window> windows(in);
  const std::vector<long> sources = nearest_sources(in, out);
  for (long o = 0; o < out; ++o) {
    Window& window = windows[sources[o]];
    if (window.begin == window.end) window.begin = o;
    window.end = o + 1;
  }
  return windows;
}

// The two input indices that an output index blends, and their weights 1 − l and l.
struct Taps {
  long first;
  long second;
  double keep;
  double take;
};

std::vector<Taps> bilinear_taps(long in, long out, bool align_corners) {
  const double scale = static_cast<double>(in) / static_cast<double>(out);
  const double align = out > 1 ? static_cast<double>(in - 1) / static_cast<double>(out - 1) : 0.0;
  std::vector<Taps> taps(out);
  for (long o = 0; o < out; ++o) {
    // Not clamped: the half-pixel rule reaches below 0 at the border.
    const double src =
        align_corners ? static_cast<double>(o) * align : (static_cast<double>(o) + 0.5) * scale - 0.5;
    const double f = std::floor(src);
    const auto base = static_cast<long>(f);
    const double take = src - f;
    taps[o] = {std::clamp(base, 0L, in - 1), std::clamp(base + 1, 0L, in - 1), 1.0 - take, take};
  }
  return taps;
}

// For each input row, the output rows whose taps include it, in increasing order, with the weight of each
// tap that it is; two taps clamped onto one row both count, the first one first.
struct RowShare {
  long output;
  int weights;
  double weight[2];
};

struct RowShares {
  // The shares of input row i are entries[start[i]] to entries[start[i + 1]].
  std::vector<long> start;
  std::vector<RowShare> entries;
};

RowShares row_shares(const std::vector<Taps>& taps, long in) {
  RowShares result{std::vector<long>(in + 1, 0), {}};
  for (const Taps& t : taps) {
    ++result.start[t.first + 1];
    if (t.second != t.first) ++result.start[t.second + 1];
  }
  for (long i = 0; i < in; ++i) result.start[i + 1] += result.start[i];
  result.entries.resize(result.start[in]);
  std::vector<long> next(result.start.begin(), result.start.end() - 1);
  for (long o = 0; o < static_cast<long>(taps.size()); ++o) {
    const Taps& t = taps[o];
    if (t.first == t.second) {
      result.entries[next[t.first]++] = {o, 2, {t.keep, t.take}};
    } else {
      result.entries[next[t.first]++] = {o, 1, {t.keep, 0.0}};
      result.entries[next[t.second]++] = {o, 1, {t.take, 0.0}};
    }
  }
  return result;
}

template <class T>
void nearest_fwd(const T* in, T* out, const Planes& s) {
  const std::vector<long> rows = nearest_sources(s.in_h, s.out_h);
  const std::vector<long> columns = nearest_sources(s.in_w, s.out_w);
  over_rows<T>(s.count, s.out_h, s.out_w, [&](long p, long oh) {
    const T* from = in + (p * s.in_h + rows[oh]) * s.in_w;
    T* to = out + (p * s.out_h + oh) * s.out_w;
    for (long ow = 0; ow < s.out_w; ++ow) to[ow] = from[columns[ow]];
  });
}

template <class T>
void bilinear_fwd(const T* in, T* out, const Planes& s, bool align_corners) {
  const std::vector<Taps> rows = bilinear_taps(s.in_h, s.out_h, align_corners);
  const std::vector<Taps> columns = bilinear_taps(s.in_w, s.out_w, align_corners);
  over_rows<T>(s.count, s.out_h, s.out_w, [&](long p, long oh) {
    const Taps& r = rows[oh];
    const T* top = in + (p * s.in_h + r.first) * s.in_w;
    const T* bottom = in + (p * s.in_h + r.second) * s.in_w;
    T* to = out + (p * s.out_h + oh) * s.out_w;
    for (long ow = 0; ow < s.out_w; ++ow) {
      const Taps& c = columns[ow];
      // Every tap takes part, so a NaN or infinity of weight 0 still shows.
      const double left =
          r.keep * static_cast<double>(top[c.first]) + r.take * static_cast<double>(bottom[c.first]);
      const double right =
          r.keep * static_cast<double>(top[c.second]) + r.take * static_cast<double>(bottom[c.second]);
      to[ow] = static_cast<T>(c.keep * left + c.take * right);
    }
  });
}

// Each input element gathers the gradients of the outputs that copied it, rows first.
template <class T>
void nearest_bwd(const T* grad, T* result, const Planes& s) {
  const std::vector<Window> rows = nearest_windows(s.in_h, s.out_h);
  const std::vector<Window> columns = nearest_windows(s.in_w, s.out_w);
  const long inner = std::max(s.in_w, ceil_div(s.out_h * s.out_w, s.in_h));
  over_rows<T>(s.count, s.in_h, inner, [&](long p, long ih) {
    const Window& r = rows[ih];
    const T* plane = grad + p * s.out_h * s.out_w;
    T* to = result + (p * s.in_h + ih) * s.in_w;
    for (long iw = 0; iw < s.in_w; ++iw) {
      const Window& c = columns[iw];
      T acc = 0;
      for (long oh = r.begin; oh < r.end; ++oh) {
        for (long ow = c.begin; ow < c.end; ++ow) acc += plane[oh * s.out_w + ow];
      }
      to[iw] = acc;
    }
  });
}

// Each input element collects, in double, every output's gradient times the weight with which that output
// read it: outputs in row-major order, and per output its taps in the forward's order. A row of the result
// is formed in a row of accumulators, output row after output row.
template <class T>
void bilinear_bwd(const T* grad, T* result, const Planes& s, bool align_corners) {
  const RowShares rows = row_shares(bilinear_taps(s.in_h, s.out_h, align_corners), s.in_h);
  const std::vector<Taps> columns = bilinear_taps(s.in_w, s.out_w, align_corners);
  const long inner = std::max(s.in_w, ceil_div(2 * s.out_h * s.out_w, s.in_h));
  parallel_for<Writes<T>, Reads<T>>(0, s.count * s.in_h, inner, [&](long begin, long end) {
    std::vector<double> acc(s.in_w);
    long p = begin / s.in_h;
    long ih = begin % s.in_h;
    for (long r = begin; r < end; ++r) {
      std::fill(acc.begin(), acc.end(), 0.0);
      const T* plane = grad + p * s.out_h * s.out_w;
      for (long a = rows.start[ih]; a < rows.start[ih + 1]; ++a) {
        const RowShare& share = rows.entries[a];
        const T* line = plane + share.output * s.out_w;
        for (long ow = 0; ow < s.out_w; ++ow) {
          const Taps& c = columns[ow];
          const auto g = static_cast<double>(line[ow]);
          for (int i = 0; i < share.weights; ++i) {
            acc[c.first] += (share.weight[i] * c.keep) * g;
            acc[c.second] += (share.weight[i] * c.take) * g;
          }
        }
      }
      T* to = result + (p * s.in_h + ih) * s.in_w;
      for (long iw = 0; iw < s.in_w; ++iw) to[iw] = static_cast<T>(acc[iw]);
      if (++ih == s.in_h) {
        ih = 0;
        ++p;
      }
    }
  });
}

}  // namespace

Tensor upsample_fwd(const Tensor& input, long in_h, long in_w, long out_h, long out_w, UpsampleMode mode,
                    bool align_corners) {
  const Shape output_shape = check_upsample_fwd(check_kernel_type, mode, input, in_h, in_w, out_h, out_w);
  const Planes s{input.shape().dim(0) * input.shape().dim(1), in_h, in_w, out_h, out_w};
  const Tensor x = row_major(input);
  Tensor output = Tensor::empty(input.properties().dense(output_shape));
  DTYPE_SWITCH(input.dtype(), FloatTypes, [&]<class T>() {
    // Every mode but nearest is bilinear.
    if (mode == UpsampleMode::nearest) {
      nearest_fwd(elements<T>(x), mutable_elements<T>(output), s);
    } else {
      bilinear_fwd(elements<T>(x), mutable_elements<T>(output), s, align_corners);
    }
  });
  return output;
}

Tensor upsample_bwd(const Tensor& grad, const Shape& input_shape, long out_h, long out_w, UpsampleMode mode,
                    bool align_corners) {
  check_upsample_bwd(check_kernel_type, mode, grad, input_shape, out_h, out_w);
  const Planes s{input_shape.dim(0) * input_shape.dim(1), input_shape.dim(2), input_shape.dim(3), out_h,
                 out_w};
  const Tensor dy = row_major(grad);
  Tensor result = Tensor::empty(grad.properties().dense(input_shape));
  DTYPE_SWITCH_AS("out_grad.dtype()", grad.dtype(), FloatTypes, [&]<class T>() {
    if (mode == UpsampleMode::nearest) {
      nearest_bwd(elements<T>(dy), mutable_elements<T>(result), s);
    } else {
      bilinear_bwd(elements<T>(dy), mutable_elements<T>(result), s, align_corners);
    }
  });
  return result;
}

}  // namespace quorl::cpu
