#pragma once

namespace quorl {

/// How upsampling fills the cells between those of its input.
enum class UpsampleMode { Nearest = 0, Bilinear = 1 };

}  // namespace quorl
