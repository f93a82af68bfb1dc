#pragma once

#include "quorl/tensor_layout.h"

namespace quorl {

/// The elements [lowest, highest] that a layout addresses, relative to the buffer start.
struct Extent {
  long lowest;
  long highest;
};

inline Extent extent_of(const TensorLayout& layout) {
  Extent extent{layout.offset(), layout.offset()};
  for (long d = 0; d < layout.shape().rang(); ++d) {
    const long reach = (layout.shape().dim(d) - 1) * layout.strides()[d];
    (reach < 0 ? extent.lowest : extent.highest) += reach;
  }
  return extent;
}

/// Whether a layout holds some element at more than one position: a stride of 0 along a dimension longer
/// than one, as `expand` makes.
inline bool repeats_elements(const TensorLayout& layout) {
  for (long d = 0; d < layout.shape().rang(); ++d)
    if (layout.strides()[d] == 0 && layout.shape().dim(d) > 1) return true;
  return false;
}

}  // namespace quorl
