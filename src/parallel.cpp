#include "parallel.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>

namespace quorl {

namespace {

thread_local int pieces_running = 0;

// Set in a child forked after the pool started, which has the forking thread only: the pool's threads
// stayed in the parent.
std::atomic<bool> forked_child{false};

void end_without_inherited_handlers(int status, void* /*unused*/) {
  std::fflush(nullptr);
  _exit(status);
}

// oneTBB's exit handler would wait for the pool's threads.
void mark_child() {
  forked_child.store(true, std::memory_order_relaxed);
  skip_inherited_exit_handlers();
}

// A child forked before the pool's first loop has no threads to miss, and starts a pool of its own.
bool watch_forks() { return pthread_atfork(nullptr, nullptr, mark_child) == 0; }

long now_in_nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// When the latest outermost loop ended, from any thread.
std::atomic<long> last_loop_end{0};

// Notes the end of an outermost loop, however it ends.
struct LoopEnd {
  LoopEnd() = default;
  ~LoopEnd() { last_loop_end.store(now_in_nanoseconds(), std::memory_order_relaxed); }
  LoopEnd(const LoopEnd&) = delete;
  LoopEnd& operator=(const LoopEnd&) = delete;
};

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

void skip_inherited_exit_handlers() { on_exit(end_without_inherited_handlers, nullptr); }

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
  // A body gives the same result over any cut of its range, so one call covers it all.
  if (forked_child.load(std::memory_order_relaxed)) {
    const RunningPiece running;
    call(body, begin, end);
    return;
  }
  [[maybe_unused]] static const bool forks_watched = watch_forks();
  using Range = tbb::blocked_range<long>;
  const auto piece = [=](const Range& range) {
    const RunningPiece running;
    call(body, range.begin(), range.end());
  };
  // Below a few mebibytes a loop takes microseconds, and waiting for one given thread, late to wake or held
  // by other work, costs more than the cache saves.
  constexpr std::size_t kFixedFromBytes = std::size_t{4} << 20;
  // The pool's threads go to sleep after this long without work. The first loop after it waits for every
  // one of them to wake if each has a fixed share, for longer than the cache saves; balanced, it starts on
  // the threads that are awake.
  constexpr long kThreadsAwakeNanoseconds = 2'000'000;
  if (pieces_running > 0) {
    tbb::parallel_for(Range(begin, end, grain), piece, tbb::auto_partitioner());
    return;
  }
  const LoopEnd loop_end;
  if (spread == Spread::Fixed && bytes >= kFixedFromBytes && bytes <= cache_resident_bytes() &&
      now_in_nanoseconds() - last_loop_end.load(std::memory_order_relaxed) < kThreadsAwakeNanoseconds) {
    tbb::parallel_for(Range(begin, end, grain), piece, tbb::static_partitioner());
  } else {
    tbb::parallel_for(Range(begin, end, grain), piece, tbb::auto_partitioner());
  }
}

}  // namespace quorl
