#pragma once

#include <cstddef>

#include "quorl/tensor_layout.h"

namespace quorl::cpu {

/// Copies the elements of `shape`, each `width` bytes wide, from `src` to `dst`; both are buffer starts that
/// their layouts address, and each layout broadcasts to `shape`. The two must not overlap. A destination that
/// holds an element more than once receives the writes in row-major order, so the last one stays.
void copy_elements(std::size_t width, const Shape& shape, void* dst, const TensorLayout& dst_layout,
                   const void* src, const TensorLayout& src_layout);

}  // namespace quorl::cpu
