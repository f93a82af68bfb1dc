#pragma once

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <string_view>

// The end's watchdog: it reads the process from /proc while the exiting thread waits on threads that the end
// stopped, and tells the end when nothing progresses (docs/architecture.md, "The end of a process").
namespace quorl {

/// The threads that the end ended, by kernel id, kept as it ends them: every lock that one held stays held.
/// It allocates and locks nothing; past its capacity an id is not kept.
class EndedThreads {
 public:
  void add(long thread) {
    const std::size_t index = size_.fetch_add(1, std::memory_order_relaxed);
    if (index < kCapacity) ids_[index].store(thread, std::memory_order_release);
  }

  bool contains(long thread) const {
    const std::size_t size = std::min(size_.load(std::memory_order_relaxed), kCapacity);
    for (std::size_t i = 0; i < size; ++i) {
      if (ids_[i].load(std::memory_order_acquire) == thread) return true;
    }
    return false;
  }

 private:
  static constexpr std::size_t kCapacity = 4096;
  std::array<std::atomic<long>, kCapacity> ids_{};
  std::atomic<std::size_t> size_{0};
};

/// Watches the process for good from the calling thread, where `exiting_thread` ends the process and the end
/// ended `ended`, and calls `cut` with the reason once the end is stuck; returns where the process's state
/// can't be read. It allocates nothing, since a thread that the end stopped may hold the allocator's lock,
/// and keeps its tables off its thread's stack. One watch at a time in a process.
void watch_for_stuck_end(pid_t exiting_thread, const EndedThreads& ended, void (*cut)(std::string_view why));

// The parsers of /proc's texts, each given a text ended by a nul.

/// Whether a `stat` text shows its thread runnable: running, or waiting for a CPU.
bool shows_runnable(const char* stat);

/// Whether a `stat` text shows its thread gone: a zombie, or dead. So is the process's first thread once it
/// has ended, which the task folder still lists until the process ends.
bool shows_ended(const char* stat);

/// The bytes that an `io` text counts, read and written, to storage too; -1 where it isn't one.
long io_bytes(const char* io);

/// How long a thread has run, in nanoseconds, and in how many turns on a CPU, from `schedstat`.
struct Schedule {
  long ran = 0;
  long turns = 0;
};
bool read_schedule(const char* schedstat, Schedule& schedule);

/// What a `syscall` text shows a thread in: running or ready to run, a sleep or a wait on other threads
/// (a `futex` wait: a lock, a condition, a join, with a timeout or not), or any other call.
enum class ThreadCall { Unknown, Running, Sleep, Wait, Other };
ThreadCall read_call(const char* syscall);

/// A `futex` wait with no timeout, which only another thread ends: its word's address, the operation and
/// the value that the word held as the wait began.
struct FutexWait {
  unsigned long address = 0;
  unsigned long operation = 0;
  unsigned long value = 0;
};

/// Reads a `syscall` text that shows a `futex` wait with no timeout.
bool read_untimed_wait(const char* syscall, FutexWait& wait);

/// The fields of the C library's `pthread_mutex_t`, as its public header lays them out.
struct MutexFields {
  int lock = 0;
  unsigned int count = 0;
  int owner = 0;  ///< the kernel id of the thread that holds it
  unsigned int users = 0;
  int kind = 0;
};

/// The thread that holds the mutex `fields`, which `wait` waits to lock, where both are of a plain
/// process-private mutex (normal, recursive or error-checking, as `std::mutex`, `std::recursive_mutex` and
/// `std::timed_mutex` are): only that thread lets it go. 0 for any other wait or kind of lock (robust and
/// priority-inheriting mutexes, which the kernel hands on, read-write locks, conditions, semaphores).
long mutex_holder(const FutexWait& wait, const MutexFields& fields);

/// The thread that `wait` joins, where its word, which holds `word` now, is that thread's id as a join
/// waits on it until the kernel clears it at the thread's end; 0 otherwise.
long joined_thread(const FutexWait& wait, unsigned int word);

/// What the watchdog saw of one thread since its count began.
struct ThreadLooks {
  int seen = 0;      ///< looks that found it
  int runnable = 0;  ///< looks that found it running or waiting for a CPU
  /// Of those, looks at which the library's pool knew it for one of its threads that ran no piece of the
  /// library's loops, as its idle threads spin for work.
  int idle_in_pool = 0;
  /// Its schedule from the first look that found it runnable to the latest, where the pool knows it.
  Schedule scheduled;
};

/// The looks at which the thread was runnable that count as work.
int working_looks(const ThreadLooks& looks);

/// Whether threads worked over `looks` looks, of which `working` summed over the threads count as work.
bool threads_worked(long working, long looks);

}  // namespace quorl
