/*
 * Works out how a matrix product splits into [m, k] by [k, n] items and what shape the result has.
 * matmul_shape picks the plain path when both ranks are at most 2 and the batched path otherwise.
 * Both refuse rank 0 first, then share set_matrices for the inner sizes; the batched path also
 * decides whether the leading dimensions can be paired.
 */
#include "backends/common/matmul_shape.h"

#include <algorithm>
#include <vector>

#include "quorl/exception.h"

namespace quorl::detail {
namespace {

constexpr long kMatrixDims = 2;

// Runs before any size is read, since the later steps take the last dimension of both operands.
void check_ranks(const Shape& a, const Shape& b) {
  QUORL_CHECK(a.rang() > 0 && b.rang() > 0, "matmul incompatible dimenstions ", a, " ~ ", b,
              ": an operand without dimensions is no matrix");
}

// The matrix shapes of the operands, a vector a as one row and a vector b as one column.
void set_matrices(const Shape& a, const Shape& b, MatmulShape& shape) {
  // For a = [3] and b = [3, 4] this gives m = 1, k = 3 and n = 4.
  shape.a_vector = a.rang() == 1;
  shape.b_vector = b.rang() == 1;
  shape.m = shape.a_vector ? 1 : a.dim(-2);
  shape.k = a.dim(-1);
  shape.n = shape.b_vector ? 1 : b.dim(-1);
  const long b_rows = shape.b_vector ? b.dim(0) : b.dim(-2);
  QUORL_CHECK(b_rows == shape.k, "matmul incompatible dimenstions ", a, " ~ ", b);
}

// A vector has just one dimension to drop, hence the minimum: [5, 2, 3] leaves [5], and [3] leaves
// an empty list.
std::vector<long> leading(const Shape& shape) {
  const auto& dims = shape.dims();
  return std::vector<long>(dims.begin(), dims.end() - std::min<long>(kMatrixDims, shape.rang()));
}

long product(const std::vector<long>& dims) {
  // An empty list gives 1, so an operand without leading dimensions counts as one item.
  long items = 1;
  for (long dim : dims) items *= dim;  // Each is a factor of a valid element count.
  return items;
}

std::vector<long> without_leading_ones(const std::vector<long>& dims) {
  auto first = std::find_if(dims.begin(), dims.end(), [](long dim) { return dim != 1; });
  return std::vector<long>(first, dims.end());
}

// The size test comes first because std::equal would otherwise read past the start of `list`. An
// empty tail ends every list.
bool ends_with(const std::vector<long>& list, const std::vector<long>& tail) {
  return tail.size() <= list.size() && std::equal(tail.rbegin(), tail.rend(), list.rbegin());
}

}  // namespace

MatmulShape matmul_2d(const Shape& a, const Shape& b) {
  check_ranks(a, b);
  MatmulShape shape;
  set_matrices(a, b, shape);
  if (shape.a_vector) {
    // Two vectors give [1], not a shape of rank 0.
    shape.result = Shape({shape.b_vector ? 1 : shape.n});
  } else {
    shape.result = shape.b_vector ? Shape({shape.m}) : Shape({shape.m, shape.n});
  }
  return shape;
}

MatmulShape matmul_batched(const Shape& a, const Shape& b) {
  check_ranks(a, b);
  const std::vector<long> lead_a = leading(a);
  const std::vector<long> lead_b = leading(b);
  const long la = std::ssize(lead_a);
  const long lb = std::ssize(lead_b);
  MatmulShape shape;
  shape.a_items = product(lead_a);
  shape.b_items = product(lead_b);

  const bool same_rank_mismatch = la == lb && shape.a_items != shape.b_items;
  // Stricter than the nesting test: leading lists [1] and [2, 3] nest once the 1 is dropped, yet
  // throw here because 1 differs from 3.
  const bool last_differs = la > 0 && lb > 0 && lead_a.back() != lead_b.back();
  // Items are paired by their flat index, which is right only when the shorter list ends the longer one.
  const std::vector<long> tail_a = without_leading_ones(lead_a);
  const std::vector<long> tail_b = without_leading_ones(lead_b);
  const bool nested = ends_with(tail_a, tail_b) || ends_with(tail_b, tail_a);
  QUORL_CHECK(!same_rank_mismatch && !last_differs && nested, "matmul wrong batch dimenstions ", a, " ~ ", b);

  set_matrices(a, b, shape);
  // Nesting makes the smaller count a divisor of the larger. Leading lists [2, 3] and [3] give 6
  // and 3 items, and result item 4 takes item 4 of a and 4 % 3 = 1 of b.
  shape.batch = std::max(shape.a_items, shape.b_items);
  // On equal counts a's list is kept, with its own leading 1s. A vector operand then adds no
  // dimension to the result.
  std::vector<long> dims = shape.a_items == shape.batch ? lead_a : lead_b;
  if (!shape.a_vector) dims.push_back(shape.m);
  if (!shape.b_vector) dims.push_back(shape.n);
  shape.result = Shape(std::move(dims));
  return shape;
}

MatmulShape matmul_shape(const Shape& a, const Shape& b) {
  return a.rang() <= kMatrixDims && b.rang() <= kMatrixDims ? matmul_2d(a, b) : matmul_batched(a, b);
}

}  // namespace quorl::detail
