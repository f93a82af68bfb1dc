/*
 * Copies elements between strided layouts bit for bit, without conversion. The TensorImpl methods
 * settle shapes and checks, copy_elements picks an unsigned integer of the element's width, and
 * copy_as walks both layouts together and moves dense runs with memcpy. Since memcpy forbids
 * overlap, copy_between first makes a separate copy when differing views share a buffer.
 */
#include <cstdint>
#include <cstring>

#include "backends/common/strided_walker.h"
#include "backends/cpu/access.h"
#include "backends/cpu/dense_runs.h"
#include "backends/cpu/strided_copy.h"

namespace quorl::cpu {
namespace {

using Ptr = DeviceTensor::Ptr;
template <class T>
void copy_as(const Shape& shape, T* dst, const TensorLayout& dst_layout, const T* src,
             const TensorLayout& src_layout) {
  const StridedWalker walker(shape, dst_layout, src_layout);
  for_each_dense_run<Repeated::Gathered, Output::Written>(
      walker, [](long count, T* out, const T* in) { std::memcpy(out, in, count * sizeof(T)); }, dst, src);
}

// Each copy is of the elements' bits, so one instance per width serves all element types.
template <class T>
void copy_with(const Shape& shape, void* dst, const TensorLayout& dst_layout, const void* src,
               const TensorLayout& src_layout) {
  copy_as(shape, static_cast<T*>(dst), dst_layout, static_cast<const T*>(src), src_layout);
}

// A shape without dimensions is copied as one element.
Shape copied_shape(const Shape& shape) { return shape.rang() == 0 ? Shape{1} : shape; }

// Shapes {} and {1} match, but {2, 3} and {3, 2} do not, although both hold 6 elements. The switch
// has an empty body and serves only to turn down types outside AllTypes.
void check_copyable(const TensorImpl& self, const DeviceTensor& other, const char* message) {
  self.check_dev_type_compatibility(other);
  QUORL_CHECK(copied_shape(self.properties().shape()) == copied_shape(other.properties().shape()), message);
  DTYPE_SWITCH_AS("props_.dtype()", self.properties().dtype(), AllTypes, []<class T>() {});
}

// Reads the source before anything is written when both are views of one buffer.
void copy_between(TensorImpl& dst, const TensorImpl& src) {
  const TensorProperties& props = dst.properties();
  if (!same_buffer(dst, src)) {
    copy_elements(element_size(props.dtype()), copied_shape(props.shape()), dst.mutable_data(), props,
                  src.data(), src.properties());
  } else if (static_cast<const TensorLayout&>(props) != src.properties()) {
    // Moving elements 0..3 onto 1..4 directly could read values already overwritten. The copy has
    // a new buffer, so the nested call takes the first branch and recursion stops.
    const Ptr before = src.contiguous();
    copy_between(dst, impl_of(*before));
  }
}

}  // namespace

void copy_elements(std::size_t width, const Shape& shape, void* dst, const TensorLayout& dst_layout,
                   const void* src, const TensorLayout& src_layout) {
  // Any width but 1, 4 or 8 throws before anything is written.
  switch (width) {
    case sizeof(std::uint8_t): return copy_with<std::uint8_t>(shape, dst, dst_layout, src, src_layout);
    case sizeof(std::uint32_t): return copy_with<std::uint32_t>(shape, dst, dst_layout, src, src_layout);
    case sizeof(std::uint64_t): return copy_with<std::uint64_t>(shape, dst, dst_layout, src, src_layout);
    default: QUORL_THROW("copy_elements failed: no copy for elements of ", width, " bytes");
  }
}

// Allocates even when the view is already dense; clone_tensor and copy_between rely on the
// separate buffer.
DeviceTensor::Ptr TensorImpl::contiguous() const {
  std::shared_ptr<TensorImpl> result = detail::make_result_tensor(props_);
  copy_elements(element_size(props_.dtype()), props_.shape(), result->mutable_data(), result->properties(),
                data(), props_);
  return result;
}

void TensorImpl::copy_to(void* destination) const {
  DTYPE_SWITCH(props_.dtype(), AllTypes, []<class T>() {});
  const Shape shape = copied_shape(props_.shape());
  // The destination is packed in row-major order whatever the view's strides, so a {2, 3} view of
  // four-byte elements needs 24 bytes there.
  copy_elements(element_size(props_.dtype()), shape, destination, TensorLayout(shape), data(), props_);
}

void TensorImpl::copy_from(const void* source) {
  DTYPE_SWITCH(props_.dtype(), AllTypes, []<class T>() {});
  const Shape shape = copied_shape(props_.shape());
  // Only the view's own elements are written; others in the same buffer keep their values.
  copy_elements(element_size(props_.dtype()), shape, mutable_data(), props_, source, TensorLayout(shape));
}

void TensorImpl::copy_to(DeviceTensor& destination) const {
  // Checked before the first write, so a refused copy leaves the destination unchanged.
  check_copyable(*this, destination, "TensorImpl::copy_to failed with different shapes");
  copy_between(impl_of(destination), *this);
}

void TensorImpl::copy_from(const DeviceTensor& source) {
  check_copyable(*this, source, "TensorImpl::copy_from failed with different shapes");
  copy_between(*this, impl_of(source));
}

}  // namespace quorl::cpu
