#pragma once

#include <cstdint>

namespace quorl {

/// How upsampling fills the cells between those of its input. The upsampling operations treat every value
/// other than `nearest` as `bilinear`.
enum class UpsampleMode : std::int32_t { nearest = 0, bilinear = 1 };

}  // namespace quorl
