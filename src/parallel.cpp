#include "parallel.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/cache_aligned_allocator.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include "cache_topology.h"
#include "quorl/dispatch/library_call.h"

namespace quorl {

namespace {

thread_local int pieces_running = 0;
// Pieces of loops on this thread that run on it alone, since the pool had closed when their loop began.
thread_local int pieces_alone = 0;

// Uses of the pool in progress on all threads, and on this one; and whether the pool has closed for good.
std::atomic<long> pool_uses{0};
thread_local long own_pool_uses = 0;
std::atomic<bool> pool_closed{false};

// The pool's threads as they joined the arena of a thread that began a loop, or ran their first piece of a
// loop that another thread began, each with the pieces that it runs now, on a cache line of its own: only
// the thread itself writes its entry, and frees it as it ends, since the kernel gives its id to a later
// thread. Where every entry is taken, a thread is not kept, and counts as none of the pool's.
struct alignas(64) PoolThreadEntry {
  std::atomic<long> thread{0};
  std::atomic<int> pieces{0};
};
constexpr std::size_t kKeptPoolThreads = 512;
constinit std::array<PoolThreadEntry, kKeptPoolThreads> pool_threads{};
// The entries in use lie below it.
std::atomic<std::size_t> pool_threads_in_use{0};

// The calling thread's entry. Plain thread-locals, which a thread can read as it ends unwinding nothing: a
// thread-local with a destructor is made on its first use, which allocates.
thread_local PoolThreadEntry* own_pool_entry = nullptr;
thread_local bool pool_entry_sought = false;

// Frees the calling thread's entry as it ends: made once it takes one.
struct PoolEntryRelease {
  PoolEntryRelease() = default;
  ~PoolEntryRelease() { leave_the_pool(); }
  PoolEntryRelease(const PoolEntryRelease&) = delete;
  PoolEntryRelease& operator=(const PoolEntryRelease&) = delete;
};

// Keeps the calling thread in the table.
PoolThreadEntry* keep_pool_thread() {
  if (pool_entry_sought) return own_pool_entry;
  pool_entry_sought = true;
  const long self = gettid();
  for (std::size_t i = 0; i < kKeptPoolThreads; ++i) {
    long none = 0;
    if (!pool_threads[i].thread.compare_exchange_strong(none, self, std::memory_order_acq_rel)) continue;
    std::size_t in_use = pool_threads_in_use.load(std::memory_order_relaxed);
    while (in_use <= i && !pool_threads_in_use.compare_exchange_weak(in_use, i + 1)) {
    }
    static thread_local const PoolEntryRelease release;
    (void)release;
    return own_pool_entry = &pool_threads[i];
  }
  return nullptr;
}

// The calling thread's entry where it runs a piece of a loop that it did not begin.
PoolThreadEntry* pool_entry() { return own_pool_uses > 0 ? own_pool_entry : keep_pool_thread(); }

// Keeps each worker that joins the arena of the thread that made it: one that wakes for a loop and finds no
// piece left spins waiting for work as one that ran pieces does.
class ArenaWatch final : public tbb::task_scheduler_observer {
 public:
  ArenaWatch() { observe(true); }
  void on_scheduler_entry(bool worker) override {
    if (worker) keep_pool_thread();
  }
  ArenaWatch* next_ended = nullptr;
};

// A use of the pool, which the pool's close waits for; none begins once it has closed. The count goes up
// before the look at the close, and the close is set before the look at the count, so that neither misses
// the other.
class PoolUse {
 public:
  PoolUse() {
    if (pool_closed.load()) return;
    pool_uses.fetch_add(1);
    ++own_pool_uses;
    open_ = !pool_closed.load();
    if (!open_) release();
  }
  ~PoolUse() {
    if (open_) release();
  }
  PoolUse(const PoolUse&) = delete;
  PoolUse& operator=(const PoolUse&) = delete;

