#include <functional>

#include "backends/cpu/access.h"
#include "backends/strided_walker.h"
#include "quorl/backends/cpu/tensorimpl.h"

// Ordering comparisons of a CPU tensor with a scalar, into a new Bool tensor. The scalar is converted to the
// element type once and compared there, never in a wider type: an Int32 tensor `gt` 0.5 compares with 0.
namespace quorl::cpu {

using Ptr = DeviceTensor::Ptr;

namespace {

// out[i] = relation(x[i], bound) along a run; out is dense, x advances by `step`.
template <class Relation, class T>
void compare_run(unsigned char* out, const T* x, long step, long count, const T bound) {
  const Relation relation;
  if (step == 1) {
    for (long i = 0; i < count; ++i) out[i] = relation(x[i], bound);
  } else {
    for (long i = 0; i < count; ++i) out[i] = relation(x[i * step], bound);
  }
}

// Any view is read in place: result element i belongs to the receiver's row-major position i.
template <class Relation>
Ptr compare_with_scalar(const TensorImpl& self, const Scalar& value) {
  const TensorProperties& props = self.properties();
  const std::shared_ptr<TensorImpl> result =
      detail::make_empty_tensor(props.dense(props.shape(), dtype_t::Bool));
  DTYPE_SWITCH_AS("self.properties().dtype()", props.dtype(), NumericTypes, [&]<class T>() {
    const T bound = scalar_cast<T>(value);
    const T* in = self.const_data_ptr<T>();
    unsigned char* out = result->mutable_data_ptr<unsigned char>();
    const StridedWalker walker(props.shape(), result->properties(), props);
    const long in_step = walker.steps()[1];
    walker.template parallel_for_each_run<T>([&](const auto& at, long count) {
      compare_run<Relation>(out + at[0], in + at[1], in_step, count, bound);
    });
  });
  return result;
}

}  // namespace

Ptr TensorImpl::gt(const Scalar& value) const { return compare_with_scalar<std::greater<>>(*this, value); }

Ptr TensorImpl::ge(const Scalar& value) const {
  return compare_with_scalar<std::greater_equal<>>(*this, value);
}

Ptr TensorImpl::lt(const Scalar& value) const { return compare_with_scalar<std::less<>>(*this, value); }

Ptr TensorImpl::le(const Scalar& value) const { return compare_with_scalar<std::less_equal<>>(*this, value); }

}  // namespace quorl::cpu
