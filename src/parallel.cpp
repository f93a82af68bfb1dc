#include "parallel.h"

#include <fstream>
#include <string>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>

namespace quorl {

namespace {

thread_local int pieces_running = 0;

// Counts the pieces on this thread; a piece may start another loop, whose pieces nest.
struct RunningPiece {
  RunningPiece() { ++pieces_running; }
  ~RunningPiece() { --pieces_running; }
  RunningPiece(const RunningPiece&) = delete;
  RunningPiece& operator=(const RunningPiece&) = delete;
};

}  // namespace

int default_concurrency() { return tbb::info::default_concurrency(); }

bool inside_parallel_piece() { return pieces_running > 0; }

std::size_t cache_resident_bytes() {
  static const std::size_t bytes = [] {
    // The largest cache that the first core reports, 32 MiB where it reports none.
    std::size_t largest = 0;
    for (int index = 0;; ++index) {
      std::ifstream file("/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/size");
      std::size_t kib = 0;
      if (!(file >> kib)) break;
      largest = std::max(largest, kib << 10);
    }
    return (largest == 0 ? std::size_t{32} << 20 : largest) / 4 * 3;
  }();
  return bytes;
}

void detail::run_pieces(long begin, long end, long grain, Spread spread, std::size_t bytes, const void* body,
                        void (*call)(const void*, long, long)) {
  using Range = tbb::blocked_range<long>;
  const auto piece = [=](const Range& range) {
    const RunningPiece running;
    call(body, range.begin(), range.end());
  };
  // Below a few mebibytes a loop takes microseconds, and waiting for one given thread, late to wake or held
  // by other work, costs more than the cache saves.
  constexpr std::size_t kFixedFromBytes = std::size_t{4} << 20;
  if (spread == Spread::Fixed && pieces_running == 0 && bytes >= kFixedFromBytes &&
      bytes <= cache_resident_bytes()) {
    tbb::parallel_for(Range(begin, end, grain), piece, tbb::static_partitioner());
  } else {
    tbb::parallel_for(Range(begin, end, grain), piece, tbb::auto_partitioner());
  }
}

}  // namespace quorl