  bool open() const { return open_; }

 private:
  static void release() {
    --own_pool_uses;
    pool_uses.fetch_sub(1, std::memory_order_release);
  }

  bool open_ = false;
};

// The concurrency that the pool reported last, for when it has closed.
std::atomic<int> latest_concurrency{1};

// Set at the pool's first loop. A child forked before it has no threads to miss, and starts a pool of its
// own.
std::atomic<bool> pool_started{false};

// Set in a child forked after the pool started, which has the forking thread only: the pool's threads
// stayed in the parent.
std::atomic<bool> forked_child{false};

// Sets only what it must: another thread of the parent may have held any lock at the fork.
void mark_child() {
  // The pool's threads stayed in the parent; the forking thread may have been one of them.
  for (PoolThreadEntry& entry : pool_threads) {
    entry.thread.store(0, std::memory_order_relaxed);
    entry.pieces.store(0, std::memory_order_relaxed);
  }
  pool_threads_in_use.store(0, std::memory_order_relaxed);
  own_pool_entry = nullptr;
  pool_entry_sought = false;
  if (!pool_started.load(std::memory_order_relaxed)) return;
  forked_child.store(true, std::memory_order_relaxed);
  pool_uses.store(own_pool_uses, std::memory_order_relaxed);
}

// The watches of ended threads' arenas. oneTBB lets an arena's watch go once the arena has ended, after the
// last of its threads left it, and a thread that begins loops then takes the watch over. Until then a watch
// is kept, where a thread of a forked child's parent may have held oneTBB's lock of the arena's watches, and
// reachable, since oneTBB's threads may still hold its record; those past the spare places are kept for good.
constexpr std::size_t kSpareWatches = 64;
constinit std::array<std::atomic<ArenaWatch*>, kSpareWatches> spare_watches{};
std::atomic<ArenaWatch*> ended_watches{nullptr};

// A watch whose arena has ended, taken out of its place; null where none is.
std::unique_ptr<ArenaWatch> take_spare_watch() {
  for (std::atomic<ArenaWatch*>& place : spare_watches) {
    ArenaWatch* spare = place.load(std::memory_order_acquire);
    if (spare != nullptr && !spare->is_observing() &&
        place.compare_exchange_strong(spare, nullptr, std::memory_order_acq_rel))
      return std::unique_ptr<ArenaWatch>(spare);
  }
  return nullptr;
}

void keep_ended_watch(ArenaWatch* ended) {
  for (std::atomic<ArenaWatch*>& place : spare_watches) {
    ArenaWatch* none = nullptr;
    if (place.compare_exchange_strong(none, ended, std::memory_order_acq_rel)) return;
  }
  ended->next_ended = ended_watches.load(std::memory_order_relaxed);
  while (!ended_watches.compare_exchange_weak(ended->next_ended, ended, std::memory_order_release,
                                              std::memory_order_relaxed)) {
  }
}

// The watch of the arena of a thread that begins loops, made at its first.
struct OwnArenaWatch {
  std::unique_ptr<ArenaWatch> watch;
  OwnArenaWatch() = default;
  ~OwnArenaWatch() {
    if (watch != nullptr) keep_ended_watch(watch.release());
  }
  OwnArenaWatch(const OwnArenaWatch&) = delete;
  OwnArenaWatch& operator=(const OwnArenaWatch&) = delete;
};
thread_local OwnArenaWatch own_arena_watch;

void watch_own_arena() {
  if (own_arena_watch.watch != nullptr) return;
  if ((own_arena_watch.watch = take_spare_watch()) != nullptr) return own_arena_watch.watch->observe(true);
  own_arena_watch.watch = std::make_unique<ArenaWatch>();
}

// A child forked after the pool started ends its exit at the library's teardown, as `_exit` does, after
// the program's exit handlers. oneTBB loads libtbbmalloc for its own objects at its first allocation, and
// the exit handler that it registers then would run before that end, on spin locks that another thread of
// the parent may have held at the fork (the pool's threads contend for them as they start), which have no
// fork handler. Loaded first of all as the library loads, which starts no thread, its handler comes before
// every one of the library's and of the program's, and so after the end.
__attribute__((constructor(101))) void load_the_allocator() {
  tbb::cache_aligned_allocator<char> allocator;
  allocator.deallocate(allocator.allocate(1), 1);
}

// Watched from the library's load, not from a function-local static at the first loop: a child forked
// while another thread was making one would wait on it for good.
[[maybe_unused]] const bool forks_watched = pthread_atfork(nullptr, nullptr, mark_child) == 0;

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
  RunningPiece() : entry(pool_entry()) { note(++pieces_running); }
  ~RunningPiece() { note(--pieces_running); }
  void note(int pieces) const {
    if (entry != nullptr) entry->pieces.store(pieces, std::memory_order_relaxed);
  }
  PoolThreadEntry* const entry;
  RunningPiece(const RunningPiece&) = delete;
  RunningPiece& operator=(const RunningPiece&) = delete;
};

// A loop's whole range as one piece on the calling thread: a body gives the same result over any cut of it.
struct RunningAlone : RunningPiece {
  RunningAlone() { ++pieces_alone; }
  ~RunningAlone() { --pieces_alone; }
  RunningAlone(const RunningAlone&) = delete;
  RunningAlone& operator=(const RunningAlone&) = delete;
};

// Pieces in each thread's share at most: enough that the others take a late thread's share in small steps.
constexpr long kPiecesPerShare = 8;

// The next piece of one share, on a cache line of its own.
struct alignas(64) NextPiece {
  std::atomic<long> piece{0};
};

// One share of the range for each thread, cut alike on every call, so that a thread finds the data of its
// share where it left it the call before. A thread that has ended its own share takes what is left of the
// next ones, a piece at a time, so that a thread late to start or slowed by other work holds nobody up.
template <class Piece>
void run_in_shares(long begin, long end, long grain, int threads, const Piece& piece) {
  const long length = end - begin;
  const long pieces = std::clamp(length / grain, 1L, threads * kPiecesPerShare);
  const auto start = [&](long p) { return begin + p * length / pieces; };
  const auto first_of = [&](int share) { return share * pieces / threads; };
  const auto next = std::make_unique<NextPiece[]>(static_cast<std::size_t>(threads));
  for (int share = 0; share < threads; ++share)
    next[share].piece.store(first_of(share), std::memory_order_relaxed);
  std::atomic<bool> failed{false};
  const auto take_shares_from = [&](int own) {
    for (int k = 0; k < threads; ++k) {
      const int share = (own + k) % threads;
      const long last = first_of(share + 1);
      for (long p = 0; !failed.load(std::memory_order_relaxed) &&
                       (p = next[share].piece.fetch_add(1, std::memory_order_relaxed)) < last;) {
        try {
          piece(start(p), start(p + 1));
        } catch (...) {
          failed.store(true, std::memory_order_relaxed);
          throw;
        }
      }
    }
  };
  tbb::parallel_for(
      tbb::blocked_range<int>(0, threads, 1),
      [&](const tbb::blocked_range<int>& shares) {
        for (int share = shares.begin(); share < shares.end(); ++share) take_shares_from(share);
      },
      tbb::static_partitioner());
}

}  // namespace

