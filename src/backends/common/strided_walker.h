#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

#include "parallel.h"
#include "quorl/tensor_layout.h"

namespace quorl {

/// Walks `N` layouts together through the elements of one shape, in row-major order.
///
/// It drops dimensions of size 1 and merges neighbours that are dense in every layout, so that rows are as
/// long as they can be, and hands out runs: stretches of one row, along which layout `k` advances by
/// `steps()[k]`. It allocates nothing.
///
///     const StridedWalker walker(out.shape(), out, in);
///     const auto steps = walker.steps();
///     walker.parallel_for_each_run<Writes<T>, Reads<T>>([&](auto at, long count) {
///       for (long i = 0; i < count; ++i) y[at[0] + i * steps[0]] = x[at[1] + i * steps[1]];
///     });
template <std::size_t N>
class StridedWalker {
 public:
  /// One buffer position or stride per layout.
  using Offsets = std::array<long, N>;

  struct Dim {
    long size;
    Offsets strides;
  };

  /// Each layout must broadcast to `shape`.
  template <class... Layouts>
  StridedWalker(const Shape& shape, const Layouts&... layouts)
      : origin_{layouts.offset()...}, numel_(shape.numel()) {
    for (long back = 1; back <= shape.rang(); ++back) {
      add_outer({shape.dims().end()[-back], {broadcast_stride(layouts, back)...}});
    }
    if (rank_ == 0) {
      dims_[rank_++] = {1, {}};
      dims_[0].strides.fill(1);
    }
  }

  long numel() const { return numel_; }
  long row_length() const { return dims_[0].size; }
  const Offsets& steps() const { return dims_[0].strides; }
  /// Where the first element lies.
  const Offsets& origin() const { return origin_; }
  /// What is left after merging, innermost first: at least one dimension.
  std::span<const Dim> dims() const { return {dims_.data(), rank_}; }

  /// Whether layout `k` visits some element more than once, so that writes through it must stay in order.
  bool repeats(std::size_t k) const {
    return std::any_of(dims().begin(), dims().end(), [k](const Dim& dim) { return dim.strides[k] == 0; });
  }

  /// Calls `visit(positions, count)` for the runs that cover the elements [begin, end).
  template <class Visit>
  void for_each_run(long begin, long end, const Visit& visit) const {
    std::array<long, kMaxRank> index;
    Offsets at = origin_;
    long rest = begin;
    for (std::size_t d = 0; d < rank_; ++d) {
      index[d] = rest % dims_[d].size;
      rest /= dims_[d].size;
      advance(at, d, index[d]);
    }

    long column = begin % row_length();
    for (long left = end - begin; left > 0; column = 0) {
      const long count = std::min(left, row_length() - column);
      visit(static_cast<const Offsets&>(at), count);
      left -= count;
      advance(at, 0, -column);
      for (std::size_t d = 1; d < rank_; ++d) {
        advance(at, d, 1);
        if (++index[d] < dims_[d].size) break;
        advance(at, d, -dims_[d].size);
        index[d] = 0;
      }
    }
  }

  template <class Visit>
  void for_each_run(const Visit& visit) const {
    for_each_run(0, numel_, visit);
  }

  /// How many elements of each layout the walk reaches: one of stride 0 along a dimension, as a broadcast row
  /// or a single element, reaches those it repeats once.
  std::array<long, N> elements_reached() const {
    std::array<long, N> reached;
    reached.fill(1);
    for (const Dim& dim : dims()) {
      for (std::size_t k = 0; k < N; ++k) reached[k] *= dim.strides[k] == 0 ? 1 : dim.size;
    }
    return reached;
  }

  /// As `for_each_run`, spread over the cores, where `Walks` says what is done with each layout's operand, in
  /// order. Each counts the elements it reaches. Long rows are split too.
  template <Walk... Walks, class Visit>
  void parallel_for_each_run(const Visit& visit) const {
    parallel_for_each_run<Walks...>(visit, elements_reached());
  }

  /// As above, where operand k touches `elements[k]` distinct elements in all: for a layout whose strides
  /// leave out where the loop reads, as a gather's source whose positions come from an index.
  template <Walk... Walks, class Visit>
  void parallel_for_each_run(const Visit& visit, const std::array<long, N>& elements) const {
    static_assert(sizeof...(Walks) == N, "one walk per layout");
    parallel_for_touching<Walks...>(
        0, numel_, grain_rows<typename Walks::Element...>(1),
        [&](long begin, long end) { for_each_run(begin, end, visit); }, Spread::Fixed, elements);
  }

 private:
  // Every dimension kept has a size of at least 2, and their product fits a long.
  static constexpr std::size_t kMaxRank = 63;

  static long broadcast_stride(const TensorLayout& layout, long back) {
    const bool repeated = back > layout.shape().rang() || layout.shape().dims().end()[-back] == 1;
    return repeated ? 0 : layout.strides().end()[-back];
  }

  void add_outer(const Dim& outer) {
    if (outer.size == 1) return;
    if (rank_ > 0 && continues(dims_[rank_ - 1], outer)) {
      dims_[rank_ - 1].size *= outer.size;
    } else {
      dims_[rank_++] = outer;
    }
  }

  static bool continues(const Dim& inner, const Dim& outer) {
    for (std::size_t k = 0; k < N; ++k) {
      if (outer.strides[k] != inner.strides[k] * inner.size) return false;
    }
    return true;
  }

  void advance(Offsets& at, std::size_t d, long count) const {
    for (std::size_t k = 0; k < N; ++k) at[k] += count * dims_[d].strides[k];
  }

  std::array<Dim, kMaxRank> dims_;
  std::size_t rank_ = 0;
  Offsets origin_;
  long numel_;
};

template <class... Layouts>
StridedWalker(const Shape&, const Layouts&...) -> StridedWalker<sizeof...(Layouts)>;

}  // namespace quorl
