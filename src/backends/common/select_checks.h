#pragma once

#include "quorl/tensor.h"

// The argument checks of gathering and masked selection, shared by every device. They read shapes, types
// and devices only, and run before their operation allocates or writes anything.
namespace quorl {

/// A device's limit on the rank of a gather: throws for a `rank` that it cannot take.
using GatherRankCheck = void (*)(long rank);

/// "gather_fwd": an index of an integer type and of the input's rank that fits the input along every
/// dimension but `dim`; `check_rank`, when given, runs once `dim` is known to be in range. Gives `dim`
/// counted from the front. The index values are the device's to check.
long check_gather(const Tensor& input, long dim, const Tensor& index, GatherRankCheck check_rank = nullptr);

/// The message for an index value outside [0, size): the device that holds the index throws it for the
/// first such value in row-major order.
[[noreturn]] void throw_gather_index(long value, long size);

/// "topk_fwd": a rank of at most 4, `dim` within it, and 1 <= k <= the size along it, a line whose Int32
/// positions fit. Gives `dim` counted from the front.
long check_topk(const TensorProperties& props, long k, long dim);

/// "unique": at least one element, and no more than Int32 positions and counts hold.
void check_unique(const TensorProperties& props);

/// A Bool `mask` on the input's device as a contiguous tensor of exactly the input's shape: the mask itself
/// when it already is one, otherwise its broadcast, copied. The broadcast may not grow the input's shape.
Tensor materialize_mask(const Tensor& input, const Tensor& mask);

}  // namespace quorl
