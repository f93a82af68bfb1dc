#include <algorithm>
#include <cmath>
#include <vector>

#include "backends/common/softmax_checks.h"
#include "backends/cpu/access.h"
#include "backends/cpu/dense_runs.h"
#include "backends/cpu/kernels.h"
#include "backends/cpu/simd/softmax.h"
#include "backends/cpu/strided_copy.h"
#include "parallel.h"

namespace quorl::cpu {
namespace {

constexpr SoftmaxDimWording kDimWording{": rang>4 unsupported, got "};

Tensor new_like(const Tensor& tensor) { return Tensor(detail::make_empty_tensor(tensor.properties())); }

// Calls `block(start, width)` for the slices [begin, end), `width` neighbouring slices at a time, all of one
// outer block: one division per piece, none per slice.
template <class Block>
void for_each_block(const Slices& slices, long begin, long end, const Block& block) {
  long outer = begin / slices.inner;
  long column = begin % slices.inner;
  for (long at = begin; at < end; column = 0, ++outer) {
    const long width = std::min(slices.inner - column, end - at);
    block(outer * slices.size * slices.inner + column, width);
    at += width;
  }
}

// Spreads the slices over the cores, about 32 KiB of elements per piece, each piece with scratch for the
// widest block it meets. A piece spans a cache line of neighbouring slices at least, since each row of a
// block is read in one go.
template <class T, Walk... Walks, class Piece>
void parallel_for_slices(const Slices& slices, const Piece& piece) {
  constexpr long kLine = 64 / long{sizeof(T)};
  constexpr long kMostRows = kGrainBytes / long{sizeof(T)} / kLine;
  parallel_for<Walks...>(
      0, slices.outer * slices.inner, std::min(slices.size, kMostRows),
      [&](long begin, long end) { piece(begin, end, std::min(slices.inner, end - begin)); });
}

// Softmax along a dimension other than the last, with the C library's exponential; each quotient is formed
// in double and rounded once.
template <class T>
void softmax_slices(const T* x, T* y, const Slices& slices) {
  const long step = slices.inner;
  parallel_for_slices<T, Writes<T>, Reads<T>>(slices, [&](long begin, long end, long widest) {
    std::vector<T> max(widest);
    std::vector<double> sum(widest);
    for_each_block(slices, begin, end, [&](long start, long width) {
      const T* in = x + start;
      T* out = y + start;
      std::copy_n(in, width, max.begin());
      for (long i = 1; i < slices.size; ++i) {
        for (long c = 0; c < width; ++c) {
          if (in[i * step + c] > max[c]) max[c] = in[i * step + c];
        }
      }
      std::fill_n(sum.begin(), width, 0.0);
      for (long i = 0; i < slices.size; ++i) {
        for (long c = 0; c < width; ++c) {
          const T e = std::exp(in[i * step + c] - max[c]);
          out[i * step + c] = e;
          sum[c] += e;
        }
      }
      for (long i = 0; i < slices.size; ++i) {
        for (long c = 0; c < width; ++c) out[i * step + c] = static_cast<T>(out[i * step + c] / sum[c]);
      }
    });
  });
}

// dx = y * (g - sum y * g) along the slices; a float product y * g is rounded before it is summed.
template <class T>
void softmax_grad_slices(const T* y, const T* g, T* dx, const Slices& slices) {
  const long step = slices.inner;
  parallel_for_slices<T, Writes<T>, Reads<T>, Reads<T>>(slices, [&](long begin, long end, long widest) {
    std::vector<double> dot(widest);
    for_each_block(slices, begin, end, [&](long start, long width) {
      std::fill_n(dot.begin(), width, 0.0);
      for (long i = 0; i < slices.size; ++i) {
        const long row = start + i * step;
        for (long c = 0; c < width; ++c) dot[c] += static_cast<T>(y[row + c] * g[row + c]);
      }
      for (long i = 0; i < slices.size; ++i) {
        const long row = start + i * step;
        for (long c = 0; c < width; ++c) {
          dx[row + c] = static_cast<T>((static_cast<double>(g[row + c]) - dot[c]) * y[row + c]);
        }
      }
    });
  });
}

// Runs `rows(first_row, row_count)` over the rows of the last dimension, about 32 KiB per piece.
template <Walk... Walks, class Rows>
void parallel_for_rows(const Shape& shape, const Rows& rows) {
  const long n = shape.dim(-1);
  parallel_for<Walks...>(0, shape.numel() / n, n,
                         [&](long begin, long end) { rows(begin * n, end - begin, n); });
}

// The stride between neighbouring rows of the last dimension where one non-zero stride reaches them all,
// the rows then being those of a matrix; 0 otherwise.
long row_stride_of(const TensorProperties& props) {
  const Shape& shape = props.shape();
  long stride = 0;
  long reach = 0;
  bool first = true;
  for (long d = shape.rang() - 2; d >= 0; --d) {
    if (shape.dim(d) == 1) continue;
    // A repeated dimension (stride 0) is no matrix of rows, wherever it lies.
    if (props.strides()[d] == 0 || (!first && props.strides()[d] != reach)) return 0;
    if (first) stride = props.strides()[d];
    first = false;
    reach = props.strides()[d] * shape.dim(d);
  }
  return stride;
}

// Softmax, or log-softmax when `kLog`, over the rows of the last dimension of `input`, into a new dense
// tensor. Rows that lie side by side, as those of a transposed matrix, go through in strips, a few per piece,
// unless they are too long for it. A view whose rows lie one stride apart otherwise is copied into the result
// piece by piece, each just before its rows run in place while they stay in cache; a piece spans a tile's
// height of rows, so that each line of the view is read once.
template <bool kLog>
Tensor last_dim_softmax(const Tensor& input) {
  const auto rows_kernel = [](const auto* x, auto* y, long rows, long n) {
    if constexpr (kLog) {
      detail::log_softmax_rows(x, y, rows, n);
    } else {
      detail::softmax_rows(x, y, rows, n);
    }
  };
  const auto side_by_side = [](const auto* x, long step, auto* y, long rows, long n) {
    if constexpr (kLog) {
      detail::log_softmax_side_by_side(x, step, y, rows, n);
    } else {
      detail::softmax_side_by_side(x, step, y, rows, n);
    }
  };
  const TensorProperties& props = input.properties();
  const long row_stride = row_stride_of(props);
  const Tensor cont_input = props.contiguous() || row_stride == 0 ? row_major(input) : input;
  Tensor out = new_like(cont_input);
  DTYPE_SWITCH_AS("cont_input.properties().dtype()", props.dtype(), FloatTypes, [&]<class T>() {
    const long n = props.shape().dim(-1);
    const long rows = props.shape().numel() / n;
    T* y = mutable_elements<T>(out);
    if (cont_input.properties().contiguous()) {
      const T* in = elements<T>(cont_input);
      return parallel_for_rows<Writes<T>, Reads<T>>(cont_input.shape(), [&](long start, long count, long) {
        rows_kernel(in + start, y + start, count, n);
      });
    }
    const long step = props.strides().back();
    if (row_stride == 1 && step > 1 && n <= detail::kSideBySideLongest<T>) {
      const T* x = elements<T>(cont_input);
      constexpr long kStrip = detail::kSideBySideRows<T>;
      return parallel_for<Writes<T>, Reads<T>>(
          0, ceil_div(rows, kStrip), kStrip * n, [&](long begin, long end) {
            const long first = begin * kStrip;
            side_by_side(x + first, step, y + first * n, std::min(end * kStrip, rows) - first, n);
          });
    }
    parallel_for<Writes<T>, Reads<T>>(
        0, rows, std::min(n, kGrainBytes / long{sizeof(T)} / kTileRows), [&](long begin, long end) {
          const Shape piece{end - begin, n};
          const TensorLayout layout(piece, {row_stride, step}, props.offset() + begin * row_stride);
          copy_elements(sizeof(T), piece, y + begin * n, TensorLayout(piece), impl_of(cont_input).data(),
                        layout);
          rows_kernel(y + begin * n, y + begin * n, end - begin, n);
        });
  });
  return out;
}

}  // namespace

Tensor softmax_last_dim(const Tensor& input) {
  check_softmax_rows("softmax_last_dim", input);
  return last_dim_softmax<false>(input);
}

Tensor softmax_fwd(const Tensor& input, long dim) {
  dim = check_softmax_dim(kDimWording, "softmax_fwd", input.shape(), dim);
  if (dim == input.shape().rang() - 1) return softmax_last_dim(input);
  const Tensor cont_input = row_major(input);
  const Shape& shape = cont_input.shape();

  Tensor out = new_like(cont_input);
  DTYPE_SWITCH(cont_input.properties().dtype(), FloatTypes, [&]<class T>() {
    softmax_slices(elements<T>(cont_input), mutable_elements<T>(out), slices_around(shape, dim));
  });
  return out;
}

Tensor softmax_bwd(const Tensor& result, const Tensor& grad, long dim) {
  const Tensor cont_result = row_major(result);
  const Tensor cont_grad = row_major(grad);
  const Shape& shape = cont_result.shape();
  dim = check_softmax_dim(kDimWording, "softmax_bwd", shape, dim);

  return DTYPE_SWITCH(cont_result.properties().dtype(), FloatTypes, [&]<class T>() {
    const T* y = elements<T>(cont_result);
    const T* g = elements<T>(cont_grad);
    check_softmax_pair("softmax_bwd", cont_result, "grad", cont_grad);
    Tensor out = new_like(cont_result);
    T* dx = mutable_elements<T>(out);
    if (dim == shape.rang() - 1) {
      parallel_for_rows<Writes<T>, Reads<T>, Reads<T>>(shape, [&](long start, long rows, long n) {
        detail::softmax_grad_rows(y + start, g + start, dx + start, rows, n);
      });
    } else {
      softmax_grad_slices(y, g, dx, slices_around(shape, dim));
    }
    return out;
  });
}

Tensor log_softmax_last_dim_fwd(const Tensor& input) {
  check_softmax_rows("log_softmax_last_dim_fwd", input);
  return last_dim_softmax<true>(input);
}

Tensor log_softmax_last_dim_bwd(const Tensor& result, const Tensor& grad) {
  check_softmax_rows("log_softmax_last_dim_bwd", grad);
  const Tensor cont_result = row_major(result);
  const Tensor cont_out_grad = row_major(grad);
  return DTYPE_SWITCH(cont_out_grad.properties().dtype(), FloatTypes, [&]<class T>() {
    const T* g = elements<T>(cont_out_grad);
    const T* y = elements<T>(cont_result);
    check_softmax_pair("log_softmax_last_dim_bwd", cont_out_grad, "result", cont_result);
    Tensor out = new_like(cont_out_grad);
    T* dx = mutable_elements<T>(out);
    parallel_for_rows<Writes<T>, Reads<T>, Reads<T>>(
        cont_out_grad.shape(), [&](long start, long rows, long n) {
          detail::log_softmax_grad_rows(y + start, g + start, dx + start, rows, n);
        });
    return out;
  });
}

}  // namespace quorl::cpu
