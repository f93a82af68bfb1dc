#include <memory>
#include <type_traits>

#include "backends/cpu/access.h"
#include "backends/strided_walker.h"
#include "quorl/backends/cpu/tensorimpl.h"
#include "quorl/scalar.h"

// Conversion of a CPU tensor to another element type: one template for all 49 pairs, by the library's one
// number conversion. Integers wrap; a Bool source is its stored byte, a Bool result 1 for anything but zero.
namespace quorl::cpu {

using Ptr = DeviceTensor::Ptr;

namespace {

// Writes `Value` numbers, stored as `Stored`, into the dense `out`: element i of the view of `in`.
template <class Value, class Stored, class From>
void convert_elements(const From* in, const TensorProperties& from, Stored* out, const TensorProperties& to) {
  const StridedWalker walker(from.shape(), to, from);
  // The result is row-major, so its runs are always dense.
  const long in_step = walker.steps()[1];
  walker.template parallel_for_each_run<Stored>([&](const auto& at, long count) {
    const From* x = in + at[1];
    Stored* y = out + at[0];
    if (in_step == 1) {
      for (long i = 0; i < count; ++i) y[i] = static_cast<Stored>(convert_number<Value>(x[i]));
    } else {
      for (long i = 0; i < count; ++i) y[i] = static_cast<Stored>(convert_number<Value>(x[i * in_step]));
    }
  });
}

}  // namespace

Ptr TensorImpl::type_cast(dtype_t new_type) const {
  return DTYPE_SWITCH(props_.dtype(), AllTypes, [&]<class From>() {
    return DTYPE_SWITCH(new_type, AllTypes, [&]<class To>() -> Ptr {
      std::shared_ptr<TensorImpl> result = detail::make_result_tensor(props_.clone().with_dtype(new_type));
      const From* in = const_data_ptr<From>();
      To* out = result->mutable_data_ptr<To>();
      // UInt8 and Bool share their stored type; a Bool result tests against zero.
      if constexpr (std::is_same_v<To, unsigned char>) {
        if (new_type == dtype_t::Bool) {
          convert_elements<bool>(in, props_, out, result->properties());
          return result;
        }
      }
      convert_elements<To>(in, props_, out, result->properties());
      return result;
    });
  });
}

}  // namespace quorl::cpu
