#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "backends/common/pool_checks.h"
#include "backends/cpu/access.h"
#include "backends/cpu/kernels.h"
#include "backends/cpu/simd/element.h"
#include "backends/cpu/simd/pool.h"
#include "parallel.h"
#include "quorl/math_utils.h"
#include "quorl/output_size.h"

namespace quorl::cpu {
namespace {

// The average-pooling gradient is floating only, as its shares are fractions; the other kernels take every
// numeric type.
void check_kernel_type(PoolKernel kernel, const Tensor& tensor) {
  switch (kernel) {
    case PoolKernel::AvgBwd:
      DTYPE_SWITCH_AS("grad.dtype()", tensor.dtype(), FloatTypes, []<class T>() {});
      break;
    case PoolKernel::MaxBwd:
      DTYPE_SWITCH_AS("out_grad.dtype()", tensor.dtype(), NumericTypes, []<class T>() {});
      break;
    default: DTYPE_SWITCH_AS("input.dtype()", tensor.dtype(), NumericTypes, []<class T>() {}); break;
  }
}

constexpr long kHeight = 0;
constexpr long kWidth = 1;

// The cells of one window along one axis, worked out once per call for every output position.
struct AverageSpan {
  // The window clipped to the input: [begin, end), empty when begin >= end.
  long begin;
  long end;
  // Its length within the padded input, which is what the divisor counts.
  long padded;
};

std::vector<AverageSpan> average_spans(long in, long out, long kernel, long stride, long padding) {
  std::vector<AverageSpan> spans(out);
  for (long o = 0; o < out; ++o) {
    const long start = o * stride - padding;
    const long stop = std::min(start + kernel, in + padding);
    spans[o] = {std::max(start, 0L), std::min(stop, in), stop - start};
  }
  return spans;
}

bool is_empty(const AverageSpan& span) { return span.begin >= span.end; }

// Window sums of integers are 64-bit, so that they do not wrap for any window that fits in memory.
template <class T>
using WindowSum = std::conditional_t<std::is_floating_point_v<T>, T,
                                     std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>;

template <class T>
T window_mean(WindowSum<T> sum, long divisor) {
  if constexpr (std::is_floating_point_v<T>) {
    // Adding to zero stores a mean of -0 as +0.
    return T(0) + sum / static_cast<T>(divisor);
  } else {
    return static_cast<T>(sum / static_cast<WindowSum<T>>(divisor));
  }
}

struct AverageWindows {
  std::vector<AverageSpan> rows;
  std::vector<AverageSpan> columns;
};

AverageWindows average_windows(const PoolGeometry& g, const Size2d& kernel, const Size2d& stride,
                               const Size2d& padding) {
  return {average_spans(g.height, g.out_height, kernel[kHeight], stride[kHeight], padding[kHeight]),
          average_spans(g.width, g.out_width, kernel[kWidth], stride[kWidth], padding[kWidth])};
}

template <class T>
void average_plane(const T* in, T* out, const PoolGeometry& g, const AverageWindows& windows) {
  for (long oh = 0; oh < g.out_height; ++oh) {
    const AverageSpan& rows = windows.rows[oh];
    for (long ow = 0; ow < g.out_width; ++ow, ++out) {
      const AverageSpan& columns = windows.columns[ow];
      if (is_empty(rows) || is_empty(columns)) {
        *out = T(0);
        continue;
      }
      WindowSum<T> sum = 0;
      for (long h = rows.begin; h < rows.end; ++h) {
        const T* row = in + h * g.width;
        for (long w = columns.begin; w < columns.end; ++w) sum += row[w];
      }
      *out = window_mean<T>(sum, rows.padded * columns.padded);
    }
  }
}

// Each output's share of its gradient goes to the cells of its window, in the row-major order of outputs.
template <class T>
void average_plane_grad(const T* grad, T* result, const PoolGeometry& g, const AverageWindows& windows) {
  std::fill(result, result + g.height * g.width, T(0));
  for (long oh = 0; oh < g.out_height; ++oh) {
    const AverageSpan& rows = windows.rows[oh];
    for (long ow = 0; ow < g.out_width; ++ow, ++grad) {
      const AverageSpan& columns = windows.columns[ow];
      if (is_empty(rows) || is_empty(columns)) continue;
      const T share = *grad / static_cast<T>(rows.padded * columns.padded);
      for (long h = rows.begin; h < rows.end; ++h) {
        T* row = result + h * g.width;
        for (long w = columns.begin; w < columns.end; ++w) row[w] += share;
      }
    }
  }
}

// The lattice of a dilated window along one axis: from the first point inside the input to `end`.
struct Lattice {
  long first;
  long end;
};

std::vector<Lattice> lattices(long in, long out, long kernel, long stride, long padding, long dilation) {
  std::vector<Lattice> result(out);
  for (long o = 0; o < out; ++o) {
    const long start = o * stride - padding;
    const long first = start >= 0 ? start : start + ceil_div(-start, dilation) * dilation;
    result[o] = {first, std::min(in, start + (kernel - 1) * dilation + 1)};
  }
  return result;
}

// The output columns [begin, end) whose windows have their tap `j` inside the input.
struct TapColumns {
  long begin;
  long end;
  // The input column of tap j for output column 0.
  long offset;
};

std::vector<TapColumns> tap_columns(long in, long out, long kernel, long stride, long padding,
                                    long dilation) {
  std::vector<TapColumns> result(kernel);
  for (long j = 0; j < kernel; ++j) {
    const long offset = j * dilation - padding;
    const long begin = offset >= 0 ? 0 : ceil_div(-offset, stride);
    const long end = in - offset <= 0 ? 0 : ceil_div(in - offset, stride);
    result[j] = {std::min(begin, out), std::clamp(end, std::min(begin, out), out), offset};
  }
  return result;
}

struct MaxWindows {
  std::vector<Lattice> rows;
  std::vector<Lattice> columns;
  std::vector<TapColumns> taps;
  long row_step;
  long column_stride;
};

// A window that covers no cell records no position; its first lattice point names the cell it would have
// started from, and one beyond the plane is refused before anything is written.
void check_empty_windows(const MaxWindows& windows, const PoolGeometry& g) {
  const long cells = g.height * g.width;
  for (const Lattice& rows : windows.rows) {
    for (const Lattice& columns : windows.columns) {
      if (rows.first < rows.end && columns.first < columns.end) continue;
      QUORL_CHECK(rows.first * g.width + columns.first < cells, "Invalid index in MaxPool2d");
    }
  }
}

constexpr std::int32_t kNoPosition = -1;

// The first maximum in row-major order; a NaN replaces the maximum, so the last NaN wins. Written without
// branches on the values.
// take ? a : b, by masks: the compiler turns the conditional into a branch, which random data mispredicts.
template <class T>
T select(bool take, T a, T b) {
  using Bits = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                                  std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
  const Bits mask = Bits{0} - static_cast<Bits>(take);
  return std::bit_cast<T>(
      static_cast<Bits>((std::bit_cast<Bits>(a) & mask) | (std::bit_cast<Bits>(b) & ~mask)));
}

template <class T>
struct Maximum {
  T value;
  std::int32_t at;

