#pragma once

// The one way in which the CPU back end calls BLAS.
namespace quorl::cpu {

/// A matrix operand: row-major from `data` with `ld` elements from one row to the next, read as its
/// transpose when `transposed` is set.
template <class T>
struct GemmOperand {
  const T* data;
  long ld;
  bool transposed = false;
};

/// C [m, n] = op(A) [m, k] · op(B) [k, n].
struct GemmSize {
  long m;
  long n;
  long k;
};

/// C = op(A) · op(B) + beta · C for float or double, with C row-major and `ldc` apart; a large product is
/// spread over threads. Throws when a size or leading dimension exceeds the 32 bits of BLAS, or when
/// `OPENBLAS_CORETYPE` chose kernels that the processor can't run, before anything is written.
template <class T>
void gemm(const GemmSize& size, const GemmOperand<T>& a, const GemmOperand<T>& b, T beta, T* c, long ldc);

/// Throws when a product of these sizes cannot be handed to BLAS.
void check_gemm_size(const GemmSize& size);

}  // namespace quorl::cpu
