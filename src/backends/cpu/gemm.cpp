#include "backends/cpu/gemm.h"

#include <cblas.h>

#include <limits>
#include <mutex>
#include <type_traits>

#include "quorl/exception.h"

namespace quorl::cpu {
namespace {

constexpr long kBlasIntMax = std::numeric_limits<blasint>::max();

void check_blas_int(long value, const char* what) {
  QUORL_CHECK(value >= 0 && value <= kBlasIntMax, "gemm failed: ", what, " ", value, " exceeds ",
              kBlasIntMax);
}

CBLAS_TRANSPOSE flag(bool transposed) { return transposed ? CblasTrans : CblasNoTrans; }

// Process-wide: the BLAS thread count is one setting for all threads.
struct BlasThreads {
  std::mutex mutex;
  long guards = 0;
  int saved = 1;
};
BlasThreads& blas_threads() {
  static BlasThreads threads;
  return threads;
}

}  // namespace

void check_gemm_size(const GemmSize& size) {
  check_blas_int(size.m, "size");
  check_blas_int(size.n, "size");
  check_blas_int(size.k, "size");
}

template <class T>
void gemm(const GemmSize& size, const GemmOperand<T>& a, const GemmOperand<T>& b, T beta, T* c, long ldc) {
  check_gemm_size(size);
  check_blas_int(a.ld, "leading dimension");
  check_blas_int(b.ld, "leading dimension");
  check_blas_int(ldc, "leading dimension");
  if (size.m == 0 || size.n == 0) return;
  const auto m = static_cast<blasint>(size.m);
  const auto n = static_cast<blasint>(size.n);
  const auto k = static_cast<blasint>(size.k);
  const auto lda = static_cast<blasint>(a.ld);
  const auto ldb = static_cast<blasint>(b.ld);
  const auto ldc32 = static_cast<blasint>(ldc);
  if constexpr (std::is_same_v<T, float>) {
    cblas_sgemm(CblasRowMajor, flag(a.transposed), flag(b.transposed), m, n, k, 1.0F, a.data, lda, b.data,
                ldb, beta, c, ldc32);
  } else {
    cblas_dgemm(CblasRowMajor, flag(a.transposed), flag(b.transposed), m, n, k, 1.0, a.data, lda, b.data, ldb,
                beta, c, ldc32);
  }
}

template void gemm(const GemmSize&, const GemmOperand<float>&, const GemmOperand<float>&, float, float*,
                   long);
template void gemm(const GemmSize&, const GemmOperand<double>&, const GemmOperand<double>&, double, double*,
                   long);

SingleThreadedBlas::SingleThreadedBlas() {
  BlasThreads& threads = blas_threads();
  std::lock_guard lock(threads.mutex);
  if (threads.guards++ == 0) {
    threads.saved = openblas_get_num_threads();
    openblas_set_num_threads(1);
  }
}

SingleThreadedBlas::~SingleThreadedBlas() {
  BlasThreads& threads = blas_threads();
  std::lock_guard lock(threads.mutex);
  if (--threads.guards == 0) openblas_set_num_threads(threads.saved);
}

}  // namespace quorl::cpu
