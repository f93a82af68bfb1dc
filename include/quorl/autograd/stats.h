#pragma once

#include <optional>

#include "quorl/autograd/variable.h"

namespace quorl {

/// The mean over all elements, or over `dim`. The backward pass of an integer `x` throws when the count is
/// zero in its element type.
Variable mean(const Variable& x, const std::optional<long>& dim = std::nullopt, bool keepdim = false);

}  // namespace quorl
