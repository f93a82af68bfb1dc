/*
 * Computes strides and broadcast shapes, counted in elements and worked out from the last
 * dimension backwards. Shapes align at their trailing dimensions, and a stride of 0 makes an index
 * along that dimension reread the same element.
 */
#include "quorl/index_utils.h"

#include <algorithm>

#include "quorl/exception.h"

namespace quorl {
namespace {

// A shape with a 0 size may have trailing products that do not fit; they describe no element.
long wrapping_mul(long a, long b) {
  long product;
  // The builtin stores the wrapped product even on overflow, where a plain signed a * b would be
  // undefined.
  __builtin_mul_overflow(a, b, &product);
  return product;
}

}  // namespace

// Row-major strides: shape [2, 3, 4] gives [12, 4, 1].
std::vector<long> make_continuous_strides(const Shape& shape) {
  std::vector<long> strides(shape.rang());
  long stride = 1;
  for (long i = shape.rang() - 1; i >= 0; --i) {
    strides[i] = stride;
    stride = wrapping_mul(stride, shape.dims()[i]);
  }
  return strides;
}

bool is_contiguous(const Shape& shape, const std::vector<long>& strides) {
  QUORL_CHECK(static_cast<long>(strides.size()) == shape.rang(), "is_contiguous failed: ", strides.size(),
              " strides for shape ", shape);
  if (shape.numel() == 0) return true;
  long expected = 1;
  for (long i = shape.rang() - 1; i >= 0; --i) {
    const long size = shape.dims()[i];
    // The only index here is 0, so the stride is never used and may hold anything: [2, 1, 3] with
    // strides [3, 99, 1] is contiguous.
    if (size == 1) continue;
    if (strides[i] != expected) return false;
    expected *= size;
  }
  return true;
}

// Missing leading dimensions count as 1: [4, 1, 3] with [5, 1] gives [4, 5, 3]. Sizes that differ
// with neither being 1 give nullopt rather than an error.
std::optional<Shape> make_broadcast_shape(const Shape& a, const Shape& b) {
  const long rank = std::max(a.rang(), b.rang());
  std::vector<long> dims(rank);
  for (long back = 1; back <= rank; ++back) {
    const long size_a = back <= a.rang() ? a.dims().end()[-back] : 1;
    const long size_b = back <= b.rang() ? b.dims().end()[-back] : 1;
    if (size_a != 1 && size_b != 1 && size_a != size_b) return std::nullopt;
    dims[rank - back] = std::max(size_a, size_b);
  }
  return Shape(std::move(dims));
}

// Keeps the source's own strides, which need not be contiguous: source [1, 3] with strides [7, 1]
// in target [2, 4, 3] gives [0, 0, 1]. Only the ranks are compared, so the caller must pass a
// source that broadcasts to the target.
std::vector<long> make_broadcast_strides_from_real(const Shape& target, const Shape& source,
                                                   const std::vector<long>& strides) {
  QUORL_CHECK(source.rang() <= target.rang(), "make_broadcast_strides_from_real failed: source shape ",
              source, " has more dimensions than target shape ", target);
  QUORL_CHECK(static_cast<long>(strides.size()) == source.rang(),
              "make_broadcast_strides_from_real failed: ", strides.size(), " strides for source shape ",
              source);
  const long lead = target.rang() - source.rang();
  std::vector<long> result(target.rang(), 0);
  for (long i = lead; i < target.rang(); ++i) {
    const long j = i - lead;
    const bool repeated = source.dims()[j] == 1 && target.dims()[i] > 1;
    result[i] = repeated ? 0 : strides[j];
  }
  return result;
}

// Assumes a contiguous source: [4, 1] in target [2, 4, 3] gives [0, 1, 0].
std::vector<long> make_broadcast_strides(const Shape& target, const Shape& source) {
  QUORL_CHECK(source.rang() <= target.rang(), "make_broadcast_strides filed: shapes are not broadcastable ",
              target, " ~ ", source);
  std::vector<long> result(target.rang(), 0);
  long stride = 1;
  for (long back = 1; back <= source.rang(); ++back) {
    const long size = source.dims().end()[-back];
    if (size == 1) continue;
    QUORL_CHECK(size == target.dims().end()[-back],
                "make_broadcast_strides filed: shapes are not broadcastable ", target, " ~ ", source);
    result[target.rang() - back] = stride;
    stride = wrapping_mul(stride, size);
  }
  return result;
}

}  // namespace quorl
