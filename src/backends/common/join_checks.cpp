/*
 * Concatenation and stacking are validated here before any result exists. check_cat takes the
 * first defined entry as the reference, compares the other defined entries with it, sums their
 * sizes along the joined dimension and returns a plan for a dense result. check_stack compares
 * whole property sets and returns only the position of the new dimension.
 */
#include "backends/common/join_checks.h"

#include <algorithm>

#include "quorl/math_utils.h"

namespace quorl {

CatPlan check_cat(CatTypeCheck check_type, const std::vector<Tensor>& tensors, long dim) {
  const auto first =
      std::find_if(tensors.begin(), tensors.end(), [](const Tensor& t) { return t.defined(); });
  // With no defined entry the reference has rank 0, so the range check below throws and `*first`
  // is never reached with an end iterator.
  const TensorProperties reference = first == tensors.end() ? TensorProperties(Shape()) : first->properties();
  const Shape& shape = reference.shape();
  const long rank = shape.rang();
  dim = wrap_dim(dim, rank);
  QUORL_CHECK(dim >= 0 && dim < rank, "cat failed: dim out of range, rang=", rank, ", dim=", dim);

  long total = 0;
  for (const Tensor& tensor : tensors) {
    if (!tensor.defined()) continue;
    const Shape& entry = tensor.shape();
    QUORL_CHECK(entry.rang() == rank, "cat failed: tensor rank mismatch ", rank, " ~ ", entry.rang());
    for (long d = 0; d < rank; ++d) {
      QUORL_CHECK(d == dim || entry.dim(d) == shape.dim(d), "cat failed: tensor shape mismatch at dim ", d,
                  ": ", shape, " ~ ", entry);
    }
    total += entry.dim(dim);
  }

  const dtype_t dtype = reference.dtype();
  check_type(dim, *first);
  for (const Tensor& tensor : tensors) {
    if (!tensor.defined()) continue;
    const dtype_t own = tensor.dtype();
    // The exception works one way: Bool joins when the first entry is UInt8, but UInt8 after a
    // Bool first entry throws.
    QUORL_CHECK(own == dtype || (own == dtype_t::Bool && dtype == dtype_t::UInt8),
                "const_data_ptr failed: invalid dtype ", dtype, " ~ ", own);
  }

  Shape joined = shape;
  // Only the joined size changes: [2, 3] and [4, 3] along 0 give [6, 3].
  joined.update_dim(dim, total);
  return {dim, reference.dense(std::move(joined))};
}

long check_stack(const std::vector<Tensor>& tensors, long dim) {
  const TensorProperties& reference = tensors.front().properties();
  for (const Tensor& tensor : tensors) {
    QUORL_CHECK(tensor.properties() == reference, "stack failed: incompatible tensor properties ", reference,
                " ~ ", tensor.properties());
  }
  const long rank = reference.shape().rang();
  // One more position than the rank is valid, so for rank 2 a dim of -1 becomes 2, after the last
  // dimension.
  if (dim < 0) dim += rank + 1;
  QUORL_CHECK(dim >= 0 && dim <= rank, "stack failed: dim out of range, rang=", rank, ", dim=", dim);
  return dim;
}

}  // namespace quorl
