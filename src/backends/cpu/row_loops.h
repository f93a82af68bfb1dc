#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "backends/common/strided_walker.h"
#include "backends/cpu/dense_runs.h"
#include "backends/cpu/simd/level.h"
#include "parallel.h"
#include "quorl/exception.h"
#include "quorl/tensor_layout.h"

// The loops that run the vector kernels, and the selection of `where`, over strided and broadcast operands.
//
// Each operand is a buffer start, one stride per dimension of the iterated shape (0 where it is broadcast)
// and an element offset. The loops walk their operands with the strided walker, so that two dense operands
// are one flat run whatever their shapes, and hand every run that is dense in all operands to a kernel in one
// call; other operands reach the kernels through the blocks of `for_each_dense_run`.
namespace quorl {

namespace detail {

/// A shape and the strides of `N` operands over it, without the dimensions along which no operand advances:
/// those address one element each, which must be visited once, not once per repetition.
template <std::size_t N>
struct AdvancingDims {
  std::vector<long> sizes;
  std::array<std::vector<long>, N> strides;

  /// Looks at the first `rank` dimensions of `shape` only.
  AdvancingDims(const Shape& shape, const std::array<const std::vector<long>*, N>& all, long rank) {
    for (long d = 0; d < rank; ++d) {
      const bool advances = std::any_of(all.begin(), all.end(), [d](const auto* s) { return (*s)[d] != 0; });
      if (!advances) continue;
      sizes.push_back(shape.dims()[d]);
      for (std::size_t k = 0; k < N; ++k) strides[k].push_back((*all[k])[d]);
    }
  }

  TensorLayout layout(std::size_t k, long offset) const {
    return TensorLayout(Shape(sizes), strides[k], offset);
  }
};

inline void check_not_both_broadcast(const std::vector<long>& a, const std::vector<long>& b) {
  QUORL_CHECK(a.empty() || a.back() != 0 || b.back() != 0,
              "Broadcast failed - both tensors broadcasted in last dimension");
}

}  // namespace detail

/// out op= in at every position of `shape`, in place. Throws before any write when both last strides are 0.
///
/// Where out repeats along a dimension that in repeats too, that dimension is visited once. Where out repeats
/// along the last dimension alone, each out element takes in the fold of its row (its sum for add and sub,
/// its product for mul and div). Where out repeats along a leading dimension that in does not, the rows run
/// one after another in row order. A shape without dimensions is one element.
template <class Op, class T>
void row_loop(const Shape& shape, T* out, const std::vector<long>& out_strides, long out_offset, const T* in,
              const std::vector<long>& in_strides, long in_offset, bool aligned) {
  detail::check_not_both_broadcast(out_strides, in_strides);
  const long rank = shape.rang();
  const bool folds = rank > 0 && out_strides.back() == 0 && shape.dims().back() > 1;

  if (!folds) {
    const detail::AdvancingDims<2> kept(shape, {&out_strides, &in_strides}, rank);
    const StridedWalker walker(Shape(kept.sizes), kept.layout(0, out_offset), kept.layout(1, in_offset));
    if (walker.steps()[0] == 0) {
      // Out repeats along the run: each element takes the whole run in order.
      const long in_step = walker.steps()[1];
      return walker.for_each_run([&](const auto& at, long count) {
        T& a = out[at[0]];
        for (long i = 0; i < count; ++i) a = Op::of(a, in[at[1] + i * in_step]);
      });
    }
    const bool in_repeats = walker.steps()[1] == 0;
    const auto run = [&](long count, T* a, const T* b) {
      if (in_repeats) {
        Op::apply(a, *b, count, aligned && cpu::vector_aligned(a));
      } else {
        Op::apply(a, b, count, aligned && cpu::vector_aligned(a, b));
      }
    };
    cpu::for_each_dense_run<cpu::Repeated::Kept>(walker, run, out, in);
    return;
  }

  // A fold covers exactly one row of the last dimension, so rows are never merged here.
  const long length = shape.dims().back();
  const long in_step = in_strides.back();
  const detail::AdvancingDims<2> kept(shape, {&out_strides, &in_strides}, rank - 1);
  const StridedWalker rows(Shape(kept.sizes), kept.layout(0, out_offset), kept.layout(1, in_offset));
  const long out_row_step = rows.steps()[0];
  const long in_row_step = rows.steps()[1];
  const auto fold = [&](const auto& at, long count) {
    for (long r = 0; r < count; ++r) {
      T& s = out[at[0] + r * out_row_step];
      const T* v = in + at[1] + r * in_row_step;
      if (in_step == 1) {
        Op::apply(s, v, length, aligned && cpu::vector_aligned(v));
      } else {
        for (long i = 0; i < length; ++i) s = Op::of(s, v[i * in_step]);
      }
    }
  };
  if (rows.repeats(0)) {
    rows.for_each_run(fold);
  } else {
    const auto [out_rows, in_rows] = rows.elements_reached();
    parallel_for_touching<Updates<T>, Reads<T>>(
        0, rows.numel(), grain_rows<T>(length),
        [&](long begin, long end) { rows.for_each_run(begin, end, fold); }, Spread::Fixed,
        {out_rows, in_rows * length});
  }
}

/// data[x] = op(data[x]) in place for every element of the view, each stored element exactly once, also where
/// the view repeats it. A strided run goes through a stack buffer, so every layout gives the same bits.
/// `args` reach every kernel call between the run and its length, as the exponent of `pow` does.
template <class Op, class T, class... Args>
void row_loop_unary(const Shape& shape, T* data, const std::vector<long>& strides, long offset, bool aligned,
                    const Args&... args) {
  const detail::AdvancingDims<1> kept(shape, {&strides}, shape.rang());
  const StridedWalker walker(Shape(kept.sizes), kept.layout(0, offset));
  const auto run = [&](long count, T* p) { Op::apply(p, args..., count, aligned && cpu::vector_aligned(p)); };
  cpu::for_each_dense_run(walker, run, data);
}

/// out = op(a, b) over the walk of (out, a, b), out dense and shared with neither operand, in one pass.
template <class Op, class T>
void combine_runs(const StridedWalker<3>& walker, T* out, const T* a, const T* b, bool aligned) {
  const bool a_repeats = walker.steps()[1] == 0;
  const bool b_repeats = walker.steps()[2] == 0;
  const auto run = [&](long count, T* o, const T* x, const T* y) {
    if (a_repeats && b_repeats) {
      std::fill_n(o, count, Op::of(*x, *y));
    } else if (a_repeats) {
      Op::apply_to(o, *x, y, count, aligned && cpu::vector_aligned(o, y));
    } else if (b_repeats) {
      Op::apply_to(o, x, *y, count, aligned && cpu::vector_aligned(o, x));
    } else {
      Op::apply_to(o, x, y, count, aligned && cpu::vector_aligned(o, x, y));
    }
  };
  cpu::for_each_dense_run<cpu::Repeated::Kept, cpu::Output::Written>(walker, run, out, a, b);
}

/// out = condition != 0 ? input : other at every position of `shape`, into the dense row-major `out`, which
/// shares no memory with the operands. A floating NaN condition counts as true and -0.0 as false; values are
/// copied bit for bit. A shape without dimensions is one element.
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
  walker.template parallel_for_each_run<Writes<V>, Reads<C>, Reads<V>, Reads<V>>(
      [&](const auto& at, long count) {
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
