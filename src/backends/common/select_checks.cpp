/*
 * Validates the arguments of topk, unique, gather and masked selection from shape, type and device
 * alone, throwing at the first rule broken. The dimension checks return the wrapped dimension,
 * which callers should use in place of their own. Index values are not read here; a kernel that
 * finds a bad one reports it through the throwing helper.
 */
#include "backends/common/select_checks.h"

#include "backends/common/reduce_checks.h"
#include "quorl/index_utils.h"
#include "quorl/math_utils.h"

namespace quorl {
namespace {

// topk refuses higher ranks, although it would not need to.
constexpr long kMaxTopkRank = 4;

}  // namespace

long check_topk(const TensorProperties& props, long k, long dim) {
  const Shape& shape = props.shape();
  const long rank = shape.rang();
  QUORL_CHECK(rank <= kMaxTopkRank, "topk_fwd: rang>4 unsupported, got ", rank);
  dim = wrap_dim(dim, rank);
  QUORL_CHECK(dim >= 0 && dim < rank, "topk_fwd: dim out of range, rang=", rank, ", dim=", dim);
  QUORL_CHECK(k >= 1, "topk_fwd: k must be >= 1, got ", k);
  // Read only after the range check, since `dim` indexes the shape here. For shape [2, 5] and dim
  // 1 the size is 5, so k = 5 passes and k = 6 throws.
  const long size = shape.dim(dim);
  QUORL_CHECK(k <= size, "topk_fwd: k (", k, ") must not exceed dim size (", size, ")");
  check_positioned_length(size);
  return dim;
}

void check_unique(const TensorProperties& props) {
  // Counts the elements of the whole shape, as no dimension is given.
  const long n = props.shape().numel();
  QUORL_CHECK(n >= 1, "unique failed: empty input tensor is not supported");
  check_positioned_length(n);
}

long check_gather(const Tensor& input, long dim, const Tensor& index, GatherRankCheck check_rank) {
  QUORL_CHECK(IntegerTypes::contains(index.dtype()), "gather failed: index must have integer dtype, got ",
              index.dtype());
  const Shape& in = input.shape();
  const Shape& positions = index.shape();
  const long rank = in.rang();
  QUORL_CHECK(positions.rang() == rank, "gather failed: index rank ", positions.rang(),
              " doesn't match input rank ", rank);
  dim = wrap_dim(dim, rank);
  QUORL_CHECK(dim >= 0 && dim < rank, "gather failed: dim out of range, got dim=", dim, ", ndims=", rank);
  if (check_rank != nullptr) check_rank(rank);
  // `dim` is already wrapped, so `d == dim` exempts the right dimension. With input [2, 3] and dim
  // 1, an index of [2, 5] passes, while [3, 5] throws at d = 0.
  for (long d = 0; d < rank; ++d) {
    QUORL_CHECK(d == dim || positions.dim(d) <= in.dim(d), "gather failed: index dimension ", d, " size ",
                positions.dim(d), " exceeds input dimension size ", in.dim(d));
  }
  return dim;
}

void throw_gather_index(long value, long size) {
  QUORL_THROW("gather failed: index value ", value, " out of range [0, ", size, ")");
}

Tensor materialize_mask(const Tensor& input, const Tensor& mask) {
  QUORL_CHECK(mask.device() == input.device(), "masked_select failed: incompatible devices ", mask.device(),
              " != ", input.device());
  QUORL_CHECK(mask.dtype() == dtype_t::Bool, "masked_select failed: mask must have Bool dtype, got ",
              mask.dtype());
  if (mask.shape() == input.shape()) return mask.contiguous();
  const std::optional<Shape> shape = make_broadcast_shape(input.shape(), mask.shape());
  // A broadcast that exists is not enough, it must also leave the input's shape as it was. For
  // input [2, 3], a mask [3] passes, but a mask [4, 2, 3] would give [4, 2, 3] and throws.
  QUORL_CHECK(shape && *shape == input.shape(),
              "masked_select failed: mask shape is not broadcastable to input shape ", input.shape(), " ~ ",
              mask.shape());
  return mask.expand(*shape).contiguous();
}

}  // namespace quorl
