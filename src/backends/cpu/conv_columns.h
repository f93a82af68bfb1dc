#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "backends/cpu/access.h"
#include "backends/cpu/gemm.h"
#include "parallel.h"
#include "quorl/param_array.h"

// The column matrix that turns a convolution into matrix products, and the frame that spreads images over
// threads. Shared by the direct and the transposed convolution.
namespace quorl::cpu {

/// The grid positions [begin, end) of one kernel tap whose image position lies inside the image.
struct Span {
  long begin;
  long end;
};

/// Rows (c, ki, kj) of `channels` planes of `image` size, one column per position of the `grid`:
/// element (r, q) is plane c at row q_row·stride − padding + ki·dilation, and likewise for columns.
struct ColumnLayout {
  long channels;
  Size2d image;
  Size2d grid;
  Size2d kernel;
  Size2d stride;
  Size2d padding;
  Size2d dilation;
  /// Per kernel row and per kernel column, the grid range that falls inside the image.
  std::vector<Span> row_spans;
  std::vector<Span> col_spans;

  long plane() const { return image[0] * image[1]; }
  long columns() const { return grid[0] * grid[1]; }
  long taps() const { return kernel[0] * kernel[1]; }
  long rows() const { return channels * taps(); }
  /// Whether the columns are the planes themselves (a 1×1 kernel that visits every pixel once).
  bool identity() const {
    return kernel == Size2d(1) && stride == Size2d(1) && padding == Size2d(0) && dilation == Size2d(1) &&
           grid == image;
  }
};

namespace detail {

// The grid indices g in [0, count) with 0 <= base + g * stride < size.
inline Span inside(long base, long stride, long size, long count) {
  const long begin = base >= 0 ? 0 : (stride - 1 - base) / stride;
  const long end = size - 1 - base < 0 ? 0 : (size - 1 - base) / stride + 1;
  const long first = std::min(begin, count);
  return {first, std::max(first, std::min(end, count))};
}

}  // namespace detail

inline ColumnLayout make_column_layout(long channels, const Size2d& image, const Size2d& grid,
                                       const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                                       const Size2d& dilation) {
  ColumnLayout layout{channels, image, grid, kernel, stride, padding, dilation, {}, {}};
  for (long ki = 0; ki < kernel[0]; ++ki)
    layout.row_spans.push_back(detail::inside(ki * dilation[0] - padding[0], stride[0], image[0], grid[0]));
  for (long kj = 0; kj < kernel[1]; ++kj)
    layout.col_spans.push_back(detail::inside(kj * dilation[1] - padding[1], stride[1], image[1], grid[1]));
  return layout;
}

namespace detail {

// One row of the column matrix when the grid has the image's width at stride 1: the row is the plane
// shifted, so its inside is a single copy, after which the cells that the copy carried over from a
// neighbouring image row are zeroed. Rows of the grid are far too short for a library call each.
template <class T>
void shifted_row(const T* plane, const ColumnLayout& layout, long ki, long kj, T* out) {
  const long width = layout.image[1];
  const Span rows = layout.row_spans[ki];
  const Span cols = layout.col_spans[kj];
  if (rows.begin >= rows.end || cols.begin >= cols.end) {
    std::fill(out, out + layout.columns(), T{0});
    return;
  }
  const long shift =
      (ki * layout.dilation[0] - layout.padding[0]) * width + kj * layout.dilation[1] - layout.padding[1];
  const long begin = rows.begin * width + cols.begin;
  const long end = (rows.end - 1) * width + cols.end;
  std::fill(out, out + begin, T{0});
  std::copy(plane + begin + shift, plane + end + shift, out + begin);
  std::fill(out + end, out + layout.columns(), T{0});
  // Column by column: a few cells per row, each run of them too short for a call to memset.
  for (long ow = 0; ow < cols.begin; ++ow) {
    for (long oh = rows.begin + 1; oh < rows.end; ++oh) out[oh * width + ow] = T{0};
  }
  for (long ow = cols.end; ow < width; ++ow) {
    for (long oh = rows.begin; oh + 1 < rows.end; ++oh) out[oh * width + ow] = T{0};
  }
}

}  // namespace detail

/// Writes rows [first, last) of the column matrix of `image` (every element, zeros included).
template <class T>
void im2col_rows(const T* image, const ColumnLayout& layout, long first, long last, T* col) {
  const long taps = layout.taps();
  const long kw = layout.kernel[1];
  const long width = layout.image[1];
  const long grid_w = layout.grid[1];
  const long columns = layout.columns();
  const long sw = layout.stride[1];
  const bool shifted = layout.stride == Size2d(1) && grid_w == width;
  long c = first / taps;
  long ki = first % taps / kw;
  long kj = first % kw;
  for (long r = first; r < last; ++r) {
    const T* plane = image + c * layout.plane();
    T* out = col + r * columns;
    const Span rows = layout.row_spans[ki];
    const Span cols = layout.col_spans[kj];
    const long iw0 = kj * layout.dilation[1] - layout.padding[1];
    if (shifted) {
      detail::shifted_row(plane, layout, ki, kj, out);
    } else {
      std::fill(out, out + rows.begin * grid_w, T{0});
      for (long oh = rows.begin; oh < rows.end; ++oh) {
        const long ih = ki * layout.dilation[0] - layout.padding[0] + oh * layout.stride[0];
        const T* src = plane + ih * width + iw0;
        T* dst = out + oh * grid_w;
        std::fill(dst, dst + cols.begin, T{0});
        if (sw == 1) {
          std::copy(src + cols.begin, src + cols.end, dst + cols.begin);
        } else {
          for (long ow = cols.begin; ow < cols.end; ++ow) dst[ow] = src[ow * sw];
        }
        std::fill(dst + cols.end, dst + grid_w, T{0});
      }
      std::fill(out + rows.end * grid_w, out + columns, T{0});
    }
    if (++kj == kw) {
      kj = 0;
      if (++ki == layout.kernel[0]) {
        ki = 0;
        ++c;
      }
    }
  }
}

/// The column matrix of `image`, spread over threads when `parallel`.
template <class T>
void im2col(const T* image, const ColumnLayout& layout, T* col, bool parallel) {
  if (!parallel) return im2col_rows(image, layout, 0, layout.rows(), col);
  parallel_for<Writes<T>>(0, layout.rows(), layout.columns(),
                          [&](long first, long last) { im2col_rows(image, layout, first, last, col); });
}

/// Overwrites planes [first, last) of `image` with the sum of the column entries that land on each pixel,
/// row after row: the adjoint of `im2col`. Planes are independent, the rows of one plane are not.
template <class T>
void col2im_planes(const T* col, const ColumnLayout& layout, long first, long last, T* image) {
  const long width = layout.image[1];
  const long grid_w = layout.grid[1];
  const long columns = layout.columns();
  const long sw = layout.stride[1];
  for (long c = first; c < last; ++c) {
    T* plane = image + c * layout.plane();
    std::fill(plane, plane + layout.plane(), T{0});
    for (long ki = 0; ki < layout.kernel[0]; ++ki) {
      const Span rows = layout.row_spans[ki];
      for (long kj = 0; kj < layout.kernel[1]; ++kj) {
        const Span cols = layout.col_spans[kj];
        const T* row = col + ((c * layout.kernel[0] + ki) * layout.kernel[1] + kj) * columns;
        const long iw0 = kj * layout.dilation[1] - layout.padding[1];
        for (long oh = rows.begin; oh < rows.end; ++oh) {
          const long ih = ki * layout.dilation[0] - layout.padding[0] + oh * layout.stride[0];
          T* dst = plane + ih * width + iw0;
          const T* src = row + oh * grid_w;
          for (long ow = cols.begin; ow < cols.end; ++ow) dst[ow * sw] += src[ow];
        }
      }
    }
  }
}

template <class T>
void col2im(const T* col, const ColumnLayout& layout, T* image, bool parallel) {
  if (!parallel) return col2im_planes(col, layout, 0, layout.channels, image);
  parallel_for<Reads<T>>(0, layout.channels, layout.rows() / layout.channels * layout.columns(),
                         [&](long first, long last) { col2im_planes(col, layout, first, last, image); });
}

/// Runs `body(first, last, parallel)` over `count` images in blocks of `block`, each call from the start of a
/// block. With one image it is a single call whose loops and products may use every thread (`parallel` set).
/// Otherwise the blocks run side by side, a call taking neighbouring blocks so that its scratch serves them
/// all; which blocks share a call changes no result.
template <class Body>
void over_images(long count, long block, const Body& body) {
  if (count <= 1) return body(0, count, true);
  parallel_for(0, ceil_div(count, block),
               [&](long first, long last) { body(first * block, std::min(last * block, count), false); });
}

/// The same with every image a block of its own.
template <class Body>
void over_images(long count, const Body& body) {
  over_images(count, 1, body);
}

/// Where a group of images adds its parameter gradients; `bias` is null when none is asked for.
template <class T>
struct GradientSums {
  T* weight;
  T* bias;
};

/// Images of a backward pass form at most this many groups, whatever the machine.
inline constexpr long kImageGroups = 16;

/// Runs `body(first, last, sums, parallel)` over fixed groups of `count` images and adds what the groups
/// summed into `weight_grad` and `bias_grad`. The groups, and the order in which their sums join, depend on
/// `count` alone, so a run repeats bit for bit. A group adds into `sums`: zeroed buffers of its own, or with
/// a single image `weight_grad` and `bias_grad` themselves.
template <class T, class Body>
void over_image_groups(long count, const TensorProperties& like, long weight_size, T* weight_grad,
                       long bias_size, T* bias_grad, const Body& body) {
  if (count <= 1) return body(0, count, GradientSums<T>{weight_grad, bias_grad}, true);
  const long groups = std::min(count, kImageGroups);
  const long stride = weight_size + bias_size;
  Scratch<T> sums(like, groups * stride);
  T* all = sums.data();
  parallel_for(0, groups, [&](long first, long last) {
    for (long group = first; group < last; ++group) {
      T* own = all + group * stride;
      std::fill(own, own + stride, T{0});
      body(group * count / groups, (group + 1) * count / groups,
           GradientSums<T>{own, bias_grad != nullptr ? own + weight_size : nullptr}, false);
    }
  });
  // The groups' sums are joined before they meet the target, so that a second call adds exactly as much.
  const auto join = [&](T* target, long offset, long size) {
    parallel_for<Reads<T>>(0, size, groups, [&](long first, long last) {
      for (long i = first; i < last; ++i) {
        T sum = all[offset + i];
        for (long group = 1; group < groups; ++group) sum += all[group * stride + offset + i];
        target[i] += sum;
      }
    });
  };
  join(weight_grad, 0, weight_size);
  if (bias_grad != nullptr) join(bias_grad, weight_size, bias_size);
}

/// Adds to `sums[c]` the sum of plane c of `planes`, for `channels` planes of `size` elements.
template <class T>
void add_plane_sums(const T* planes, long channels, long size, T* sums) {
  // Planes are summed side by side: each sum keeps its own order, and the independent chains hide the
  // latency of the additions.
  constexpr long kSide = 8;
  long c = 0;
  for (; c + kSide <= channels; c += kSide) {
    std::array<T, kSide> sum{};
    for (long i = 0; i < size; ++i) {
      for (long k = 0; k < kSide; ++k) sum[k] += planes[(c + k) * size + i];
    }
    for (long k = 0; k < kSide; ++k) sums[c + k] += sum[k];
  }
  for (; c < channels; ++c) {
    const T* plane = planes + c * size;
    T sum{0};
    for (long i = 0; i < size; ++i) sum += plane[i];
    sums[c] += sum;
  }
}

}  // namespace quorl::cpu
