#include <limits>

#include "quorl/autograd/variable.h"
#include "quorl/operations.h"

namespace quorl {
namespace {

// The open side of a one-sided clamp: the infinity for floating types, else the type's extreme. UInt8 and
// Bool bounds travel as unsigned int; the kernels convert every bound to the element type.
template <bool highest>
Scalar open_bound(dtype_t dtype) {
  Scalar result;
  for_dtype(dtype, [&]<class T>() {
    if constexpr (std::is_floating_point_v<T>)
      result = highest ? std::numeric_limits<T>::infinity() : -std::numeric_limits<T>::infinity();
    else if constexpr (sizeof(T) == 1 && std::is_unsigned_v<T>)
      result = unsigned{highest ? std::numeric_limits<T>::max() : std::numeric_limits<T>::lowest()};
    else
      result = highest ? std::numeric_limits<T>::max() : std::numeric_limits<T>::lowest();
  });
  return result;
}

Variable clamp_result(const char* name, const Variable& x, const Scalar& min, const Scalar& max) {
  return make_result(name, clamp_fwd(x.data(), min, max), {x}, [x, min, max](const Tensor& g) {
    if (x.requires_grad()) x.add_grad(clamp_bwd(x.data(), g, min, max));
  });
}

}  // namespace

Variable clamp(const Variable& x, const Scalar& min, const Scalar& max) {
  QUORL_CHECK(x.defined(), "clamp failed: undefined variable");
  return clamp_result("clamp", x, min, max);
}

Variable clamp_min(const Variable& x, const Scalar& min) {
  QUORL_CHECK(x.defined(), "clamp_min failed: undefined variable");
  return clamp_result("clamp_min", x, min, open_bound<true>(x.data().dtype()));
}

Variable clamp_max(const Variable& x, const Scalar& max) {
  QUORL_CHECK(x.defined(), "clamp_max failed: undefined variable");
  return clamp_result("clamp_max", x, open_bound<false>(x.data().dtype()), max);
}

}  // namespace quorl
