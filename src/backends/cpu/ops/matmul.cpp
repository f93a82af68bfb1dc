#include <memory>
#include <vector>

#include "backends/common/matmul_shape.h"
#include "backends/cpu/access.h"
#include "backends/cpu/gemm.h"
#include "parallel.h"
#include "quorl/backends/cpu/tensorimpl.h"

namespace quorl::cpu {
namespace {

using Ptr = DeviceTensor::Ptr;

// Items smaller than this many multiply-adds run side by side, each product on its own thread.
constexpr long kSmallProduct = 1L << 18;

// How BLAS reads the matrices of one operand: the first from `data`, the others at `items` from it.
template <class T>
struct Matrices {
  Tensor holder;  // Keeps a contiguous copy alive.
  const T* data = nullptr;
  long ld = 1;
  bool transposed = false;
  std::vector<long> items;
};

struct Addressing {
  long ld;
  bool transposed;
};

// Whether BLAS can read a [rows, cols] matrix with these strides as it lies, and how.
bool addressable(long rows, long cols, long row_stride, long col_stride, Addressing& how) {
  if (rows == 1 && cols == 1) {
    how = {1, false};
  } else if (rows == 1) {
    if (col_stride == 1) {
      how = {cols, false};
    } else if (col_stride > 1) {
      how = {col_stride, true};
    } else {
      return false;
    }
  } else if (cols == 1) {
    if (row_stride < 1) return false;
    how = {row_stride, false};
  } else if (col_stride == 1 && row_stride >= cols) {
    how = {row_stride, false};
  } else if (row_stride == 1 && col_stride >= rows) {
    how = {col_stride, true};
  } else {
    return false;
  }
  return true;
}

// The buffer position of every item of the leading dimensions, relative to the first.
std::vector<long> item_offsets(const TensorProperties& props, long matrix_dims, long count) {
  const long lead = props.shape().rang() - matrix_dims;
  std::vector<long> offsets(count, 0);
  long period = 1;
  for (long d = lead - 1; d >= 0; --d) {
    const long size = props.shape().dim(d);
    const long stride = props.strides()[d];
    for (long item = 0; item < count; ++item) offsets[item] += (item / period) % size * stride;
    period *= size;
  }
  return offsets;
}

template <class T>
Matrices<T> matrices_of(const TensorImpl& tensor, long rows, long cols, long items) {
  Matrices<T> matrices;
  const TensorProperties* props = &tensor.properties();
  const long rank = props->shape().rang();
  const long matrix_dims = rank == 1 ? 1 : 2;
  const long row_stride = rank == 1 ? props->strides()[0] : props->strides()[rank - 2];
  const long col_stride = props->strides()[rank - 1];
  // A vector a is one row and a vector b one column, so its stride serves as either.
  Addressing how{};
  bool direct = rank == 1 ? addressable(rows, cols, row_stride, row_stride, how)
                          : addressable(rows, cols, row_stride, col_stride, how);
  if (direct) {
    matrices.data = elements<T>(tensor);
  } else {
    matrices.holder = row_major(tensor);
    props = &matrices.holder.properties();
    matrices.data = elements<T>(matrices.holder);
    how = {cols, false};
  }
  matrices.ld = how.ld;
  matrices.transposed = how.transposed;
  matrices.items = item_offsets(*props, matrix_dims, items);
  return matrices;
}

// Whether the rows of every item of `tensor` follow one another `row_stride` apart, so that a stack of
// [m, k] matrices is one [items·m, k] matrix.
bool rows_merge(const TensorProperties& props, long& row_stride) {
  const long rank = props.shape().rang();
  long expected = 0;
  bool first = true;
  for (long d = rank - 2; d >= 0; --d) {
    const long size = props.shape().dim(d);
    if (size == 1) continue;
    if (first) {
      row_stride = props.strides()[d];
      expected = row_stride * size;
      first = false;
    } else if (props.strides()[d] != expected) {
      return false;
    } else {
      expected *= size;
    }
  }
  return !first;
}

// Both operands stored as column-major matrices: the product is too, as in the transposed problem.
bool column_major(const TensorProperties& props) {
  const Shape& shape = props.shape();
  if (shape.rang() != 2 || shape.dim(0) == 1 || shape.dim(1) == 1) return false;
  return props.strides()[0] == 1 && props.strides()[1] == shape.dim(0);
}

template <class T>
Ptr column_major_product(const TensorImpl& a, const TensorImpl& b, const quorl::detail::MatmulShape& shape) {
  const long m = shape.m;
  const long n = shape.n;
  // Allocated as [n, m] and handed out as its transpose, with strides [1, m].
  std::shared_ptr<TensorImpl> result = detail::make_empty_tensor(a.properties().dense({n, m}));
  // Cᵀ = Bᵀ · Aᵀ, and each transpose is a row-major matrix as it lies.
  gemm<T>({n, m, shape.k}, {elements<T>(b), b.properties().strides()[1]},
          {elements<T>(a), a.properties().strides()[1]}, T{0}, mutable_elements<T>(*result), m);
  return result->transpose2d();
}

template <class T>
Ptr product(const TensorImpl& a, const TensorImpl& b, const quorl::detail::MatmulShape& shape) {
  if (column_major(a.properties()) && column_major(b.properties()))
    return column_major_product<T>(a, b, shape);

  const long m = shape.m;
  const long n = shape.n;
  const long k = shape.k;
  std::shared_ptr<TensorImpl> result = detail::make_empty_tensor(a.properties().dense(shape.result));
  T* c = mutable_elements<T>(*result);

  long merged_stride = 0;
  if (shape.batch > 1 && shape.b_items == 1 && !shape.a_vector && a.properties().strides().back() == 1 &&
      rows_merge(a.properties(), merged_stride) && merged_stride >= k) {
    // A stack times one matrix is one product of all the stack's rows.
    const Matrices<T> right = matrices_of<T>(b, k, n, 1);
    gemm<T>({shape.batch * m, n, k}, {elements<T>(a), merged_stride},
            {right.data, right.ld, right.transposed}, T{0}, c, n);
    return result;
  }

  const Matrices<T> left = matrices_of<T>(a, m, k, shape.a_items);
  const Matrices<T> right = matrices_of<T>(b, k, n, shape.b_items);
  const auto run = [&](long first, long last) {
    for (long item = first; item < last; ++item) {
      const GemmOperand<T> lhs{left.data + left.items[item % shape.a_items], left.ld, left.transposed};
      const GemmOperand<T> rhs{right.data + right.items[item % shape.b_items], right.ld, right.transposed};
      gemm<T>({m, n, k}, lhs, rhs, T{0}, c + item * m * n, n);
    }
  };
  if (shape.batch > 1 && m * n * k < kSmallProduct) {
    parallel_for(0, shape.batch, run);
  } else {
    run(0, shape.batch);
  }
  return result;
}

}  // namespace

Ptr TensorImpl::matmul(const DeviceTensor& other) const {
  check_on_cpu(*this, other);
  const TensorImpl& b = impl_of(other);
  const quorl::detail::MatmulShape shape =
      quorl::detail::matmul_shape(props_.shape(), b.properties().shape());
  const dtype_t dtype = props_.dtype();
  QUORL_CHECK(dtype != dtype_t::Bool, "a.properties().dtype() is not supported in currect context");
  QUORL_CHECK(b.properties().dtype() == dtype, "const_data_ptr failed: invalid dtype ", dtype, " ~ ",
              b.properties().dtype());
  QUORL_CHECK(FloatTypes::contains(dtype), "gemm doesn't support {}", dtype);
  check_gemm_size({shape.m, shape.n, shape.k});
  return DTYPE_SWITCH(dtype, FloatTypes, [&]<class T>() { return product<T>(*this, b, shape); });
}

}  // namespace quorl::cpu
