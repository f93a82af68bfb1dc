#pragma once

#include <cstdint>
#include <limits>

#include "quorl/exception.h"
#include "quorl/tensor_props.h"

// Argument checks of the reductions, shared by every device.
namespace quorl {

/// A reduction along one dimension: the dimension counted from the front, and the shape without it.
struct DimReduction {
  long dim;
  Shape reduced;
};

/// How the reductions' errors name the element type, on every device.
inline constexpr const char* kReducedElementType = "props_.dtype()";

/// Throws "props_.dtype() is not supported in currect context" for Bool, which no reduction takes.
void check_reduction_type(dtype_t dtype);

/// Ranks above this are refused by the reductions along a dimension.
inline constexpr long kMaxReductionRank = 4;

/// Throws for a rank above `kMaxReductionRank` and for a `dim` outside [-rank, rank), so for every `dim` of a
/// rank-0 tensor.
DimReduction check_dim_reduction(const TensorProperties& props, long dim);

/// Throws for a tensor of rank 0, which has no last dimension.
void check_last_dim_reduction(const TensorProperties& props);

/// The longest line whose positions, and whose count of elements, an Int32 holds.
inline constexpr long kMaxPositionedLength = std::numeric_limits<std::int32_t>::max();

/// Throws, naming `length`, for a line longer than `kMaxPositionedLength`: an operation that gives Int32
/// positions or counts along it calls this before it makes anything.
void check_positioned_length(long length);

/// As `check_dim_reduction`, for a reduction that also gives the positions along `dim`.
DimReduction check_positioned_reduction(const TensorProperties& props, long dim);

/// The position `p` of a line that `check_positioned_length` admitted, as stored.
inline std::int32_t stored_position(long p) {
  QUORL_CHECK(p >= 0 && p <= kMaxPositionedLength, "position ", p, " does not fit in Int32");
  return static_cast<std::int32_t>(p);
}

}  // namespace quorl
