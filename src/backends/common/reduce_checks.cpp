/*
 * Reduction arguments are checked here before any work is done. check_dim_reduction resolves the
 * dimension and derives the reduced shape, and check_positioned_reduction builds on it with a
 * limit on the line's length.
 */
#include "backends/common/reduce_checks.h"

#include "quorl/math_utils.h"

namespace quorl {

DimReduction check_dim_reduction(const TensorProperties& props, long dim) {
  const long rank = props.shape().rang();
  QUORL_CHECK(rank <= kMaxReductionRank, "Reduction for tensors with rang ", rank, " is unsupported");
  const long d = wrap_dim(dim, rank);
  // For rank 0 the range is empty, so every dim throws.
  QUORL_CHECK(d >= 0 && d < rank, "dim is out of range, got dim=", d, ", ndims=", rank);
  DimReduction reduction{d, props.shape()};
  // Works on a copy of the shape: [2, 3, 4] with dim -1 gives d = 2 and [2, 3].
  reduction.reduced.remove_dim(d);
  return reduction;
}

void check_positioned_length(long length) {
  QUORL_CHECK(length <= kMaxPositionedLength, "a length of ", length,
              " has positions beyond Int32, which holds lengths up to ", kMaxPositionedLength);
}

DimReduction check_positioned_reduction(const TensorProperties& props, long dim) {
  DimReduction reduction = check_dim_reduction(props, dim);
  // Uses the resolved dimension, already known to be in range.
  check_positioned_length(props.shape().dim(reduction.dim));
  return reduction;
}

void check_reduction_type(dtype_t dtype) {
  QUORL_CHECK(dtype != dtype_t::Bool, kReducedElementType, " is not supported in currect context");
}

void check_last_dim_reduction(const TensorProperties& props) {
  QUORL_CHECK(props.shape().rang() > 0, "max_last_dim needs a tensor of rank 1 or more, got shape ",
              props.shape());
}

}  // namespace quorl