  void take(T v, std::int32_t position) {
    bool better = v > value;
    // `|`, not `||`, which would branch.
    if constexpr (std::is_floating_point_v<T>) better = better | std::isnan(v);
    value = select(better, v, value);
    at = select(better, position, at);
  }
};

// Each window starts from its first cell and takes every cell in row-major order. The loops run tap by tap
// along a whole output row, which keeps the inner loop free of per-window bookkeeping.
template <long kColumnStride, class T>
void max_plane(const T* in, T* out, std::int32_t* positions, const PoolGeometry& g,
               const MaxWindows& windows) {
  // A stride of 0 stands for the stride of the call.
  const long stride = kColumnStride > 0 ? kColumnStride : windows.column_stride;
  for (long oh = 0; oh < g.out_height; ++oh, out += g.out_width, positions += g.out_width) {
    const Lattice& rows = windows.rows[oh];
    for (long ow = 0; ow < g.out_width; ++ow) {
      const Lattice& columns = windows.columns[ow];
      if (rows.first >= rows.end || columns.first >= columns.end) {
        out[ow] = std::numeric_limits<T>::lowest();
        positions[ow] = kNoPosition;
      } else {
        out[ow] = in[rows.first * g.width + columns.first];
        positions[ow] = static_cast<std::int32_t>(rows.first * g.width + columns.first);
      }
    }
    for (long h = rows.first; h < rows.end; h += windows.row_step) {
      const T* row = in + h * g.width;
      const auto row_start = static_cast<std::int32_t>(h * g.width);
      for (const TapColumns& tap : windows.taps) {
        for (long ow = tap.begin; ow < tap.end; ++ow) {
          const long w = ow * stride + tap.offset;
          Maximum<T> best{out[ow], positions[ow]};
          best.take(row[w], row_start + static_cast<std::int32_t>(w));
          out[ow] = best.value;
          positions[ow] = best.at;
        }
      }
    }
  }
}

template <class T>
void max_plane_grad(const T* grad, const std::int32_t* positions, T* result, const PoolGeometry& g) {
  const long cells = g.height * g.width;
  std::fill(result, result + cells, T(0));
  for (long o = 0; o < g.out_height * g.out_width; ++o) {
    const long at = positions[o];
    if (at == kNoPosition) continue;
    QUORL_CHECK(at >= 0 && at < cells, "MaxPool2d position ", at, " lies outside a plane of ", cells,
                " cells");
    result[at] = wrapping_add(result[at], grad[o]);
  }
}

// Whole planes per task, about 32 KiB of the larger of a plane and its output; each task reads one of them
// and writes the other.
template <class T, class Body>
void over_planes(const PoolGeometry& g, const Body& body) {
  const long inner = std::max(g.height * g.width, g.out_height * g.out_width);
  parallel_for<Writes<T>, Reads<T>>(0, g.planes, inner, [&](long begin, long end) {
    for (long p = begin; p < end; ++p) body(p);
  });
}

}  // namespace

Tensor avg_pool2d_fwd(const Tensor& input, const Size2d& kernel, const Size2d& stride,
                      const Size2d& padding) {
  const PoolGeometry g = check_avg_pool2d_fwd(check_kernel_type, input, kernel, stride, padding);
  const AverageWindows windows = average_windows(g, kernel, stride, padding);
  const Tensor x = row_major(input);
  Tensor output = Tensor::empty(input.properties().dense(g.output));
  DTYPE_SWITCH(input.dtype(), NumericTypes, [&]<class T>() {
    const T* in = elements<T>(x);
    T* out = mutable_elements<T>(output);
    over_planes<T>(g, [&](long p) {
      average_plane(in + p * g.height * g.width, out + p * g.out_height * g.out_width, g, windows);
    });
  });
  return output;
}

Tensor avg_pool2d_bwd(const Tensor& grad, const Shape& input_shape, const Size2d& kernel,
                      const Size2d& stride, const Size2d& padding) {
  const PoolGeometry g = check_avg_pool2d_bwd(check_kernel_type, grad, input_shape, kernel, stride, padding);
  const AverageWindows windows = average_windows(g, kernel, stride, padding);
  const Tensor dy = row_major(grad);
  Tensor result = Tensor::empty(grad.properties().dense(input_shape));
  DTYPE_SWITCH(grad.dtype(), FloatTypes, [&]<class T>() {
    const T* from = elements<T>(dy);
    T* to = mutable_elements<T>(result);
    over_planes<T>(g, [&](long p) {
      average_plane_grad(from + p * g.out_height * g.out_width, to + p * g.height * g.width, g, windows);
    });
  });
  return result;
}

Tensor max_pool2d_fwd(const Tensor& input, Tensor& indices, const Size2d& kernel, const Size2d& stride,
                      const Size2d& padding, const Size2d& dilation) {
  const PoolGeometry g = check_max_pool2d_fwd(check_kernel_type, input, kernel, stride, padding, dilation);
  const MaxWindows windows{
      lattices(g.height, g.out_height, kernel[kHeight], stride[kHeight], padding[kHeight], dilation[kHeight]),
      lattices(g.width, g.out_width, kernel[kWidth], stride[kWidth], padding[kWidth], dilation[kWidth]),
      tap_columns(g.width, g.out_width, kernel[kWidth], stride[kWidth], padding[kWidth], dilation[kWidth]),
      dilation[kHeight], stride[kWidth]};
  check_empty_windows(windows, g);

  const Tensor x = row_major(input);
  Tensor output = Tensor::empty(input.properties().dense(g.output));
  if (recreate_indices(indices, input, g.output)) {
    indices = Tensor::empty(input.properties().dense(g.output, dtype_t::Int32));
  }
  std::int32_t* positions = mutable_elements<std::int32_t>(indices);
  // Windows of 2×2 at stride 2 take the vector kernel when they all lie inside the plane; a plane of height
  // or width 1 still has one output there, whose window reaches past the plane.
  const bool pairs = kernel == Size2d(2) && stride == Size2d(2) && padding == Size2d(0) &&
                     dilation == Size2d(1) && 2 * g.out_height <= g.height && 2 * g.out_width <= g.width;
  DTYPE_SWITCH(input.dtype(), NumericTypes, [&]<class T>() {
    const T* in = elements<T>(x);
    T* out = mutable_elements<T>(output);
    const detail::MaxPool2x2 pool_pairs = detail::max_pool_2x2_kernel();
    over_planes<T>(g, [&](long p) {
      const long o = p * g.out_height * g.out_width;
      const T* plane = in + p * g.height * g.width;
      if constexpr (std::is_same_v<T, float>) {
        if (pairs) return pool_pairs(plane, g.width, g.out_height, g.out_width, out + o, positions + o);
      }
      if (windows.column_stride == 2) {
        max_plane<2>(plane, out + o, positions + o, g, windows);
      } else {
        max_plane<0>(plane, out + o, positions + o, g, windows);
      }
    });
  });
  return output;
}

Tensor max_pool2d_bwd(const Tensor& out_grad, const Tensor& indices, const Shape& input_shape,
                      const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                      const Size2d& dilation) {
  const PoolGeometry g = check_max_pool2d_bwd(check_kernel_type, out_grad, indices, input_shape, kernel,
                                              stride, padding, dilation);
  const Tensor dy = row_major(out_grad);
  const Tensor kept = row_major(indices);
  Tensor result = Tensor::empty(out_grad.properties().dense(input_shape));
  const std::int32_t* positions = elements<std::int32_t>(kept);
  DTYPE_SWITCH(out_grad.dtype(), NumericTypes, [&]<class T>() {
    const T* from = elements<T>(dy);
    T* to = mutable_elements<T>(result);
    over_planes<T>(g, [&](long p) {
      const long o = p * g.out_height * g.out_width;
      max_plane_grad(from + o, positions + o, to + p * g.height * g.width, g);
    });
  });
  return result;
}

}  // namespace quorl::cpu
