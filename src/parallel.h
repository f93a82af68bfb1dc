#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

#include "quorl/math_utils.h"

// The only way in which the library spreads work over threads. A body gets the bounds (begin, end) of
// disjoint pieces that cover the range; what it throws reaches the caller. A range of at most one grain is a
// single direct call.
//
// A loop splits its range into one share per thread, and a call over the same range gives each thread the
// same share as the call before, where the machine's caches keep a thread's share near its core from one
// call to the next (`fixed_shares_pay`, src/cache_topology.h). Stealing pieces from call to call moves them
// between cores' caches and cost 2 to 4.5 times on work bound by memory. Other loops are balanced: small
// pieces, each taken by whichever thread frees up first. That is a loop inside a piece of another, whose
// other threads are busy; a loop over fewer bytes than a few mebibytes, or of items of unknown size; a loop
// whose shares the caches near each core do not keep, whose data comes from farther away wherever it runs;
// a loop that asks for it, whose items differ in cost; and the first loop after the pool has been idle long
// enough for its threads to sleep, which would otherwise wait for the last of them to wake.
namespace quorl {

/// Work on fewer bytes than this is not worth a task.
inline constexpr long kGrainBytes = 32768;

/// The number of hardware threads available to this process. Nothing that sets a result's bits may follow
/// it: a CPU mask or a container changes it.
int default_concurrency();

/// Work whose cut sets a result's bits, such as the tiles of a product, has at most this many parts, or a
/// whole multiple of it: a part per thread on 15 cores, and within a sixteenth of it on 8 or 16.
inline constexpr long kShares = 15;

/// The most bytes that stay in the last-level cache from one pass to the next: three quarters of it, as the
/// C library's copies judge, since other data needs the rest.
std::size_t cache_resident_bytes();

/// Whether a loop outside any other over `bytes` read and written in all takes fixed shares while the
/// pool's threads are awake. Each loop asks this anew, so that it follows the arena it runs in.
/// `reach` as for `fixed_shares_pay`.
bool takes_fixed_shares(std::size_t bytes, double reach = 1);

/// Whether the calling thread is running a piece of a parallel loop, so that the other threads have work.
bool inside_parallel_piece();

/// Whether this process is a child forked after the pool's first loop, whose threads stayed in the parent:
/// oneTBB's teardown would wait for them for good.
bool pool_stayed_in_parent();

/// Closes the pool for good, for the end of a process, whose teardown of oneTBB comes next: every loop
/// from then on runs on its calling thread alone, its range as one piece, with the same bits.
void close_pool();

/// Whether the loops of other threads that were in progress on the pool when it closed have ended.
bool pool_loops_ended();

/// What a thread, by its kernel id, is to the pool: none of its threads; one that runs no piece of the
/// library's loops now, and so spins or sleeps waiting for work, or runs code of the program's; or one that
/// runs a piece. A thread is the pool's once it joins the arena of a thread that began a loop (from that
/// thread's first), or runs a piece of a loop that another thread began, until it ends. For the end's
/// watchdog: it takes no lock and allocates nothing.
enum class PoolThread { None, Idle, InPiece };
PoolThread pool_thread(long thread);

/// Takes the calling thread, which ends, out of the pool's threads: for a thread that ends unwinding nothing,
/// whose id the kernel may give to a later thread. A thread that ends otherwise leaves by itself. It takes
/// no lock and allocates nothing.
void leave_the_pool();

/// How many threads may run the pieces of a loop started on the calling thread now.
int loop_threads();

/// The place of the thread running a piece among the `loop_threads()` of its loop, no two at once the same:
/// where a loop keeps a partial result per thread.
int loop_thread_index();

/// How the pieces of a loop go to the threads. Either way, a loop of known bytes past what the last-level
/// caches keep gives each thread a share of its own, cut alike on every call, whose rest the others take
/// when they end early.
enum class Spread {
  Fixed,     ///< one share of the range per thread, the same on every call, where the data suits it
  Balanced,  ///< small pieces, taken by whichever thread is free: for items of uneven cost
};

/// What a loop does at each element of its range with one operand of type `T`. A loop names every operand
/// it walks, and its partition judges from the bytes of them all.
template <class T>
struct Reads {
  using Element = T;
  static constexpr std::size_t kBytes = sizeof(T);
};

/// An operand written without being read.
template <class T>
struct Writes {
  using Element = T;
  static constexpr std::size_t kBytes = sizeof(T);
};

/// An operand read and then written back, as by an update in place.
template <class T>
struct Updates {
  using Element = T;
  static constexpr std::size_t kBytes = 2 * sizeof(T);
};

/// `Reads`, `Writes` or `Updates` of some element type.
template <class W>
concept Walk = requires {
  typename W::Element;
  W::kBytes;
};

namespace detail {

/// How long the pool's threads stay awake after an outermost loop: the first one after a longer pause is
/// balanced, whatever its spread.
inline constexpr long kPoolAwakeNanoseconds = 2'000'000;

/// The bytes that the latest loop started on this thread reported, for tests of what loops walk.
inline thread_local std::size_t latest_loop_bytes = 0;

/// Keeps the scheduler's templates out of every kernel's translation unit, for one indirect call per piece.
/// `bytes` is what the loop reads and writes in all, or 0 where that is not known.
void run_pieces(long begin, long end, long grain, Spread spread, std::size_t bytes, const void* body,
                void (*call)(const void*, long, long));

template <class Body>
void parallel_for_grain(long begin, long end, long grain, const Body& body, Spread spread = Spread::Fixed,
                        std::size_t bytes = 0) {
  latest_loop_bytes = bytes;
  if (end <= begin) return;
  if (end - begin <= grain) return body(begin, end);
  run_pieces(begin, end, grain, spread, bytes, &body, [](const void* erased, long first, long last) {
    (*static_cast<const Body*>(erased))(first, last);
  });
}

/// What a loop over `Walks` reads and writes in all, where it touches `elements[k]` distinct elements of
/// operand k: each counts once, however often the loop comes back to it.
template <Walk... Walks>
constexpr std::size_t bytes_of(const std::array<long, sizeof...(Walks)>& elements) {
  std::size_t bytes = 0;
  std::size_t k = 0;
  ((bytes += static_cast<std::size_t>(elements[k++]) * Walks::kBytes), ...);
  return bytes;
}

}  // namespace detail

/// The rows of `inner` elements that fill one grain, counted in elements of the widest of `T`: at least one.
template <class... T>
constexpr long grain_rows(long inner) {
  constexpr long kWidest = std::max({long{sizeof(T)}...});
  return std::max(1L, kGrainBytes / kWidest / inner);
}

/// Over pieces of at least `grain` of the range, in a loop that touches `elements[k]` distinct elements of
/// operand k among `First` and `Rest` in all: where the operands differ in size, as a broadcast row and the
/// matrix it goes down, or a reduction and its results.
template <Walk First, Walk... Rest, class Body>
void parallel_for_touching(long begin, long end, long grain, const Body& body, Spread spread,
                           const std::array<long, 1 + sizeof...(Rest)>& elements) {
  detail::parallel_for_grain(begin, end, grain, body, spread, detail::bytes_of<First, Rest...>(elements));
}

/// Over rows that each stand for `inner` elements of every operand in `First` and `Rest`, as
/// `parallel_for<Updates<float>, Reads<float>>` for `a += b`.
template <Walk First, Walk... Rest, class Body>
void parallel_for(long begin, long end, long inner, const Body& body, Spread spread = Spread::Fixed) {
  std::array<long, 1 + sizeof...(Rest)> every{};
  every.fill(std::max(0L, end - begin) * inner);
  parallel_for_touching<First, Rest...>(
      begin, end, grain_rows<typename First::Element, typename Rest::Element...>(inner), body, spread, every);
}

/// Over elements of every operand in `First` and `Rest`.
template <Walk First, Walk... Rest, class Body>
void parallel_for(long begin, long end, const Body& body) {
  parallel_for<First, Rest...>(begin, end, 1, body);
}

/// Over items that are each a large piece of work.
template <class Body>
void parallel_for(long begin, long end, const Body& body, Spread spread = Spread::Fixed) {
  detail::parallel_for_grain(begin, end, 1, body, spread);
}

/// Folds each piece with `body(begin, end, identity)` and the results, from left to right, with `join`. The
/// pieces depend on the range alone, so a floating-point result repeats bit for bit.
template <class V, class Body, class Join>
V parallel_reduce(long begin, long end, const V& identity, const Body& body, const Join& join) {
  // Pieces are measured in accumulators, not in elements read: their length sets how a sum groups.
  constexpr long kGrain = kGrainBytes / long{sizeof(V)};
  constexpr long kMaxPieces = 64;
  if (end <= begin) return identity;
  if (end - begin <= kGrain) return body(begin, end, identity);

  const long length = ceil_div(ceil_div(end - begin, kMaxPieces), kGrain) * kGrain;
  const long pieces = ceil_div(end - begin, length);
  std::array<V, kMaxPieces> partial{};
  // Balanced: so few pieces fall unevenly into one share per thread, and the loop waits for the largest.
  detail::parallel_for_grain(
      0, pieces, 1,
      [&](long first, long last) {
        for (long piece = first; piece < last; ++piece) {
          const long start = begin + piece * length;
          partial[piece] = body(start, std::min(start + length, end), identity);
        }
      },
      Spread::Balanced);
  V result = partial[0];
  for (long piece = 1; piece < pieces; ++piece) result = join(result, partial[piece]);
  return result;
}

}  // namespace quorl