int default_concurrency() {
  const PoolUse pool;
  if (!pool.open()) return latest_concurrency.load(std::memory_order_relaxed);
  const int threads = tbb::info::default_concurrency();
  latest_concurrency.store(threads, std::memory_order_relaxed);
  return threads;
}

bool inside_parallel_piece() { return pieces_running > 0; }

bool pool_stayed_in_parent() { return forked_child.load(std::memory_order_relaxed); }

int loop_threads() {
  const PoolUse pool;
  return forked_child.load(std::memory_order_relaxed) || !pool.open()
             ? 1
             : tbb::this_task_arena::max_concurrency();
}

int loop_thread_index() {
  // A forked child, or a loop begun once the pool had closed, runs on its calling thread alone.
  if (forked_child.load(std::memory_order_relaxed) || pieces_alone > 0) return 0;
  return std::max(0, tbb::this_task_arena::current_thread_index());
}

void close_pool() { pool_closed.store(true); }

bool pool_loops_ended() { return pool_uses.load() <= own_pool_uses; }

PoolThread pool_thread(long thread) {
  const std::size_t in_use = std::min(pool_threads_in_use.load(std::memory_order_acquire), kKeptPoolThreads);
  for (std::size_t i = 0; i < in_use; ++i) {
    const PoolThreadEntry& entry = pool_threads[i];
    if (entry.thread.load(std::memory_order_acquire) != thread) continue;
    return entry.pieces.load(std::memory_order_relaxed) > 0 ? PoolThread::InPiece : PoolThread::Idle;
  }
  return PoolThread::None;
}

