/*
 * Applies negation, exponentials, square roots, inverse square roots and powers to the elements of
 * a tensor. The in-place methods write through the tensor's own shape, strides and offset, while
 * try_unary leaves its source unchanged and returns a fresh tensor. Both paths first resolve the
 * element type at run time, then hand rows or dense runs to a kernel fixed at compile time.
 */
#include <algorithm>
#include <memory>
#include <type_traits>

#include "backends/common/strided_walker.h"
#include "backends/cpu/access.h"
#include "backends/cpu/dense_runs.h"
#include "backends/cpu/row_loops.h"
#include "backends/cpu/simd/unary.h"
#include "quorl/backends/cpu/tensorimpl.h"

// Elementwise math of CPU tensors: in place on any view, each stored element once, or into a new tensor in
// one pass.
namespace quorl::cpu {

using Ptr = DeviceTensor::Ptr;

namespace {

// The element types that each operation accepts.
template <UnaryOp op>
using TypesOf = std::conditional_t<op == UnaryOp::Neg, SignedTypes, FloatTypes>;

template <UnaryOp op>
void unary_in_place(TensorImpl& self) {
  DTYPE_SWITCH_AS("props_.dtype()", self.properties().dtype(), TypesOf<op>, [&]<class T>() {
    const TensorProperties& props = self.properties();
    row_loop_unary<detail::unary_kernel<op>>(props.shape(), self.mutable_data_ptr<T>(), props.strides(),
                                             props.offset(), self.is_shape_aligned());
  });
}

// f(self) into a new row-major tensor, reading each source element once.
template <UnaryOp op>
Ptr unary_copy(const TensorImpl& self) {
  using Kernel = detail::unary_kernel<op>;
  return DTYPE_SWITCH_AS("props_.dtype()", self.properties().dtype(), TypesOf<op>, [&]<class T>() -> Ptr {
    const TensorProperties& props = self.properties();
    const bool aligned = self.is_shape_aligned();
    std::shared_ptr<TensorImpl> result = detail::make_empty_tensor(props);
    // The result is listed before the source, and the run takes its pointers in that same order: y
    // to write, then x to read.
    const StridedWalker walker(props.shape(), result->properties(), props);
    // An aligned shape is not enough: both pointers are tested again for each run, and the kernel
    // hears true only if all agree.
    const auto run = [&](long count, T* y, const T* x) {
      Kernel::apply(x, y, count, aligned && vector_aligned(x, y));
    };
    for_each_dense_run<Repeated::Gathered, Output::Written>(walker, run, result->mutable_data_ptr<T>(),
                                                            self.const_data_ptr<T>());
    return result;
  });
}

}  // namespace

void TensorImpl::neg() { unary_in_place<UnaryOp::Neg>(*this); }

void TensorImpl::exp() { unary_in_place<UnaryOp::Exp>(*this); }

void TensorImpl::sqrt() { unary_in_place<UnaryOp::Sqrt>(*this); }

void TensorImpl::invsqrt() { unary_in_place<UnaryOp::InvSqrt>(*this); }

void TensorImpl::pow(const Scalar& exponent) {
  DTYPE_SWITCH(props_.dtype(), FloatTypes, [&]<class T>() {
    // The comparison with 1 uses the exponent as converted to T, so 1.00000001 counts as 1 for
    // float but not for double.
    const T p = scalar_cast<T>(exponent);
    // x^1 is x, NaN included.
    if (p == T(1)) return;
    row_loop_unary<detail::pow>(props_.shape(), mutable_data_ptr<T>(), props_.strides(), props_.offset(),
                                is_shape_aligned(), p);
  });
}

Ptr TensorImpl::try_unary(UnaryOp op) const {
  switch (op) {
    case UnaryOp::Neg: return unary_copy<UnaryOp::Neg>(*this);
    case UnaryOp::Exp: return unary_copy<UnaryOp::Exp>(*this);
    case UnaryOp::Sqrt: return unary_copy<UnaryOp::Sqrt>(*this);
    case UnaryOp::InvSqrt: return unary_copy<UnaryOp::InvSqrt>(*this);
  }
  // Reached only by a value that no case names, so callers must be ready for null.
  return nullptr;
}

}  // namespace quorl::cpu
