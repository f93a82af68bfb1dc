/*
 * Averages a tensor over one dimension or over all its elements and records the gradient: the
 * incoming gradient divided by the number of averaged elements, which `add_grad` then spreads over
 * the input's shape.
 */
#include "quorl/autograd/stats.h"

#include <cstdint>
#include <utility>

namespace quorl {
namespace {

// The count as a divisor of `dtype`: integer types keep its low bits, and there a zero is refused.
Scalar divisor(long count, dtype_t dtype) {
  const auto low_bits = static_cast<std::uint32_t>(static_cast<unsigned long>(count));
  const Scalar result = make_scalar(count, dtype);
  if (dtype == dtype_t::Float32 || dtype == dtype_t::Float64) return result;
  // Narrowing can turn a non-zero count into zero: 256 elements leave 0 in an 8-bit type.
  const bool zero = dtype == dtype_t::Bool ? low_bits == 0 : !scalar_cast<bool>(result);
  QUORL_CHECK(!zero, "mean backward failed: division by zero (numel == 0)");
  return result;
}

}  // namespace

Variable mean(const Variable& x, const std::optional<long>& dim, bool keepdim) {
  const Tensor& data = x.data();
  const Tensor result = dim ? data.mean(*dim, keepdim) : detail::lifted(data).mean();
  return make_result("mean", result, {x}, [x, dim, keepdim](const Tensor& g) {
    if (!x.requires_grad()) return;
    const Shape& shape = x.data().shape();
    const long d = dim && *dim < 0 ? *dim + shape.rang() : dim.value_or(0);
    const long count = dim ? shape.dims().at(static_cast<std::size_t>(d)) : shape.numel();
    const Scalar by = divisor(count, x.data().dtype());
    Tensor share = detail::elementwise(g, [&by](const Tensor& t) { return t / by; });
    // A gradient [2] for an input [2, 3] averaged over dim 1 becomes [2, 1]; a bare [2] would line
    // up with the 3.
    if (dim && !keepdim) share = detail::reshaped(share, detail::kept_shape(shape, d));
    x.add_grad(std::move(share));
  });
}

}  // namespace quorl
