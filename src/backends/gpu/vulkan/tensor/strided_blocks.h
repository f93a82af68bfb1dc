#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "backends/common/strided_walker.h"

namespace quorl::gpu::vulkan {

/// What one launch walks: a walker's merged dimensions, innermost first, and where each operand starts.
template <std::size_t N>
struct Walk {
  using Dim = typename StridedWalker<N>::Dim;
  using Offsets = typename StridedWalker<N>::Offsets;

  std::vector<Dim> dims;
  Offsets origin;

  long numel() const {
    long count = 1;
    for (const Dim& dim : dims) count *= dim.size;
    return count;
  }
};

template <std::size_t N>
Walk<N> walk_of(const StridedWalker<N>& walker) {
  return {{walker.dims().begin(), walker.dims().end()}, walker.origin()};
}

/// Calls `visit(block, first)` for each block of the `shader_dims` innermost dimensions of `walk`, in
/// row-major order, `first` being the row-major position of the block's first element: one block when
/// `walk` has no more dimensions, else one per index of the outer ones. Nothing when it has no elements.
template <std::size_t N, class Visit>
void for_each_block(const Walk<N>& walk, std::size_t shader_dims, const Visit& visit) {
  if (walk.numel() == 0) return;
  const std::size_t inner = std::min(walk.dims.size(), shader_dims);
  Walk<N> block{{walk.dims.begin(), walk.dims.begin() + static_cast<long>(inner)}, walk.origin};
  const long count = block.numel();
  std::vector<long> index(walk.dims.size() - inner, 0);
  for (long first = 0;; first += count) {
    visit(static_cast<const Walk<N>&>(block), first);
    // Step the outer dimensions like an odometer, the innermost of them fastest.
    std::size_t d = inner;
    for (; d < walk.dims.size(); ++d) {
      const typename Walk<N>::Dim& dim = walk.dims[d];
      for (std::size_t k = 0; k < N; ++k) block.origin[k] += dim.strides[k];
      if (++index[d - inner] < dim.size) break;
      for (std::size_t k = 0; k < N; ++k) block.origin[k] -= dim.size * dim.strides[k];
      index[d - inner] = 0;
    }
    if (d == walk.dims.size()) return;
  }
}

}  // namespace quorl::gpu::vulkan
