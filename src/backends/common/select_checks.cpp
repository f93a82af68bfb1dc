#include "backends/common/select_checks.h"

#include "quorl/index_utils.h"
#include "quorl/math_utils.h"

namespace quorl {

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
  QUORL_CHECK(shape && *shape == input.shape(),
              "masked_select failed: mask shape is not broadcastable to input shape ", input.shape(), " ~ ",
              mask.shape());
  return mask.expand(*shape).contiguous();
}

}  // namespace quorl
