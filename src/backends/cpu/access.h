#pragma once

#include <memory>

#include "backends/common/extent.h"
#include "quorl/backends/cpu/tensorimpl.h"
#include "quorl/tensor.h"

// How kernels make CPU tensors and reach their elements.
namespace quorl::cpu {

namespace detail {

/// A new row-major tensor with the shape and element type of `props`, whatever their strides and offset.
std::shared_ptr<TensorImpl> make_empty_tensor(const TensorProperties& props);
std::shared_ptr<TensorImpl> make_tensor_from_blob(const void* data, const TensorProperties& props);
/// As `make_empty_tensor`, and also for a shape without dimensions, which kernels may produce but the public
/// factories refuse.
std::shared_ptr<TensorImpl> make_result_tensor(const TensorProperties& props);

}  // namespace detail

/// The implementation of a tensor that is known to be on the CPU. Throws for an undefined handle.
inline TensorImpl& impl_of(const Tensor& tensor) {
  QUORL_CHECK(tensor.defined(), "Tensor is not defined!");
  return static_cast<TensorImpl&>(*tensor.impl());
}
inline const TensorImpl& impl_of(const DeviceTensor& tensor) {
  return static_cast<const TensorImpl&>(tensor);
}
inline TensorImpl& impl_of(DeviceTensor& tensor) { return static_cast<TensorImpl&>(tensor); }

/// The tensor's first element, so with its offset applied. Throws unless it holds `T`.
template <class T>
const T* elements(const TensorImpl& tensor) {
  return tensor.const_data_ptr<T>() + tensor.properties().offset();
}
template <class T>
T* mutable_elements(TensorImpl& tensor) {
  return tensor.mutable_data_ptr<T>() + tensor.properties().offset();
}
template <class T>
const T* elements(const Tensor& tensor) {
  return elements<T>(impl_of(tensor));
}
template <class T>
T* mutable_elements(const Tensor& tensor) {
  return mutable_elements<T>(impl_of(tensor));
}

/// A buffer of `count` elements for one call, from the tensor pool, so that repeated calls reuse its pages
/// instead of faulting in new ones.
template <class T>
class Scratch {
 public:
  Scratch(const TensorProperties& like, long count)
      : tensor_(count > 0 ? Tensor(detail::make_empty_tensor(like.dense(Shape({count}), dtype_of<T>)))
                          : Tensor()) {}
  T* data() const { return tensor_.defined() ? mutable_elements<T>(tensor_) : nullptr; }

 private:
  Tensor tensor_;
};

/// A row-major tensor seen around one dimension: `outer` blocks of `size` rows of `inner` elements. Slice
/// (o, j) along the dimension starts at o * size * inner + j and steps by `inner`.
struct Slices {
  long outer;
  long size;
  long inner;
};

/// The slices of `shape` along `dim`, a dimension within its rank.
inline Slices slices_around(const Shape& shape, long dim) {
  Slices slices{1, shape.dim(dim), 1};
  for (long d = 0; d < dim; ++d) slices.outer *= shape.dim(d);
  for (long d = dim + 1; d < shape.rang(); ++d) slices.inner *= shape.dim(d);
  return slices;
}

/// Whether both tensors map one shared segment, at one address or at two.
bool same_segment(const TensorImpl& a, const TensorImpl& b);

/// Whether two tensors are views of one buffer, so that writing one may change what the other reads. Two
/// mappings of one segment are one buffer: their offsets count from the same element.
inline bool same_buffer(const TensorImpl& a, const TensorImpl& b) {
  return a.data() == b.data() || same_segment(a, b);
}

/// Throws unless `other` is on the CPU, as memory of another device must not be read here.
void check_on_cpu(const TensorImpl& self, const DeviceTensor& other);

/// A tensor whose elements follow each other in row-major order from `elements()`: a view of `tensor` when
/// its own do, whatever its offset, and otherwise a copy.
inline Tensor row_major(const Tensor& tensor) {
  return tensor.properties().contiguous() ? tensor : tensor.contiguous();
}
inline Tensor row_major(const TensorImpl& tensor) {
  const TensorProperties& props = tensor.properties();
  return Tensor(props.contiguous() ? std::make_shared<TensorImpl>(props, tensor.storage())
                                   : tensor.contiguous());
}

}  // namespace quorl::cpu
