// The plain parallel loops that the benchmark table measures element-wise work and column sums against: the
// machine's limit for a pass over the same buffers on the same cores. Each allocates its output on every
// call, as an operation of the library does, and returns its last element so that no pass can be left out.
//
// bench.py loads this library with ctypes and hands it the arrays behind its own operands.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// Elements of one piece of a parallel loop: a few pages of each operand.
constexpr long kGrain = 16384;

// An output buffer left uninitialized, as the library's own are.
std::unique_ptr<float[]> output(long n) {
  return std::unique_ptr<float[]>(new float[static_cast<std::size_t>(n)]);
}

}  // namespace

extern "C" {

/// out[i] = a[i] + b[i] for i < n.
float reference_add(const float* a, const float* b, long n) {
  const auto out = output(n);
  tbb::parallel_for(tbb::blocked_range<long>(0, n, kGrain), [&](const tbb::blocked_range<long>& range) {
    for (long i = range.begin(); i < range.end(); ++i) out[i] = a[i] + b[i];
  });
  return out[n - 1];
}

/// out[r, c] = a[r, c] * row[c] over `rows` rows of `columns`.
float reference_mul_row(const float* a, const float* row, long rows, long columns) {
  const auto out = output(rows * columns);
  const long rows_per_piece = std::max(1L, kGrain / columns);
  tbb::parallel_for(tbb::blocked_range<long>(0, rows, rows_per_piece),
                    [&](const tbb::blocked_range<long>& range) {
                      for (long r = range.begin(); r < range.end(); ++r) {
                        const float* in = a + r * columns;
                        float* to = out.get() + r * columns;
                        for (long c = 0; c < columns; ++c) to[c] = in[c] * row[c];
                      }
                    });
  return out[rows * columns - 1];
}

/// out[c] = the sum of a[r, c] over `rows` rows of `columns`. Each thread adds the rows that it is given into
/// its own sums in double, reading them as they lie in memory, and those sums are added up at the end.
float reference_column_sum(const float* a, long rows, long columns) {
  tbb::enumerable_thread_specific<std::vector<double>> partials(static_cast<std::size_t>(columns), 0.0);
  tbb::parallel_for(tbb::blocked_range<long>(0, rows, std::max(1L, kGrain / columns)),
                    [&](const tbb::blocked_range<long>& range) {
                      double* sums = partials.local().data();
                      for (long r = range.begin(); r < range.end(); ++r) {
                        const float* in = a + r * columns;
                        for (long c = 0; c < columns; ++c) sums[c] += in[c];
                      }
                    });
  std::vector<double> total(static_cast<std::size_t>(columns), 0.0);
  for (const std::vector<double>& sums : partials) {
    for (long c = 0; c < columns; ++c) total[c] += sums[c];
  }
  const auto out = output(columns);
  for (long c = 0; c < columns; ++c) out[c] = static_cast<float>(total[c]);
  return out[columns - 1];
}

}  // extern "C"
