#include <memory>
#include <type_traits>

#include "backends/common/strided_walker.h"
#include "backends/cpu/access.h"
#include "backends/cpu/dense_runs.h"
#include "quorl/backends/cpu/tensorimpl.h"
#include "quorl/scalar.h"

// Conversion of a CPU tensor to another element type: one template for all 49 pairs, by the library's one
// number conversion. Integers wrap; a Bool source is 1 for any byte but zero, and so is a Bool result.
namespace quorl::cpu {

using Ptr = DeviceTensor::Ptr;

namespace {

// Writes `Value` numbers, stored as `Stored`, into the dense `out`: element i of the view of `in`, read as
// `Read` (a Bool byte as true or false).
template <class Value, class Read, class Stored, class From>
void convert_elements(const From* in, const TensorProperties& from, Stored* out, const TensorProperties& to) {
  const StridedWalker walker(from.shape(), to, from);
  const auto run = [](long count, Stored* __restrict y, const From* __restrict x) {
    for (long i = 0; i < count; ++i)
      y[i] = static_cast<Stored>(convert_number<Value>(static_cast<Read>(x[i])));
  };
  for_each_dense_run<Repeated::Gathered, Output::Written>(walker, run, out, in);
}

// As `convert_elements`, into elements of `to`, stored as `Stored`; a Bool result tests against zero.
template <class Read, class Stored, class From>
void convert_to(dtype_t to, const From* in, const TensorProperties& from, Stored* out,
                const TensorProperties& to_props) {
  if constexpr (std::is_same_v<Stored, unsigned char>) {
    if (to == dtype_t::Bool) return convert_elements<bool, Read>(in, from, out, to_props);
  }
  convert_elements<Stored, Read>(in, from, out, to_props);
}

}  // namespace

Ptr TensorImpl::type_cast(dtype_t new_type) const {
  return DTYPE_SWITCH(props_.dtype(), AllTypes, [&]<class From>() {
    return DTYPE_SWITCH(new_type, AllTypes, [&]<class To>() -> Ptr {
      std::shared_ptr<TensorImpl> result = detail::make_result_tensor(props_.clone().with_dtype(new_type));
      const From* in = const_data_ptr<From>();
      To* out = result->mutable_data_ptr<To>();
      // UInt8 and Bool share their stored type. A Bool source is read as true for any byte but 0, as every
      // other operation reads it.
      if constexpr (std::is_same_v<From, unsigned char>) {
        if (props_.dtype() == dtype_t::Bool) {
          convert_to<bool>(new_type, in, props_, out, result->properties());
          return result;
        }
      }
      convert_to<From>(new_type, in, props_, out, result->properties());
      return result;
    });
  });
}

}  // namespace quorl::cpu
