// The plain parallel loops that the benchmark table measures element-wise work, copies and column sums
// against: the best pass over the same buffers on the same cores that this machine gives a plain loop. Each
// thread takes the same share of the range on every call, so that a share that fits in the caches is found
// in the cache of the core that wrote it, and the output is the caller's, written again on every call. Each
// returns its last element so that no pass can be left out.
//
// bench.py loads this library with ctypes and hands it the arrays behind its own operands.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Elements of the smallest piece worth a task: a few pages of each operand.
constexpr long kGrain = 16384;

// Calls `body(begin, end)` over one share of [0, n) per thread, the same shares on every call.
template <class Body>
void for_shares(long n, long grain, const Body& body) {
  tbb::parallel_for(
      tbb::blocked_range<long>(0, n, grain),
      [&](const tbb::blocked_range<long>& range) { body(range.begin(), range.end()); },
      tbb::static_partitioner());
}

}  // namespace

extern "C" {

/// out[i] = a[i] + b[i] for i < n.
float reference_add(const float* a, const float* b, float* out, long n) {
  for_shares(n, kGrain, [&](long begin, long end) {
    for (long i = begin; i < end; ++i) out[i] = a[i] + b[i];
  });
  return out[n - 1];
}

/// out[r, c] = a[r, c] * row[c] over `rows` rows of `columns`.
float reference_mul_row(const float* a, const float* row, float* out, long rows, long columns) {
  for_shares(rows, std::max(1L, kGrain / columns), [&](long begin, long end) {
    for (long r = begin; r < end; ++r) {
      const float* in = a + r * columns;
      float* to = out + r * columns;
      for (long c = 0; c < columns; ++c) to[c] = in[c] * row[c];
    }
  });
  return out[rows * columns - 1];
}

/// out[i] = a[i] for i < n.
float reference_copy(const float* a, float* out, long n) {
  for_shares(n, kGrain, [&](long begin, long end) {
    std::memcpy(out + begin, a + begin, static_cast<std::size_t>(end - begin) * sizeof(float));
  });
  return out[n - 1];
}

/// out[c] = the sum of a[r, c] over `rows` rows of `columns`. Each thread adds the rows of its share into
/// its own sums in double, reading them as they lie in memory, and those sums are added up at the end.
float reference_column_sum(const float* a, float* out, long rows, long columns) {
  struct Sums {
    std::vector<double> of_columns;
    long call = -1;
  };
  // Kept from call to call, as the output is; a thread clears its own when it first joins a call.
  static tbb::enumerable_thread_specific<Sums> partials;
  static long calls = 0;
  const long call = calls++;
  for_shares(rows, std::max(1L, kGrain / columns), [&](long begin, long end) {
    Sums& local = partials.local();
    if (local.call != call) {
      local.of_columns.assign(static_cast<std::size_t>(columns), 0.0);
      local.call = call;
    }
    double* sums = local.of_columns.data();
    for (long r = begin; r < end; ++r) {
      const float* in = a + r * columns;
      for (long c = 0; c < columns; ++c) sums[c] += in[c];
    }
  });
  std::vector<double> total(static_cast<std::size_t>(columns), 0.0);
  for (const Sums& sums : partials) {
    if (sums.call != call) continue;
    for (long c = 0; c < columns; ++c) total[c] += sums.of_columns[c];
  }
  for (long c = 0; c < columns; ++c) out[c] = static_cast<float>(total[c]);
  return out[columns - 1];
}

}  // extern "C"
