/*
 * Converts between a multi-dimensional index and a position in storage from a shape, one stride
 * per dimension and a start offset. `idxravel` adds the offset and each index times its stride.
 * `idxunravel` undoes this: it takes the offset off, then divides by one stride after another,
 * largest first, sorting them when they are not already nested.
 */
#include "quorl/tensor_layout.h"

#include <algorithm>
#include <numeric>

#include "quorl/exception.h"
#include "quorl/index_utils.h"

namespace quorl {
namespace {

// Visits the dimensions in order of descending stride, equal strides in dimension order.
void unravel_general(long remainder, const std::vector<long>& strides, std::vector<long>& index) {
  std::vector<std::size_t> order(strides.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return strides[a] > strides[b]; });
  for (const std::size_t d : order) {
    // A stride of 0 maps every index to the same element, so the index stays 0 and nothing is
    // divided by zero.
    if (strides[d] == 0) continue;
    index[d] = remainder / strides[d];
    remainder %= strides[d];
  }
}

// Whether visiting the dimensions in their own order is the descending-stride order.
bool strides_nest(const std::vector<long>& strides) {
  for (std::size_t i = 1; i < strides.size(); ++i) {
    if (strides[i] > strides[i - 1]) return false;
    if (strides[i] > 0 && strides[i - 1] % strides[i] != 0) return false;
  }
  return true;
}

}  // namespace

// The strides are computed from `shape_` after the move, so `shape_` must be declared before
// `strides_`.
TensorLayout::TensorLayout(Shape shape)
    : shape_(std::move(shape)), strides_(make_continuous_strides(shape_)), offset_(0), contiguous_(true) {}

TensorLayout::TensorLayout(Shape shape, std::vector<long> strides, long offset)
    : shape_(std::move(shape)), strides_(std::move(strides)), offset_(offset) {
  QUORL_CHECK(static_cast<long>(strides_.size()) == shape_.rang(), "TensorLayout failed: ", strides_.size(),
              " strides for shape ", shape_);
  contiguous_ = is_contiguous(shape_, strides_);
}

long TensorLayout::idxravel(const std::vector<long>& index) const {
  QUORL_CHECK(index.size() == strides_.size(), "idxravel failed: incompatible sizes ", index.size(),
              " != ", shape_.rang());
  // Wraps rather than overflows: a caller only reads at positions inside the shape.
  unsigned long position = static_cast<unsigned long>(offset_);
  for (std::size_t i = 0; i < index.size(); ++i) {
    position += static_cast<unsigned long>(index[i]) * static_cast<unsigned long>(strides_[i]);
  }
  return static_cast<long>(position);
}

std::vector<long> TensorLayout::idxunravel(long position) const {
  std::vector<long> index(strides_.size(), 0);
  // Wraps rather than overflows, as `idxravel` does.
  long remainder =
      static_cast<long>(static_cast<unsigned long>(position) - static_cast<unsigned long>(offset_));
  if (!strides_nest(strides_)) {
    // With strides {1, 3}, position 5 at offset 0 must divide by 3 first: 5 / 3 = 1, remainder 2,
    // giving index {2, 1}.
    unravel_general(remainder, strides_, index);
    return index;
  }
  for (std::size_t d = 0; d < strides_.size(); ++d) {
    if (strides_[d] == 0) continue;
    index[d] = remainder / strides_[d];
    remainder %= strides_[d];
  }
  return index;
}

}  // namespace quorl
