#pragma once

#include "quorl/shape.h"

// The shape rules of the matrix product, shared by the back ends. They read shapes only.
namespace quorl::detail {

/// What a product of two operands is made of: `batch` products of [m, k] by [k, n], item `i` of the result
/// taking item `i % a_items` of a and `i % b_items` of b.
struct MatmulShape {
  Shape result;
  long m = 0;
  long k = 0;
  long n = 0;
  long batch = 1;
  long a_items = 1;
  long b_items = 1;
  /// Whether a was a vector [k] (read as one row) or b a vector [k] (read as one column).
  bool a_vector = false;
  bool b_vector = false;
};

/// The product of operands of rank 1 or 2. Throws "matmul incompatible dimenstions " for inner sizes that
/// differ, and for rank 0.
MatmulShape matmul_2d(const Shape& a, const Shape& b);

/// The product when either operand stacks matrices over leading dimensions. Leading 1s aside, one list of
/// leading dimensions must end the other, and the operand with fewer items repeats over the other's; else
/// it throws "matmul wrong batch dimenstions ". Equal ranks need equal item counts.
MatmulShape matmul_batched(const Shape& a, const Shape& b);

/// `matmul_2d` or `matmul_batched`, as the ranks require.
MatmulShape matmul_shape(const Shape& a, const Shape& b);

}  // namespace quorl::detail
