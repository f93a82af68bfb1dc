#pragma once

#include <cstdint>

// The vector kernel of max pooling by 2×2 windows at stride 2, the window of most networks.
namespace quorl::cpu::detail {

/// Pools one plane of `width` columns into `out_height` × `out_width` outputs, each window lying wholly
/// inside the plane: the first maximum of its four cells in row-major order, a NaN replacing the maximum,
/// and its position from the plane's first cell.
using MaxPool2x2 = void (*)(const float* in, long width, long out_height, long out_width, float* out,
                            std::int32_t* positions);

/// The kernel of the level that Highway allows now. Take it once per call, not once per process.
MaxPool2x2 max_pool_2x2_kernel();

}  // namespace quorl::cpu::detail
