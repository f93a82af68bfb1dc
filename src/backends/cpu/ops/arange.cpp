#include "backends/common/arange_checks.h"
#include "backends/cpu/access.h"
#include "backends/cpu/kernels.h"
#include "backends/cpu/simd/element.h"
#include "parallel.h"
#include "quorl/backends/cpu/tensorimpl.h"

namespace quorl::cpu {

Tensor arange_fwd(const Scalar& start, const Scalar& end, const Scalar& step, const TensorProperties& props) {
  const RangeSpec range = range_spec(start, end, step);
  return DTYPE_SWITCH(props.dtype(), NumericTypes, [&]<class T>() {
    // Converted once, here, so that an odd start or step gives the same integer on every thread.
    const T first = convert_number<T>(range.start);
    const T increment = convert_number<T>(range.step);
    Tensor result(detail::make_empty_tensor(props.clone().with_shape(Shape({range.count}))));
    T* out = mutable_elements<T>(result);
    // Each element from its own index, so that no error accumulates and the pieces do not matter.
    parallel_for<Writes<T>>(0, range.count, [&](long begin, long end) {
      for (long i = begin; i < end; ++i) {
        out[i] = wrapping_add(wrapping_mul(convert_number<T>(i), increment), first);
      }
    });
    return result;
  });
}

}  // namespace quorl::cpu
