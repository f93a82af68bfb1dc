#include "parallel.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include "cache_topology.h"

namespace quorl {

namespace {

thread_local int pieces_running = 0;

// Set in a child forked after the pool started, which has the forking thread only: the pool's threads
// stayed in the parent.
std::atomic<bool> forked_child{false};

// The earlier handlers are skipped, the C++ library's flush of its standard streams among them.
void end_before_earlier_handlers(int status, void* /*unused*/) {
  for (std::ostream* stream : {&std::cout, &std::cerr, &std::clog}) stream->flush();
  for (std::wostream* stream : {&std::wcout, &std::wcerr, &std::wclog}) stream->flush();
  std::fflush(nullptr);
  _exit(status);
}

// oneTBB's exit handler would wait for the pool's threads.
void mark_child() {
  forked_child.store(true, std::memory_order_relaxed);
  end_exit_before_earlier_handlers();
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

// The pieces that each thread ran in one loop of the calling thread, keyed by the loop's body and range,
// to be offered to the same threads when the loop runs again.
using Call = void (*)(const void*, long, long);

struct Replay {
  Call call = nullptr;
  long length = 0;
  long grain = 0;
  std::unique_ptr<tbb::affinity_partitioner> pieces;
};

// A few loops of each calling thread, replaced in turn: a training step runs a handful this large.
constexpr std::size_t kReplays = 16;

struct Replays {
  std::array<Replay, kReplays> loops;
  std::size_t next = 0;

  tbb::affinity_partitioner& of(Call call, long length, long grain) {
    for (Replay& replay : loops) {
      if (replay.call == call && replay.length == length && replay.grain == grain) return *replay.pieces;
    }
    Replay& replay = loops[next];
    next = (next + 1) % kReplays;
    replay = Replay{call, length, grain, std::make_unique<tbb::affinity_partitioner>()};
    return *replay.pieces;
  }
};

}  // namespace

int default_concurrency() { return tbb::info::default_concurrency(); }

bool inside_parallel_piece() { return pieces_running > 0; }

int loop_threads() {
  return forked_child.load(std::memory_order_relaxed) ? 1 : tbb::this_task_arena::max_concurrency();
}

int loop_thread_index() {
  // A forked child runs a loop on its calling thread alone.
  if (forked_child.load(std::memory_order_relaxed)) return 0;
  return std::max(0, tbb::this_task_arena::current_thread_index());
}

void end_exit_before_earlier_handlers() { on_exit(end_before_earlier_handlers, nullptr); }

std::size_t cache_resident_bytes() { return machine_caches().last_level_bytes / 4 * 3; }

bool takes_fixed_shares(std::size_t bytes, double reach) {
  return fixed_shares_pay(machine_caches(), tbb::this_task_arena::max_concurrency(), bytes, reach);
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
  // The pool's threads go to sleep after this long without work. The first loop after it waits for every
  // one of them to wake if each has a fixed share, for longer than the cache saves; balanced, it starts on
  // the threads that are awake.
  constexpr long kThreadsAwakeNanoseconds = 2'000'000;
  if (pieces_running > 0) {
    tbb::parallel_for(Range(begin, end, grain), piece, tbb::auto_partitioner());
    return;
  }
  const LoopEnd loop_end;
  if (spread == Spread::Fixed && takes_fixed_shares(bytes) &&
      now_in_nanoseconds() - last_loop_end.load(std::memory_order_relaxed) < kThreadsAwakeNanoseconds) {
    tbb::parallel_for(Range(begin, end, grain), piece, tbb::static_partitioner());
  } else if (past_last_level(machine_caches(), tbb::this_task_arena::max_concurrency(), bytes)) {
    // No cache that the kernel reports keeps this loop, yet a machine may keep more than it reports: the
    // EPYC's 4096² sum(0) took 0.57 to 0.82 ms when each thread had the pieces it had before, against 1.1
    // to 1.6 balanced. A thread that is free still takes any piece, so where nothing was kept this is
    // balanced: over four such tensors in turn, 1.71 against 1.74 ms.
    thread_local Replays replays;
    tbb::parallel_for(Range(begin, end, grain), piece, replays.of(call, end - begin, grain));
  } else {
    tbb::parallel_for(Range(begin, end, grain), piece, tbb::auto_partitioner());
  }
}

}  // namespace quorl
