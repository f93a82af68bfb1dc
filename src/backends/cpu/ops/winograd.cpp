#include <algorithm>

#include "backends/common/conv_checks.h"
#include "backends/cpu/conv_columns.h"
#include "backends/cpu/gemm.h"
#include "backends/cpu/kernels.h"
#include "quorl/backends/cpu/tensorimpl.h"
#include "quorl/math_utils.h"

// The 3×3 convolution with stride 1 as Winograd's F(2×2, 3×3): each 4×4 input tile and each filter become
// 16 components, multiplied channel against channel by 16 products, and each tile of products gives 2×2
// outputs.
namespace quorl::cpu {
namespace {

constexpr long kComponents = 16;
constexpr long kTile = 4;
constexpr long kFilterTaps = 9;
// The products save multiplications in proportion to the input channels, while the transforms and the
// products' wider output cost the same per tile and output channel whatever their number: with fewer
// channels the direct convolution is faster.
constexpr long kMinChannels = 64;
// The tiles that one product takes at most, from as many images as fit, so that BLAS runs on wide matrices.
constexpr long kBlockTiles = 256;
// From half as many input channels the saving still repays the transforms, but only where the batch holds
// enough tiles for products that wide.
constexpr long kMinChannelsOfManyTiles = kMinChannels / 2;

struct WinogradSizes {
  long in_per_group;
  long out_per_group;
  long groups;
  long height;
  long width;
  long out_height;
  long out_width;
  long tiles_w;
  long tiles;  // per plane
  Size2d padding;
};

// U holds, per group, 16 matrices [out_per_group, in_per_group]; filters [first, last) of all groups.
template <class T>
void transform_weights(const T* weight, const WinogradSizes& z, long first, long last, T* u) {
  const T half{0.5};
  const long slice = z.out_per_group * z.in_per_group;
  for (long o = first; o < last; ++o) {
    T* ug = u + o / z.out_per_group * kComponents * slice + o % z.out_per_group * z.in_per_group;
    for (long ci = 0; ci < z.in_per_group; ++ci) {
      const T* g = weight + (o * z.in_per_group + ci) * kFilterTaps;
      T r[kTile][3];
      for (long j = 0; j < 3; ++j) {
        r[0][j] = g[j];
        r[1][j] = (g[j] + g[3 + j] + g[6 + j]) * half;
        r[2][j] = (g[j] - g[3 + j] + g[6 + j]) * half;
        r[3][j] = g[6 + j];
      }
      for (long i = 0; i < kTile; ++i) {
        T* row = ug + kTile * i * slice + ci;
        row[0] = r[i][0];
        row[slice] = (r[i][0] + r[i][1] + r[i][2]) * half;
        row[2 * slice] = (r[i][0] - r[i][1] + r[i][2]) * half;
        row[3 * slice] = r[i][2];
      }
    }
  }
}

// The 16 matrices of one kind, `columns` wide and `stride` elements apart.
struct Components {
  long columns;
  long stride;
};

// The 16 components of a tile are written or read together. Matrices of a whole number of pages would put
// them all in the same cache sets, so each one starts a cache line past a page boundary of the last.
template <class T>
Components components(long rows, long columns) {
  constexpr long kPage = 4096 / sizeof(T);
  constexpr long kLine = 64 / sizeof(T);
  return {columns, ceil_div(rows * columns, kPage) * kPage + kLine};
}

// V holds 16 matrices [in_per_group, columns], the tiles of several images side by side; channels
// [first, last) of one image's group, whose tiles start at `v`.
template <class T>
void transform_input(const T* planes, const WinogradSizes& z, const Components& layout, long first, long last,
                     T* v) {
  const long columns = layout.columns;
  const long slice = layout.stride;
  for (long ci = first; ci < last; ++ci) {
    const T* plane = planes + ci * z.height * z.width;
    for (long t = 0, th = 0, tw = 0; t < z.tiles; ++t) {
      const long row0 = 2 * th - z.padding[0];
      const long col0 = 2 * tw - z.padding[1];
      if (++tw == z.tiles_w) {
        tw = 0;
        ++th;
      }
      T d[kTile][kTile];
      const bool inner_columns = col0 >= 0 && col0 + kTile <= z.width;
      for (long i = 0; i < kTile; ++i) {
        const long row = row0 + i;
        if (row < 0 || row >= z.height) {
          std::fill(d[i], d[i] + kTile, T{0});
          continue;
        }
        const T* src = plane + row * z.width;
        for (long j = 0; j < kTile; ++j) {
          const long col = col0 + j;
          d[i][j] = inner_columns || (col >= 0 && col < z.width) ? src[col] : T{0};
        }
      }
      T s[kTile][kTile];
      for (long j = 0; j < kTile; ++j) {
        s[0][j] = d[0][j] - d[2][j];
        s[1][j] = d[1][j] + d[2][j];
        s[2][j] = d[2][j] - d[1][j];
        s[3][j] = d[1][j] - d[3][j];
      }
      T* out = v + ci * columns + t;
      for (long i = 0; i < kTile; ++i) {
        T* row = out + kTile * i * slice;
        row[0] = s[i][0] - s[i][2];
        row[slice] = s[i][1] + s[i][2];
        row[2 * slice] = s[i][2] - s[i][1];
        row[3 * slice] = s[i][1] - s[i][3];
      }
    }
  }
}

// Output planes [first, last) of one image's group from the 16 product matrices [out_per_group, columns],
// in which that image's tiles start at `m`.
template <class T>
void transform_output(const T* m, const T* bias, const WinogradSizes& z, const Components& layout, long first,
                      long last, T* planes) {
  const long columns = layout.columns;
  const long slice = layout.stride;
  for (long co = first; co < last; ++co) {
    const T b = bias != nullptr ? bias[co] : T{0};
    T* plane = planes + co * z.out_height * z.out_width;
    for (long t = 0, th = 0, tw = 0; t < z.tiles; ++t) {
      const long row0 = 2 * th;
      const long col0 = 2 * tw;
      if (++tw == z.tiles_w) {
        tw = 0;
        ++th;
      }
      const T* in = m + co * columns + t;
      T s[2][kTile];
      for (long j = 0; j < kTile; ++j) {
        const T m0 = in[j * slice];
        const T m1 = in[(kTile + j) * slice];
        const T m2 = in[(2 * kTile + j) * slice];
        const T m3 = in[(3 * kTile + j) * slice];
        s[0][j] = m0 + m1 + m2;
        s[1][j] = m1 - m2 - m3;
      }
      for (long a = 0; a < 2 && row0 + a < z.out_height; ++a) {
        T* out = plane + (row0 + a) * z.out_width + col0;
        out[0] = s[a][0] + s[a][1] + s[a][2] + b;
        if (col0 + 1 < z.out_width) out[1] = s[a][1] - s[a][2] - s[a][3] + b;
      }
    }
  }
}

// Runs `body(first, last)` over [0, count) items of `inner` elements, each read from one buffer and written
// to another, spread over threads when `parallel`.
template <class T, class Body>
void over_channels(long count, long inner, bool parallel, const Body& body) {
  if (parallel) {
    parallel_for<Writes<T>, Reads<T>>(0, count, inner, body);
  } else {
    body(0, count);
  }
}

template <class T>
Tensor winograd(const Tensor& input, const Tensor& weight, const Tensor& bias_tensor, const Conv2dShapes& s,
                const WinogradSizes& z) {
  const Tensor x = row_major(input);
  const Tensor w = row_major(weight);
  const Tensor bias_rows = bias_tensor.defined() ? row_major(bias_tensor) : Tensor();
  const T* bias = bias_rows.defined() ? elements<T>(bias_rows) : nullptr;
  Tensor out(detail::make_empty_tensor(input.properties().dense(Shape(s.output_shape))));

  // The filters are the same for every image: transform them once.
  const long u_slice = kComponents * z.out_per_group * z.in_per_group;
  Scratch<T> u(x.properties(), z.groups * u_slice);
  const T* ws = elements<T>(w);
  parallel_for<Writes<T>, Reads<T>>(
      0, s.out_channels, kComponents * z.in_per_group,
      [&](long first, long last) { transform_weights(ws, z, first, last, u.data()); });

  const long in_item = x.shape().numel() / s.batch_size;
  const long out_plane = z.out_height * z.out_width;
  const T* xs = elements<T>(x);
  T* os = mutable_elements<T>(out);
  // The products of one image are small: those of a block of images go to BLAS together. The blocks follow
  // the shapes alone, since BLAS gives other bits for other widths, and are enough to share out where the
  // batch allows.
  const long block = std::max(1L, std::min(kBlockTiles / z.tiles, ceil_div(s.batch_size, kShares)));
  over_images(s.batch_size, block, [&](long first, long last, bool parallel) {
    const long v_stride = components<T>(z.in_per_group, block * z.tiles).stride;
    const long m_stride = components<T>(z.out_per_group, block * z.tiles).stride;
    Scratch<T> v(x.properties(), kComponents * v_stride);
    Scratch<T> m(x.properties(), kComponents * m_stride);
    for (long n = first; n < last; n += block) {
      const long images = std::min(block, last - n);
      const long columns = images * z.tiles;
      const Components v_layout{columns, v_stride};
      const Components m_layout{columns, m_stride};
      for (long g = 0; g < z.groups; ++g) {
        const long in_offset = g * z.in_per_group * z.height * z.width;
        const long out_offset = g * z.out_per_group * out_plane;
        const T* group_bias = bias != nullptr ? bias + g * z.out_per_group : nullptr;
        for (long i = 0; i < images; ++i) {
          const T* planes = xs + (n + i) * in_item + in_offset;
          over_channels<T>(z.in_per_group, kComponents * z.tiles, parallel, [&](long lo, long hi) {
            transform_input(planes, z, v_layout, lo, hi, v.data() + i * z.tiles);
          });
        }
        for (long k = 0; k < kComponents; ++k) {
          gemm<T>({z.out_per_group, columns, z.in_per_group},
                  {u.data() + g * u_slice + k * z.out_per_group * z.in_per_group, z.in_per_group},
                  {v.data() + k * v_stride, columns}, T{0}, m.data() + k * m_stride, columns);
        }
        for (long i = 0; i < images; ++i) {
          T* target = os + (n + i) * s.out_channels * out_plane + out_offset;
          over_channels<T>(z.out_per_group, kComponents * z.tiles, parallel, [&](long lo, long hi) {
            transform_output(m.data() + i * z.tiles, group_bias, z, m_layout, lo, hi, target);
          });
        }
      }
    }
  });
  return out;
}

}  // namespace

Tensor conv2d_fwd_winograd(const Tensor& input, const Tensor& weight, const Tensor& bias,
                           const Size2d& kernel, const Size2d& stride, const Size2d& padding,
                           const Size2d& dilation, long groups) {
  QUORL_CHECK(input.defined() && weight.defined(), "Tensor is not defined!");
  const bool covered =
      kernel == Size2d(3) && stride == Size2d(1) && padding == Size2d(1) && dilation == Size2d(1);
  if (!covered) return conv2d_fwd(input, weight, bias, kernel, stride, padding, dilation, groups);

  const Conv2dShapes s = get_conv2d_shapes(input, weight, kernel, stride, padding, dilation, groups);
  const long tiles_h = (s.output_height + 1) / 2;
  const long tiles_w = (s.output_width + 1) / 2;
  const WinogradSizes z{
      s.in_channels_per_group, s.out_channels_per_group, s.groups, s.input_height,    s.input_width,
      s.output_height,         s.output_width,           tiles_w,  tiles_h * tiles_w, padding};
  return DTYPE_SWITCH(input.dtype(), FloatTypes, [&]<class T>() {
    check_conv_operands(input, weight, bias, s.out_channels);
    const bool many_tiles = s.batch_size * z.tiles >= kBlockTiles;
    if (z.in_per_group < (many_tiles ? kMinChannelsOfManyTiles : kMinChannels)) {
      return conv2d_fwd(input, weight, bias, kernel, stride, padding, dilation, groups);
    }
    check_gemm_size({z.out_per_group, z.tiles, z.in_per_group});
    return winograd<T>(input, weight, bias, s, z);
  });
}

}  // namespace quorl::cpu
