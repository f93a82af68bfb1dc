#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

// Whether a loop stores a large result through the caches or streams it past them. Streaming saves the
// reads of lines only to be overwritten and keeps the caches for other data, but where the caches would
// have kept the result to the next call it sends every line to memory. The caches that the kernel reports
// do not tell which: a virtual machine may report one 32 MiB level while the caches behind it keep a copy
// of 64 MiB from call to call. So each kernel learns it from its own times. The choice sets no bits.
namespace quorl::cpu {

/// What streaming gains a kernel at each size of result, from the kernel's own times. The first calls of
/// each size try both stores in turn, two calls of each, twice, and the faster per byte is kept; the same
/// trial comes again at 64, 256, 1024… calls, so that a choice that other work skewed is made again while
/// the trials' cost fades. Calls may come from several threads at once and end in any order: a trial chooses
/// when the last of its timed calls ends, and a call of an earlier trial that ends during a later one is left
/// out.
class StoreChoice {
 public:
  /// A call as the choice judges it.
  struct Call {
    bool streams = false;  ///< whether the call streams its result
    int size = -1;         ///< its size class, or -1 below any that streams
    long place = -1;       ///< its place in a trial, or -1 outside one
    long trial = -1;       ///< the call of its size at which its trial began, for a call in a trial
    std::size_t bytes = 0;
    long started = 0;  ///< in nanoseconds, for a call in a trial
  };

  /// Calls that a trial takes.
  static constexpr long kTrialCalls = 8;

  /// How to store a result of `bytes`.
  Call begin(std::size_t bytes);

  /// Notes that `call` has ended, timing it where a trial needs it.
  void end(const Call& call);

  /// Notes that `call` took `nanoseconds`.
  void end(const Call& call, long nanoseconds);

 private:
  // Sizes apart by a factor of two, from `stream_threshold()`: a kernel's time per byte within one is alike.
  static constexpr int kSizes = 16;

  // What the latest trial to end a timed call has seen so far.
  struct Trial {
    long first_call = -1;
    // The fewest nanoseconds per mebibyte of plain and of streamed stores.
    std::array<long, 2> fastest{};
    long timed_ended = 0;
  };

  struct alignas(64) Size {
    std::atomic<long> calls{0};
    std::atomic<bool> streams{false};
    // Taken only as a timed call of a trial ends, so its cost fades with the trials'.
    std::mutex trial_mutex;
    Trial trial;
  };

  std::array<Size, kSizes> sizes_{};
};

}  // namespace quorl::cpu
