#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "backends/common/strided_walker.h"
#include "backends/cpu/access.h"
#include "backends/cpu/row_loops.h"
#include "quorl/backends/cpu/tensorimpl.h"
#include "quorl/index_utils.h"

// Selection by a condition into a new tensor, and the in-place fill of masked elements. Every operand is read
// in place through its strides, broadcast by strides of 0.
namespace quorl::cpu {

using Ptr = DeviceTensor::Ptr;

namespace {

// p[i] = fill where f[i] is set, as a bitwise blend without a branch: a random mask would mispredict half
// of them. An element that is not filled is stored again with its own bits.
template <class T>
void blend_run(T* p, const unsigned char* f, long count, const T fill) {
  using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t,
                                  std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint8_t>>;
  const Bits with = std::bit_cast<Bits>(fill);
  for (long i = 0; i < count; ++i) {
    const Bits chosen = Bits{0} - Bits{f[i] != 0};
    p[i] = std::bit_cast<T>(static_cast<Bits>((std::bit_cast<Bits>(p[i]) & ~chosen) | (with & chosen)));
  }
}

}  // namespace

Ptr TensorImpl::where(const DeviceTensor& input, const DeviceTensor& other) const {
  const TensorProperties& cond = props_;
  const TensorProperties& x = input.properties();
  const TensorProperties& y = other.properties();
  QUORL_CHECK(x.device() == cond.device() && y.device() == cond.device(),
              "TensorImpl::where failed: incompatible devices");
  QUORL_CHECK(x.dtype() == y.dtype(), "TensorImpl::where failed: input and other must have the same dtype");
  const std::optional<Shape> partial = make_broadcast_shape(cond.shape(), x.shape());
  QUORL_CHECK(partial.has_value(), "TensorImpl::where failed: shapes are not broadcastable ", cond.shape(),
              " ~ ", x.shape());
  const std::optional<Shape> shape = make_broadcast_shape(*partial, y.shape());
  QUORL_CHECK(shape.has_value(), "TensorImpl::where failed: shapes are not broadcastable ", *partial, " ~ ",
              y.shape());

  const std::vector<long> c_strides = make_broadcast_strides_from_real(*shape, cond.shape(), cond.strides());
  const std::vector<long> x_strides = make_broadcast_strides_from_real(*shape, x.shape(), x.strides());
  const std::vector<long> y_strides = make_broadcast_strides_from_real(*shape, y.shape(), y.strides());
  const std::shared_ptr<TensorImpl> result = detail::make_empty_tensor(x.dense(*shape));

  DTYPE_SWITCH_AS("props_.dtype()", cond.dtype(), AllTypes, [&]<class C>() {
    DTYPE_SWITCH_AS("x_impl.props_.dtype()", x.dtype(), NumericTypes, [&]<class V>() {
      row_cond_loop_ternary(*shape, result->mutable_data_ptr<V>(), const_data_ptr<C>(), c_strides,
                            cond.offset(), impl_of(input).const_data_ptr<V>(), x_strides, x.offset(),
                            impl_of(other).const_data_ptr<V>(), y_strides, y.offset());
    });
  });
  return result;
}

void TensorImpl::masked_fill_(const DeviceTensor& mask, const Scalar& value) {
  const TensorProperties& m = mask.properties();
  QUORL_CHECK(m.device() == props_.device(), "TensorImpl::masked_fill_ failed: incompatible devices ",
              props_.device(), " != ", m.device());
  QUORL_CHECK(m.dtype() == dtype_t::Bool, "TensorImpl::masked_fill_ failed: mask must have Bool dtype, got ",
              m.dtype());
  const std::optional<Shape> shape = make_broadcast_shape(props_.shape(), m.shape());
  QUORL_CHECK(shape == props_.shape(),
              "TensorImpl::masked_fill_ failed: mask shape is not broadcastable to tensor shape ",
              props_.shape(), " ~ ", m.shape());

  DTYPE_SWITCH_AS("props_.dtype()", props_.dtype(), NumericTypes, [&]<class T>() {
    const StridedWalker walker(props_.shape(), props_, m);
    if (walker.repeats(0)) {
      // Several positions share a stored element, which ends as the last of them, filled or not: fill a
      // copy and write it back in row-major order.
      const Ptr copy = contiguous();
      copy->masked_fill_(mask, value);
      copy_from(*copy);
      return;
    }
    const T fill = scalar_cast<T>(value);
    T* data = mutable_data_ptr<T>();
    const unsigned char* flags = impl_of(mask).const_data_ptr<unsigned char>();
    const long step = walker.steps()[0];
    const long flag_step = walker.steps()[1];
    walker.template parallel_for_each_run<Updates<T>, Reads<unsigned char>>([&](const auto& at, long count) {
      T* p = data + at[0];
      const unsigned char* f = flags + at[1];
      if (step == 1 && flag_step == 1) return blend_run(p, f, count, fill);
      for (long i = 0; i < count; ++i) {
        if (f[i * flag_step] != 0) p[i * step] = fill;
      }
    });
  });
}

}  // namespace quorl::cpu
