#include <cmath>
#include <memory>

#include "backends/common/strided_walker.h"
#include "backends/cpu/access.h"
#include "quorl/backends/cpu/tensorimpl.h"

// Elementwise equality of two CPU tensors of one element type, matched by row-major position. Floating
// elements are equal when identical or closer than a fixed absolute tolerance; `ne` is the exact complement.
namespace quorl::cpu {

using Ptr = DeviceTensor::Ptr;

namespace {

// The float nearest 1e-6; Float64 compares with this same value widened.
constexpr float kTolerance = 1e-6F;

struct Equal {
  template <class T>
  static bool of(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
      // The first test makes an infinity equal to itself, whose difference is NaN.
      return (a == b) | (std::abs(a - b) < T{kTolerance});
    } else {
      return a == b;
    }
  }
};

struct NotEqual {
  template <class T>
  static bool of(T a, T b) {
    return !Equal::of(a, b);
  }
};

template <class Rule, class T>
void equality_run(unsigned char* out, const T* a, long a_step, const T* b, long b_step, long count) {
  if (a_step == 1 && b_step == 1) {
    for (long i = 0; i < count; ++i) out[i] = Rule::of(a[i], b[i]);
  } else {
    for (long i = 0; i < count; ++i) out[i] = Rule::of(a[i * a_step], b[i * b_step]);
  }
}

// Both operands seen over one shape, so that equal row-major positions meet. A row-major layout takes the
// other's shape at no cost; only two strided views of different shapes need a copy.
struct Operands {
  Shape shape;
  TensorLayout self;
  TensorLayout other;
  Ptr copy;
};

TensorLayout row_major_as(const Shape& shape, const TensorLayout& layout) {
  return TensorLayout(shape, TensorLayout(shape).strides(), layout.offset());
}

Operands matched(const TensorImpl& self, const TensorImpl& other) {
  const TensorLayout& mine = self.properties();
  const TensorLayout& theirs = other.properties();
  if (mine.shape() == theirs.shape()) return {mine.shape(), mine, theirs, nullptr};
  if (theirs.contiguous()) return {mine.shape(), mine, row_major_as(mine.shape(), theirs), nullptr};
  if (mine.contiguous()) return {theirs.shape(), row_major_as(theirs.shape(), mine), theirs, nullptr};
  Ptr copy = other.contiguous();
  return {mine.shape(), mine, row_major_as(mine.shape(), copy->properties()), copy};
}

template <class Rule>
Ptr equality(const TensorImpl& self, const DeviceTensor& other_tensor, const char* name) {
  self.check_dev_type_compatibility(other_tensor);
  const TensorImpl& other = impl_of(other_tensor);
  const TensorProperties& props = self.properties();
  const Shape& theirs = other.properties().shape();
  QUORL_CHECK(props.shape().numel() == theirs.numel(), "TensorImpl::", name,
              " failed: the tensors hold different numbers of elements ", props.shape(), " ~ ", theirs);

  const std::shared_ptr<TensorImpl> result =
      detail::make_empty_tensor(props.dense(props.shape(), dtype_t::Bool));
  DTYPE_SWITCH_AS("props_.dtype()", props.dtype(), NumericTypes, [&]<class T>() {
    const Operands operands = matched(self, other);
    const T* a = self.const_data_ptr<T>();
    const T* b = (operands.copy ? impl_of(*operands.copy) : other).template const_data_ptr<T>();
    unsigned char* out = result->mutable_data_ptr<unsigned char>();
    const StridedWalker walker(operands.shape, TensorLayout(operands.shape), operands.self, operands.other);
    const long a_step = walker.steps()[1];
    const long b_step = walker.steps()[2];
    walker.template parallel_for_each_run<Writes<unsigned char>, Reads<T>, Reads<T>>(
        [&](const auto& at, long count) {
          equality_run<Rule>(out + at[0], a + at[1], a_step, b + at[2], b_step, count);
        });
  });
  return result;
}

}  // namespace

Ptr TensorImpl::eq(const DeviceTensor& other) const { return equality<Equal>(*this, other, "eq"); }

Ptr TensorImpl::ne(const DeviceTensor& other) const { return equality<NotEqual>(*this, other, "ne"); }

}  // namespace quorl::cpu
