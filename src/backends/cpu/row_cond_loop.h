#pragma once

#include <vector>

#include "backends/strided_walker.h"
#include "quorl/tensor_layout.h"

namespace quorl {

/// out = condition != 0 ? input : other at every position of `shape`, into the dense row-major `out`, which
/// shares no memory with the operands. Each operand is a buffer start, one stride per dimension of `shape`
/// (0 where it is broadcast) and an element offset. A floating NaN condition counts as true and -0.0 as
/// false; values are copied bit for bit. A shape without dimensions is one element.
template <class C, class V>
void row_cond_loop_ternary(const Shape& shape, V* out, const C* condition, const std::vector<long>& c_strides,
                           long c_offset, const V* input, const std::vector<long>& x_strides, long x_offset,
                           const V* other, const std::vector<long>& y_strides, long y_offset) {
  const StridedWalker walker(shape, TensorLayout(shape), TensorLayout(shape, c_strides, c_offset),
                             TensorLayout(shape, x_strides, x_offset),
                             TensorLayout(shape, y_strides, y_offset));
  const long c_step = walker.steps()[1];
  const long x_step = walker.steps()[2];
  const long y_step = walker.steps()[3];
  // Both values are read whatever the condition, so that the loop needs no branch.
  const auto select = [](C c, V x, V y) { return c != C{0} ? x : y; };
  // The output's own step is 1 in every run, as it is dense.
  walker.template parallel_for_each_run<V>([&](const auto& at, long count) {
    V* o = out + at[0];
    const C* c = condition + at[1];
    const V* x = input + at[2];
    const V* y = other + at[3];
    if (c_step == 1 && x_step == 1 && y_step == 1) {
      for (long i = 0; i < count; ++i) o[i] = select(c[i], x[i], y[i]);
    } else {
      for (long i = 0; i < count; ++i) o[i] = select(c[i * c_step], x[i * x_step], y[i * y_step]);
    }
  });
}

}  // namespace quorl
