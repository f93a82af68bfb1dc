#include <functional>

#include "backends/common/strided_walker.h"
#include "backends/cpu/access.h"
#include "backends/cpu/dense_runs.h"
#include "quorl/backends/cpu/tensorimpl.h"

// Ordering comparisons of a CPU tensor with a scalar, into a new Bool tensor. The scalar is converted to the
// element type once and compared there, never in a wider type: an Int32 tensor `gt` 0.5 compares with 0.
namespace quorl::cpu {

using Ptr = DeviceTensor::Ptr;

namespace {

// Result element i belongs to the receiver's row-major position i.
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
    const Relation relation;
    // By value and unaliased, or each byte stored could be the bound, and the loop would stay scalar.
    const auto run = [bound, relation](long count, unsigned char* __restrict o, const T* __restrict x) {
      for (long i = 0; i < count; ++i) o[i] = relation(x[i], bound);
    };
    for_each_dense_run<Repeated::Gathered, Output::Written>(walker, run, out, in);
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
