/*
 * Validates the dimension, rank and paired operand of softmax kernels, with message wording that
 * the caller supplies in part.
 */
#include "backends/common/softmax_checks.h"

#include "quorl/math_utils.h"

namespace quorl {
namespace {

// The strided forms refuse higher ranks, although they would not need to.
constexpr long kMaxRank = 4;

}  // namespace

long check_softmax_dim(const SoftmaxDimWording& wording, const char* operation, const Shape& shape,
                       long dim) {
  const long rank = shape.rang();
  // `rank_limit` follows the operation's name directly, so it must bring its own separator.
  QUORL_CHECK(rank <= kMaxRank, operation, wording.rank_limit, rank);
  dim = wrap_dim(dim, rank);
  // A shape without dimensions throws here for every `dim`, as no value is both >= 0 and < 0.
  QUORL_CHECK(dim >= 0 && dim < rank, wording.dim_owner != nullptr ? wording.dim_owner : operation,
              ": dim out of range, rang=", rank, ", dim=", dim);
  return dim;
}

void check_softmax_rows(const char* operation, const Tensor& tensor) {
  QUORL_CHECK(tensor.shape().rang() >= 1, operation, ": a tensor without dimensions has no rows");
}

void check_softmax_pair(const char* operation, const Tensor& first, const char* name, const Tensor& second) {
  QUORL_CHECK(second.dtype() == first.dtype(), "const_data_ptr failed: invalid dtype ", first.dtype(), " ~ ",
              second.dtype());
  // Compares element counts, not shapes: [2, 6] and [3, 4] both hold 12 and pass.
  QUORL_CHECK(second.shape().numel() == first.shape().numel(), operation, ": ", name, " holds ",
              second.shape().numel(), " elements, expected ", first.shape().numel());
}

}  // namespace quorl