void leave_the_pool() {
  if (own_pool_entry == nullptr) return;
  own_pool_entry->pieces.store(0, std::memory_order_relaxed);
  own_pool_entry->thread.store(0, std::memory_order_release);
  own_pool_entry = nullptr;
}

std::size_t cache_resident_bytes() { return machine_caches().last_level_bytes / 4 * 3; }

bool takes_fixed_shares(std::size_t bytes, double reach) {
  const PoolUse pool;
  return pool.open() &&
         fixed_shares_pay(machine_caches(), tbb::this_task_arena::max_concurrency(), bytes, reach);
}

void detail::run_pieces(long begin, long end, long grain, Spread spread, std::size_t bytes, const void* body,
                        void (*call)(const void*, long, long)) {
  const LibraryCall in_library;
  const PoolUse pool;
  if (forked_child.load(std::memory_order_relaxed) || !pool.open()) {
    const RunningAlone alone;
    call(body, begin, end);
    return;
  }
  if (!pool_started.load(std::memory_order_relaxed)) pool_started.store(true, std::memory_order_relaxed);
  using Range = tbb::blocked_range<long>;
  const auto piece = [=](long first, long last) {
    const RunningPiece running;
    call(body, first, last);
  };
  const auto range_piece = [&](const Range& range) { piece(range.begin(), range.end()); };
  if (pieces_running > 0)
    return tbb::parallel_for(Range(begin, end, grain), range_piece, tbb::auto_partitioner());
  const LoopEnd loop_end;
  watch_own_arena();
  // The pool's threads go to sleep after a pause. The first loop after it waits for every one of them to
  // wake if each has a share, for longer than the cache saves; balanced, it starts on the threads that are
  // awake.
  const bool awake =
      now_in_nanoseconds() - last_loop_end.load(std::memory_order_relaxed) < detail::kPoolAwakeNanoseconds;
  const int threads = tbb::this_task_arena::max_concurrency();
  if (awake && spread == Spread::Fixed && fixed_shares_pay(machine_caches(), threads, bytes)) {
    return tbb::parallel_for(Range(begin, end, grain), range_piece, tbb::static_partitioner());
  }
  // Past what the caches that the kernel reports keep, a machine may keep more than it reports: the EPYC's
  // 4096² sum(0), 64 MiB, took 0.50 to 0.62 ms in shares against 1.24 to 1.35 balanced. Where nothing is
  // kept, shares cost nothing: a plain column sum over four such tensors in turn took 1.46 against 1.59 ms.
  if (awake && past_last_level(machine_caches(), threads, bytes)) {
    return run_in_shares(begin, end, grain, threads, piece);
  }
  tbb::parallel_for(Range(begin, end, grain), range_piece, tbb::auto_partitioner());
}

}  // namespace quorl
