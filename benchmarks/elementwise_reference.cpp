// The plain parallel loops that the benchmark table measures element-wise work, copies, column reductions
// and the transposed copy against: the best pass over the same buffers on the same cores that this machine
// gives a plain loop. Each loop runs either with the same share of the range for each thread on every call
// (`balanced` 0), so that a share that fits in a cache is found in the cache of the core that wrote it, or
// with small pieces that free threads take (`balanced` 1). Which of the two is faster depends on the
// machine's caches and the loop's bytes, so bench.py times both and holds our side to the faster. The output
// is the caller's, written again on every call. Each returns its last element so that no pass can be left
// out.
//
// bench.py loads this library with ctypes and hands it the arrays behind its own operands.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/blocked_range2d.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Elements of the smallest piece worth a task: a few pages of each operand.
constexpr long kGrain = 16384;

// Side of the square tiles of the transposed copy: a tile of each side stays in the first-level cache.
constexpr long kTile = 32;

// Calls `body(begin, end)` over pieces of [0, n).
template <class Range, class Body>
void for_pieces(const Range& range, int balanced, const Body& body) {
  if (balanced) {
    tbb::parallel_for(range, body, tbb::auto_partitioner());
  } else {
    tbb::parallel_for(range, body, tbb::static_partitioner());
  }
}

template <class Body>
void for_rows(long n, long grain, int balanced, const Body& body) {
  for_pieces(tbb::blocked_range<long>(0, n, grain), balanced,
             [&](const tbb::blocked_range<long>& range) { body(range.begin(), range.end()); });
}

// out[c] = fold of a[r, c] over `rows` rows of `columns`, each thread folding the rows of its pieces into
// its own partial row in `Acc`, reading them as they lie in memory; the partials are folded at the end.
template <class Acc, class Fold>
float column_fold(const float* a, float* out, long rows, long columns, int balanced, Acc identity,
                  Fold fold) {
  struct Partial {
    std::vector<Acc> of_columns;
    long call = -1;
  };
  // Kept from call to call, as the output is; a thread clears its own when it first joins a call.
  static tbb::enumerable_thread_specific<Partial> partials;
  static long calls = 0;
  const long call = calls++;
  for_rows(rows, std::max(1L, kGrain / columns), balanced, [&](long begin, long end) {
    Partial& local = partials.local();
    if (local.call != call) {
      local.of_columns.assign(static_cast<std::size_t>(columns), identity);
      local.call = call;
    }
    Acc* acc = local.of_columns.data();
    for (long r = begin; r < end; ++r) {
      const float* in = a + r * columns;
      for (long c = 0; c < columns; ++c) acc[c] = fold(acc[c], Acc(in[c]));
    }
  });
  std::vector<Acc> total(static_cast<std::size_t>(columns), identity);
  for (const Partial& partial : partials) {
    if (partial.call != call) continue;
    for (long c = 0; c < columns; ++c) total[c] = fold(total[c], partial.of_columns[c]);
  }
  for (long c = 0; c < columns; ++c) out[c] = static_cast<float>(total[c]);
  return out[columns - 1];
}

}  // namespace

extern "C" {

/// out[i] = a[i] + b[i] for i < n.
float reference_add(const float* a, const float* b, float* out, long n, int balanced) {
  for_rows(n, kGrain, balanced, [&](long begin, long end) {
    for (long i = begin; i < end; ++i) out[i] = a[i] + b[i];
  });
  return out[n - 1];
}

/// out[r, c] = a[r, c] * row[c] over `rows` rows of `columns`.
float reference_mul_row(const float* a, const float* row, float* out, long rows, long columns, int balanced) {
  for_rows(rows, std::max(1L, kGrain / columns), balanced, [&](long begin, long end) {
    for (long r = begin; r < end; ++r) {
      const float* in = a + r * columns;
      float* to = out + r * columns;
      for (long c = 0; c < columns; ++c) to[c] = in[c] * row[c];
    }
  });
  return out[rows * columns - 1];
}

/// out[i] = a[i] for i < n, each piece by the C library's memcpy.
float reference_copy(const float* a, float* out, long n, int balanced) {
  for_rows(n, kGrain, balanced, [&](long begin, long end) {
    std::memcpy(out + begin, a + begin, static_cast<std::size_t>(end - begin) * sizeof(float));
  });
  return out[n - 1];
}

/// out[c] = the sum of a[r, c] over `rows` rows of `columns`, added in double.
float reference_column_sum(const float* a, float* out, long rows, long columns, int balanced) {
  return column_fold(a, out, rows, columns, balanced, 0.0, [](double x, double y) { return x + y; });
}

/// out[c] = the largest a[r, c] over `rows` rows of `columns` (no NaN).
float reference_column_max(const float* a, float* out, long rows, long columns, int balanced) {
  return column_fold(a, out, rows, columns, balanced, -std::numeric_limits<float>::infinity(),
                     [](float x, float y) { return std::max(x, y); });
}

/// out[c, r] = a[r, c] for a of `rows` rows of `columns`, in square tiles of 4 × 4 blocks that the vector
/// registers transpose; each piece is a block of tiles.
float reference_transpose(const float* a, float* out, long rows, long columns, int balanced) {
  using Tiles = tbb::blocked_range2d<long>;
  for_pieces(Tiles(0, rows, kTile, 0, columns, kTile), balanced, [&](const Tiles& tiles) {
    for (long r0 = tiles.rows().begin(); r0 < tiles.rows().end(); r0 += kTile) {
      for (long c0 = tiles.cols().begin(); c0 < tiles.cols().end(); c0 += kTile) {
        const long r1 = std::min(r0 + kTile, tiles.rows().end());
        const long c1 = std::min(c0 + kTile, tiles.cols().end());
        // Down the columns of a, so that the stores go along the rows of out.
        const long c_blocks = c0 + (c1 - c0) / 4 * 4;
        const long r_blocks = r0 + (r1 - r0) / 4 * 4;
        for (long c = c0; c < c_blocks; c += 4) {
          for (long r = r0; r < r_blocks; r += 4) {
            __m128 row0 = _mm_loadu_ps(a + r * columns + c);
            __m128 row1 = _mm_loadu_ps(a + (r + 1) * columns + c);
            __m128 row2 = _mm_loadu_ps(a + (r + 2) * columns + c);
            __m128 row3 = _mm_loadu_ps(a + (r + 3) * columns + c);
            _MM_TRANSPOSE4_PS(row0, row1, row2, row3);
            _mm_storeu_ps(out + c * rows + r, row0);
            _mm_storeu_ps(out + (c + 1) * rows + r, row1);
            _mm_storeu_ps(out + (c + 2) * rows + r, row2);
            _mm_storeu_ps(out + (c + 3) * rows + r, row3);
          }
        }
        for (long c = c0; c < c1; ++c) {
          const long r_from = c < c_blocks ? r_blocks : r0;
          for (long r = r_from; r < r1; ++r) out[c * rows + r] = a[r * columns + c];
        }
      }
    }
  });
  return out[rows * columns - 1];
}

}  // extern "C"
