#pragma once

#include "backends/gpu/vulkan/tensorimpl.h"
#include "quorl/param_array.h"
#include "quorl/tensor.h"

// The column matrices that turn a convolution into a matrix product. An image is `channels` dense planes of
// `image`; `items` images lie `item_stride` elements apart from an element offset of their buffer. Their
// column matrix has a row (c·kh + i)·kw + j per channel c and tap (i, j) and a column b·Hc·Wc + h·Wc + w per
// item b and window position (h, w) of `columns`, and starts at element 0.
namespace quorl::gpu::vulkan {

/// Images and the windows over them.
struct ColumnGeometry {
  long channels = 0;
  Size2d image;
  Size2d columns;
  Size2d kernel;
  Size2d stride;
  Size2d padding;
  Size2d dilation;
  long items = 1;
  long item_stride = 0;

  long rows() const { return channels * kernel[0] * kernel[1]; }
  /// Window positions of one item.
  long positions() const { return columns[0] * columns[1]; }
  /// Elements of one item.
  long image_elements() const { return channels * image[0] * image[1]; }
  /// Whether the column matrix is the image itself: one item, one 1×1 window on every pixel.
  bool is_identity() const {
    return items == 1 && kernel == Size2d(1) && stride == Size2d(1) && padding == Size2d(0) &&
           columns == image;
  }
};

/// A new uninitialised [rows, columns] matrix of `like`'s element type and device, for column matrices
/// and products.
Tensor empty_columns(const Tensor& like, long rows, long columns);

/// Writes the column matrix of the images from `im_offset` of `im` into `col`, with zeros for the taps in the
/// padding. Throws before anything is recorded unless both buffers hold what the geometry addresses, every
/// index fits the shader's 32 bits and the work fits one launch; Bool has no variant.
void im2col(long device, const TensorImpl& im, unsigned long im_offset, const ColumnGeometry& geometry,
            TensorImpl& col);

/// As `im2col`, but writes the transposed matrix: one row of taps per window position.
void im2col_transposed(long device, const TensorImpl& im, unsigned long im_offset,
                       const ColumnGeometry& geometry, TensorImpl& col);

/// Overwrites the images from `im_offset` of `im` with the sums of the column entries that stand for each of
/// its elements (0 where none does): the adjoint of `im2col`. Throws as `im2col` does.
void col2im(long device, const TensorImpl& col, const ColumnGeometry& geometry, TensorImpl& im,
            unsigned long im_offset);

/// Copies `items` × `channels` planes of `plane` elements, ordered [channels, items, plane] from element 0 of
/// `source` as a product over a chunk of items leaves them, into the batch order [items, channels, plane]
/// from `offset` of `target`, adding a defined `bias` (one value per channel) on the way. Float types only.
void planes_to_items(long device, const TensorImpl& source, const TensorImpl* bias, long channels, long items,
                     long plane, TensorImpl& target, unsigned long offset);

/// The reverse, without a bias: [items, channels, plane] from `offset` of `source` into [channels, items,
/// plane] from element 0 of `target`.
void planes_to_channels(long device, const TensorImpl& source, unsigned long offset, long channels,
                        long items, long plane, TensorImpl& target);

}  // namespace quorl::gpu::vulkan
