#include <optional>
#include <vector>

#include "backends/common/strided_walker.h"
#include "backends/cpu/access.h"
#include "backends/cpu/row_loops.h"
#include "backends/cpu/simd/arithmetic.h"
#include "backends/cpu/strided_copy.h"
#include "quorl/backends/cpu/tensorimpl.h"
#include "quorl/index_utils.h"

// In-place arithmetic of CPU tensors with a scalar or a broadcast tensor, and elementwise minimum and
// maximum into a new tensor. Each operation is one template over the op tag of its kernels.
namespace quorl::cpu {

using Ptr = DeviceTensor::Ptr;

namespace {

// Whether updating self in place may change elements of other that are still to be read: they share a
// buffer, their elements interleave, and position i of self does not read position i of other.
bool reads_what_it_writes(const TensorImpl& self, const TensorImpl& other,
                          const std::vector<long>& other_strides) {
  if (!same_buffer(self, other)) return false;
  const TensorProperties& mine = self.properties();
  const TensorProperties& theirs = other.properties();
  if (mine.offset() == theirs.offset() && mine.strides() == other_strides) return false;
  const Extent a = extent_of(mine);
  const Extent b = extent_of(theirs);
  return a.lowest <= b.highest && b.lowest <= a.highest;
}

// The distinct elements that `tensor` reads, in a dense buffer of their own, seen with a stride of 0 wherever
// the tensor repeats an element. A plain dense copy would not do: it stores each repetition apart, and the
// row loop visits a dimension that self and other both repeat once, but one that only self repeats once per
// element of other.
std::shared_ptr<TensorImpl> copy_keeping_repeats(const TensorImpl& tensor) {
  const TensorProperties& props = tensor.properties();
  std::vector<long> sizes = props.shape().dims();
  for (std::size_t d = 0; d < sizes.size(); ++d) sizes[d] = props.strides()[d] == 0 ? 1 : sizes[d];
  const Shape distinct(sizes);
  const std::shared_ptr<TensorImpl> copy = detail::make_empty_tensor(props.dense(distinct));
  copy_elements(element_size(props.dtype()), distinct, copy->mutable_data(), copy->properties(),
                tensor.data(), TensorLayout(distinct, props.strides(), props.offset()));
  std::vector<long> strides = copy->properties().strides();
  for (std::size_t d = 0; d < strides.size(); ++d) strides[d] = props.strides()[d] == 0 ? 0 : strides[d];
  return std::make_shared<TensorImpl>(props.clone().with_strides(std::move(strides)).with_offset(0),
                                      copy->storage());
}

// self op= value at every element of self's view, each stored element once.
template <class Op, class T>
void apply_scalar(TensorImpl& self, const T value, bool aligned) {
  const TensorProperties& props = self.properties();
  T* data = self.mutable_data_ptr<T>();
  if (self.is_contiguous()) {
    parallel_for<Updates<T>>(0, props.shape().numel(), [&](long begin, long end) {
      Op::apply(data + begin, value, end - begin, aligned && vector_aligned(data + begin));
    });
    return;
  }
  const std::vector<long> repeated(props.shape().rang(), 0);
  row_loop<Op>(props.shape(), data, props.strides(), props.offset(), &value, repeated, 0, aligned);
}

template <class Op>
void scalar_arithmetic(TensorImpl& self, const Scalar& value) {
  DTYPE_SWITCH_AS("props_.dtype()", self.properties().dtype(), NumericTypes,
                  [&]<class T>() { apply_scalar<Op>(self, scalar_cast<T>(value), self.is_shape_aligned()); });
}

}  // namespace

/// self op= other elementwise, other broadcast to self's shape; self grows onto a new storage when the
/// broadcast shape is larger than its own. Both are CPU tensors of one element type.
template <class Op>
void broadcast_arithmetic_call(TensorImpl& self, const TensorImpl& other) {
  const bool aligned = self.is_shape_aligned() && other.is_shape_aligned();
  DTYPE_SWITCH_AS("self.props_.dtype()", self.properties().dtype(), NumericTypes, [&]<class T>() {
    const TensorProperties& mine = self.properties();
    const TensorProperties& theirs = other.properties();
    const T* operand = other.const_data_ptr<T>();
    if (theirs.shape().numel() == 1) {
      // Read before any write: other may be one of self's own elements.
      return apply_scalar<Op>(self, operand[theirs.offset()], aligned);
    }
    // The common case, gradients and optimizer steps among it: one flat loop that allocates nothing.
    if (self.is_contiguous() && other.is_contiguous() && mine.shape() == theirs.shape()) {
      T* data = self.mutable_data_ptr<T>();
      parallel_for<Updates<T>, Reads<T>>(0, mine.shape().numel(), [&](long begin, long end) {
        Op::apply(data + begin, operand + begin, end - begin,
                  aligned && vector_aligned(data + begin, operand + begin));
      });
      return;
    }
    const std::optional<Shape> shape = make_broadcast_shape(mine.shape(), theirs.shape());
    QUORL_CHECK(shape.has_value(), "Tensors shapes are not broadcastble ", mine.shape(), " ~ ",
                theirs.shape());
    const std::vector<long> other_strides =
        make_broadcast_strides_from_real(*shape, theirs.shape(), theirs.strides());

    if (*shape != mine.shape()) {
      // Other is read from its own storage, which the new one cannot overlap.
      const std::shared_ptr<TensorImpl> grown = detail::make_empty_tensor(mine.dense(*shape));
      copy_elements(sizeof(T), *shape, grown->mutable_data(), grown->properties(), self.data(), mine);
      row_loop<Op>(*shape, grown->mutable_data_ptr<T>(), grown->properties().strides(), 0, operand,
                   other_strides, theirs.offset(), aligned);
      self = std::move(*grown);
      return;
    }

    if (reads_what_it_writes(self, other, other_strides)) {
      return broadcast_arithmetic_call<Op>(self, *copy_keeping_repeats(other));
    }
    Shape loop_shape = *shape;
    std::vector<long> self_strides = mine.strides();
    std::vector<long> in_strides = other_strides;
    // Each stored element of a self that repeats along its last dimension is combined once.
    const long rank = loop_shape.rang();
    if (rank > 0 && self_strides.back() == 0 && in_strides.back() == 0) {
      loop_shape.remove_dim(rank - 1);
      self_strides.pop_back();
      in_strides.pop_back();
    }
    row_loop<Op>(loop_shape, self.mutable_data_ptr<T>(), self_strides, mine.offset(), operand, in_strides,
                 theirs.offset(), aligned);
  });
}

namespace {

template <class Op>
void tensor_arithmetic(TensorImpl& self, const DeviceTensor& other) {
  self.check_dev_type_compatibility(other);
  broadcast_arithmetic_call<Op>(self, impl_of(other));
}

// The new tensor of the broadcast shape that holds Op(self, other) elementwise.
template <class Op>
Ptr tensor_binary_broadcast(const TensorImpl& self, const DeviceTensor& other) {
  const TensorProperties& mine = self.properties();
  const TensorProperties& theirs = other.properties();
  QUORL_CHECK(mine.device() == theirs.device(),
              "tensor_binary_broadcast_to_new failed: incompatible devices ", mine.device(),
              " != ", theirs.device());
  QUORL_CHECK(mine.dtype() == theirs.dtype(),
              "tensor_binary_broadcast_to_new failed: incompatible data types!");
  const std::optional<Shape> shape = make_broadcast_shape(mine.shape(), theirs.shape());
  QUORL_CHECK(shape.has_value(), "tensor_binary_broadcast_to_new failed: shapes are not broadcastable ",
              mine.shape(), " ~ ", theirs.shape());

  // Self is read where it lies, but the refusal below judges it by the strides of its dense copy: a view of
  // self that repeats along its last dimension is not refused for that.
  std::vector<long> a_judged = make_broadcast_strides_from_real(*shape, mine.shape(), mine.dense().strides());
  std::vector<long> b_strides = make_broadcast_strides_from_real(*shape, theirs.shape(), theirs.strides());
  // Both repeat along a trailing dimension of size 1: it adds nothing but the refusal.
  if (!a_judged.empty() && shape->dims().back() == 1 && a_judged.back() == 0 && b_strides.back() == 0) {
    a_judged.pop_back();
    b_strides.pop_back();
  }
  quorl::detail::check_not_both_broadcast(a_judged, b_strides);

  const std::shared_ptr<TensorImpl> result = detail::make_empty_tensor(mine.dense(*shape));
  const bool aligned = self.is_shape_aligned() && other.is_shape_aligned();
  const TensorImpl& operand = impl_of(other);
  const StridedWalker walker(*shape, result->properties(), mine, theirs);
  DTYPE_SWITCH_AS("self.properties().dtype()", mine.dtype(), NumericTypes, [&]<class T>() {
    combine_runs<Op>(walker, result->mutable_data_ptr<T>(), self.const_data_ptr<T>(),
                     operand.const_data_ptr<T>(), aligned);
  });
  return result;
}

// Runs `body.operator()<Tag>()` with the kernels' tag of `op`.
template <class Body>
Ptr with_tag(ArithmeticOp op, const Body& body) {
  switch (op) {
    case ArithmeticOp::Add: return body.template operator()<detail::add>();
    case ArithmeticOp::Sub: return body.template operator()<detail::sub>();
    case ArithmeticOp::Mul: return body.template operator()<detail::mul>();
    case ArithmeticOp::Div: return body.template operator()<detail::div>();
  }
  return nullptr;
}

// out = a op b into the dense `out`, b broadcast, or a op s where b is null, in one pass.
template <class Op, class T>
void combine_into(TensorImpl& out, const TensorImpl& a, const TensorImpl* b, T s, bool aligned) {
  const TensorProperties& props = out.properties();
  const TensorLayout scalar(Shape(), {}, 0);
  const StridedWalker walker(props.shape(), props, a.properties(), b != nullptr ? b->properties() : scalar);
  combine_runs<Op>(walker, out.mutable_data_ptr<T>(), a.const_data_ptr<T>(),
                   b != nullptr ? b->const_data_ptr<T>() : &s, aligned);
}

// A new tensor holding self op other, or null where the clone and the in-place operation decide, errors
// included.
template <class Op>
Ptr out_of_place(const TensorImpl& self, const DeviceTensor& other) {
  const TensorProperties& mine = self.properties();
  const TensorProperties& theirs = other.properties();
  if (mine.device() != theirs.device() || mine.dtype() != theirs.dtype() ||
      !NumericTypes::contains(mine.dtype()) || mine.shape().rang() == 0) {
    return nullptr;
  }
  const bool one_element = theirs.shape().numel() == 1;
  const std::optional<Shape> shape =
      one_element ? mine.shape() : make_broadcast_shape(mine.shape(), theirs.shape());
  if (!shape.has_value()) return nullptr;

  const std::shared_ptr<TensorImpl> result = detail::make_empty_tensor(mine.dense(*shape));
  const TensorImpl& operand = impl_of(other);
  const bool aligned = self.is_shape_aligned() && other.is_shape_aligned();
  DTYPE_SWITCH(mine.dtype(), NumericTypes, [&]<class T>() {
    if (one_element) {
      combine_into<Op>(*result, self, nullptr, operand.const_data_ptr<T>()[theirs.offset()], aligned);
    } else {
      combine_into<Op>(*result, self, &operand, T{}, aligned);
    }
  });
  return result;
}

template <class Op>
Ptr out_of_place(const TensorImpl& self, const Scalar& value) {
  const TensorProperties& mine = self.properties();
  if (!NumericTypes::contains(mine.dtype()) || mine.shape().rang() == 0) return nullptr;
  const std::shared_ptr<TensorImpl> result = detail::make_empty_tensor(mine.dense());
  DTYPE_SWITCH(mine.dtype(), NumericTypes, [&]<class T>() {
    combine_into<Op>(*result, self, nullptr, scalar_cast<T>(value), self.is_shape_aligned());
  });
  return result;
}

}  // namespace

Ptr TensorImpl::try_arithmetic(ArithmeticOp op, const DeviceTensor& other) const {
  return with_tag(op, [&]<class Op>() { return out_of_place<Op>(*this, other); });
}

Ptr TensorImpl::try_arithmetic(ArithmeticOp op, const Scalar& value) const {
  return with_tag(op, [&]<class Op>() { return out_of_place<Op>(*this, value); });
}

void TensorImpl::add(const DeviceTensor& other) { tensor_arithmetic<detail::add>(*this, other); }
void TensorImpl::add(const Scalar& value) { scalar_arithmetic<detail::add>(*this, value); }
void TensorImpl::sub(const DeviceTensor& other) { tensor_arithmetic<detail::sub>(*this, other); }
void TensorImpl::sub(const Scalar& value) { scalar_arithmetic<detail::sub>(*this, value); }
void TensorImpl::mul(const DeviceTensor& other) { tensor_arithmetic<detail::mul>(*this, other); }
void TensorImpl::mul(const Scalar& value) { scalar_arithmetic<detail::mul>(*this, value); }
void TensorImpl::div(const DeviceTensor& other) { tensor_arithmetic<detail::div>(*this, other); }
void TensorImpl::div(const Scalar& value) { scalar_arithmetic<detail::div>(*this, value); }

Ptr TensorImpl::minimum(const DeviceTensor& other) const {
  return tensor_binary_broadcast<detail::elementwise_min>(*this, other);
}

Ptr TensorImpl::maximum(const DeviceTensor& other) const {
  return tensor_binary_broadcast<detail::elementwise_max>(*this, other);
}

}  // namespace quorl::cpu
