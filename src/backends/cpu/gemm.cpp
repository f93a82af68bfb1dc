#include "backends/cpu/gemm.h"

#include <cblas.h>

#include <algorithm>
#include <limits>
#include <type_traits>

#include "backends/cpu/blas_copy.h"
#include "parallel.h"
#include "process_end.h"
#include "quorl/exception.h"
#include "quorl/math_utils.h"

namespace quorl::cpu {
namespace {

constexpr long kBlasIntMax = std::numeric_limits<blasint>::max();

void check_blas_int(long value, const char* what) {
  QUORL_CHECK(value >= 0 && value <= kBlasIntMax, "gemm failed: ", what, " ", value, " exceeds ",
              kBlasIntMax);
}

CBLAS_TRANSPOSE flag(bool transposed) { return transposed ? CblasTrans : CblasNoTrans; }

// A task multiplies at least this much, so that each call to BLAS amortises its packing.
constexpr long kTaskFlops = long{1} << 20;
// A large product has at most this many rounds of kShares tiles, which keep 7 to 16 cores nearly as busy
// as 15.
constexpr long kMostRounds = 4;
// Tile sides stay multiples of this, which keeps BLAS on its full-width micro-kernels.
constexpr long kTileQuantum = 16;
// Packing one element of an operand costs about as much as this many multiply-adds: each tile packs its own
// rows of op(A) and columns of op(B).
constexpr long kPackCost = 8;

template <class T>
void blas_gemm(const GemmSize& size, const GemmOperand<T>& a, const GemmOperand<T>& b, T beta, T* c,
               long ldc) {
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

// The length of a tile along a side of `length` cut into `parts` pieces, a whole number of quanta.
long tile_side(long length, long parts) {
  return ceil_div(ceil_div(length, parts), kTileQuantum) * kTileQuantum;
}

// The sides of the tiles of an [m, n] product.
struct TileSides {
  long rows;
  long columns;
};

// The most tiles of a product: from its size alone, since BLAS gives other bits for another tile shape.
long tile_count(long flops) {
  const long tasks = std::max(1L, flops / kTaskFlops);
  if (tasks <= kShares) return tasks;
  return std::min(tasks / kShares, kMostRounds) * kShares;
}

// At most `tasks` tiles, all running at once, so the largest tile with its packing sets the time.
TileSides tile_sides(long m, long n, long tasks) {
  TileSides best{m, n};
  long best_cost = std::numeric_limits<long>::max();
  for (long row_parts = 1; row_parts <= std::min(tasks, ceil_div(m, kTileQuantum)); ++row_parts) {
    const long rows = tile_side(m, row_parts);
    const long column_parts = std::clamp(tasks / ceil_div(m, rows), 1L, ceil_div(n, kTileQuantum));
    const long columns = tile_side(n, column_parts);
    const long cost = rows * columns + kPackCost * (rows + columns);
    if (cost < best_cost) {
      best = {rows, columns};
      best_cost = cost;
    }
  }
  return best;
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
  check_blas_runs();
  const LibraryCall in_library;
  const long flops = 2 * size.m * size.n * std::max(size.k, 1L);
  const long tasks = tile_count(flops);
  // Inside a parallel loop the other threads are busy already, and tiles would only add packing.
  if (tasks == 1 || inside_parallel_piece()) return blas_gemm(size, a, b, beta, c, ldc);

  // Named fields, not a structured binding: clang 14 cannot capture one in the loop's lambda.
  const TileSides tiles = tile_sides(size.m, size.n, tasks);
  const long rows = tiles.rows;
  const long columns = tiles.columns;
  const long row_tiles = ceil_div(size.m, rows);
  const long column_tiles = ceil_div(size.n, columns);
  parallel_for(0, row_tiles * column_tiles, [&](long first, long last) {
    for (long tile = first; tile < last; ++tile) {
      const long row = tile / column_tiles * rows;
      const long column = tile % column_tiles * columns;
      // Row r of op(A) starts at row r of A, or at column r when A is read transposed; likewise for B.
      const GemmOperand<T> a_part{a.data + (a.transposed ? row : row * a.ld), a.ld, a.transposed};
      const GemmOperand<T> b_part{b.data + (b.transposed ? column * b.ld : column), b.ld, b.transposed};
      blas_gemm<T>({std::min(rows, size.m - row), std::min(columns, size.n - column), size.k}, a_part, b_part,
                   beta, c + row * ldc + column, ldc);
    }
  });
}

template void gemm(const GemmSize&, const GemmOperand<float>&, const GemmOperand<float>&, float, float*,
                   long);
template void gemm(const GemmSize&, const GemmOperand<double>&, const GemmOperand<double>&, double, double*,
                   long);

}  // namespace quorl::cpu
