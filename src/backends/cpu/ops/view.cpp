/*
 * Derives tensors that sit on their source's storage with another shape, strides or offset, so a
 * write through one is seen through the other. Each method computes new properties and joins them
 * to that storage in view_over. Only reshape may return separate storage, when its source is not
 * contiguous.
 */
#include <utility>

#include "backends/cpu/access.h"
#include "quorl/math_utils.h"

namespace quorl::cpu {
namespace {

using Ptr = DeviceTensor::Ptr;

Ptr view_over(const TensorImpl& source, TensorProperties props) {
  return std::make_shared<TensorImpl>(std::move(props), source.storage());
}

}  // namespace

Ptr TensorImpl::expand(const Shape& shape) const { return view_over(*this, props_.expand(shape)); }

Ptr TensorImpl::squeeze(long dim) const { return view_over(*this, props_.squeeze(dim)); }

Ptr TensorImpl::unsqueeze(long dim) const { return view_over(*this, props_.unsqueeze(dim)); }

Ptr TensorImpl::slice(long dim, std::optional<long> start, std::optional<long> end, long step) const {
  return view_over(*this, props_.slice(dim, start, end, step));
}

Ptr TensorImpl::reshape(const Shape& shape) const {
  QUORL_CHECK(props_.shape().numel() == shape.numel(),
              "Tensor::reshape failed new shape has different numel, shape=", props_.shape(),
              ", new_shape=", shape);
  // The contiguous copy passes this test, so the call recurses once at most.
  if (!is_contiguous()) return contiguous()->reshape(shape);
  return view_over(*this, props_.clone().with_shape(shape));
}

Ptr TensorImpl::view(const Shape& shape) const {
  QUORL_CHECK(props_.shape().numel() == shape.numel(),
              "Tensor::view failed new shape has different numel, shape=", props_.shape(),
              ", new_shape=", shape);
  // A new shape alone describes the elements only if they lie in row-major order without gaps;
  // unlike reshape, this refuses to copy.
  QUORL_CHECK(is_contiguous(), "Tensor::view failed: tensor is not contiguous");
  return view_over(*this, props_.clone().with_shape(shape));
}

Ptr TensorImpl::transpose2d() const {
  // A vector is its own transpose, and -2 names no dimension of it.
  if (props_.shape().rang() == 1) return view_over(*this, props_);
  return transpose(-2, -1);
}

Ptr TensorImpl::transpose(long dim_a, long dim_b) const {
  const long rank = props_.shape().rang();
  dim_a = wrap_dim(dim_a, rank);
  dim_b = wrap_dim(dim_b, rank);
  QUORL_CHECK(dim_a >= 0 && dim_a < rank && dim_b >= 0 && dim_b < rank,
              "transpose dims out of range, rang=", rank, ", dim_a=", dim_a, ", dim_b=", dim_b);
  if (dim_a == dim_b) return view_over(*this, props_);
  std::vector<long> dims = props_.shape().dims();
  std::vector<long> strides = props_.strides();
  std::swap(dims[dim_a], dims[dim_b]);
  std::swap(strides[dim_a], strides[dim_b]);
  // Strides follow the shape, since with_shape alone must already yield a row-major layout for
  // view. Shape [2, 3] with strides [3, 1] becomes [3, 2] with [1, 3]: element (2, 1) is at 2 + 3
  // = 5, as (1, 2) was.
  return view_over(*this, props_.clone().with_shape(dims).with_strides(strides));
}

Ptr TensorImpl::permute(const std::vector<long>& dims) const {
  return view_over(*this, permute_dims(props_, dims));
}

}  // namespace quorl::cpu
