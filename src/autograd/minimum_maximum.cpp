#include "quorl/autograd/variable.h"

#include <utility>

namespace quorl {
namespace {

enum class Extremum { Minimum, Maximum };

struct Routes {
  Tensor to_a;
  Tensor to_b;
};

// g where a <= b (a >= b for the maximum) to `a`, elsewhere to `b`. The values are compared, not their
// difference, which wraps, overflows or is NaN for equal infinities. Ties go to `a`, NaN on either side to
// `b`.
Routes route(const Tensor& a, const Tensor& b, const Tensor& g, Extremum kind) {
  const Tensor extremum = kind == Extremum::Minimum ? a.minimum(b) : a.maximum(b);
  const Shape& shape = extremum.shape();
  // The extremum equals a where a wins or ties, and never where a is NaN.
  const Tensor a_wins = extremum.eq_(a.shape() == shape ? a : a.expand(shape));
  const Scalar zero = make_scalar(0, g.dtype());
  if (a.dtype() != dtype_t::Float32 && a.dtype() != dtype_t::Float64)
    return {a_wins.where(g, zero), a_wins.where(zero, g)};
  const Tensor b_full = b.shape() == shape ? b : b.expand(shape);
  const Tensor b_is_number = b_full.eq_(b_full);
  return {b_is_number.where(a_wins.where(g, zero), zero), b_is_number.where(a_wins.where(zero, g), g)};
}

Variable extremum(const char* name, const Variable& a, const Variable& b, Extremum kind) {
  const Tensor& left = a.data();
  const Tensor& right = b.data();
  const Tensor out = kind == Extremum::Minimum ? left.minimum(right) : left.maximum(right);
  return make_result(name, out, {a, b}, [a, b, kind](const Tensor& g) {
    if (!a.requires_grad() && !b.requires_grad()) return;
    Routes routes = route(a.data(), b.data(), g, kind);
    if (a.requires_grad()) detail::add_reduced(a, std::move(routes.to_a));
    if (b.requires_grad()) detail::add_reduced(b, std::move(routes.to_b));
  });
}

}  // namespace

Variable minimum(const Variable& a, const Variable& b) {
  QUORL_CHECK(a.defined(), "minimum failed: undefined variable a");
  QUORL_CHECK(b.defined(), "minimum failed: undefined variable b");
  return extremum("minimum", a, b, Extremum::Minimum);
}

Variable maximum(const Variable& a, const Variable& b) {
  QUORL_CHECK(a.defined(), "maximum failed: undefined variable a");
  QUORL_CHECK(b.defined(), "maximum failed: undefined variable b");
  return extremum("maximum", a, b, Extremum::Maximum);
}

}  // namespace quorl
