#pragma once

#include <sys/types.h>
#include <time.h>

#include <string_view>

// The end's watchdog: it reads the process from /proc while the exiting thread waits on threads that the end
// stopped, and tells the end when nothing progresses (docs/architecture.md, "The end of a process").
namespace quorl {

/// Watches the process for good from the calling thread, where `exiting_thread` ends the process, and calls
/// `cut` with the reason once the end is stuck; returns where the process's state can't be read. It allocates
/// nothing, since a thread that the end stopped may hold the allocator's lock.
void watch_for_stuck_end(pid_t exiting_thread, void (*cut)(std::string_view why));

// The parsers of /proc's texts, each given a text ended by a nul.

/// Whether a `stat` text shows its thread runnable: running, or waiting for a CPU.
bool shows_runnable(const char* stat);

/// The bytes that an `io` text counts, read and written, to storage too; -1 where it isn't one.
long io_bytes(const char* io);

/// How long a thread has run, in nanoseconds, and in how many turns on a CPU, from `schedstat`.
struct Schedule {
  long ran = 0;
  long turns = 0;
};
bool read_schedule(const char* schedstat, Schedule& schedule);

/// How a thread's turns ended, from `status`: by its waiting (voluntary) or while it still wanted the CPU,
/// preempted or yielding (involuntary).
struct Switches {
  long voluntary = 0;
  long involuntary = 0;
};
bool read_switches(const char* status, Switches& switches);

/// What a `syscall` text shows a thread in: running or ready to run, a sleep (which only a timer ends), a
/// wait with a timeout (which a timer or another thread ends), a wait for other threads alone (a lock, a
/// condition, a join), or any other call.
enum class ThreadCall { Unknown, Running, Sleep, TimedWait, Wait, Other };

/// Where a timed wait's timeout lies in the waiting thread's memory, and whether it is the wait's end on
/// `clock` or its length.
struct WaitTimeout {
  unsigned long address = 0;
  clockid_t clock = CLOCK_MONOTONIC;
  bool is_end = true;
};

/// Reads a `syscall` text; of a timed wait, also its timeout into `timeout` where given.
ThreadCall read_call(const char* syscall, WaitTimeout* timeout = nullptr);

/// What the watchdog saw of one thread since its count began.
struct ThreadLooks {
  int seen = 0;      ///< looks that found it
  int runnable = 0;  ///< looks that found it running or waiting for a CPU
  /// Of those, looks at which it ran a piece of the library's loops, if it is one of the pool's threads.
  int runnable_in_piece = 0;
  bool pool = false;
  bool own = false;  ///< one of the process's own threads, not a descendant's
  /// Its schedule and switches from the first look that found it runnable to the latest.
  Schedule scheduled;
  Switches switched;
  /// The waits that it went to from its turns, by what ended them: a timer, or another thread (or a call
  /// of another kind).
  int timed_waits = 0;
  int other_waits = 0;
};

/// The looks at which the thread was runnable that count as work.
int working_looks(const ThreadLooks& looks);

/// Whether one of the process's threads that isn't known as the pool's runs its turns as the pool's idle
/// threads do, starved: runnable at every look, in few turns, each short and ended while it still wanted
/// the CPU. oneTBB may make threads that run nothing of the library's.
bool spins_like_the_pool(const ThreadLooks& looks);

/// Whether threads worked over `looks` looks, of which `working` summed over the threads count as work.
bool threads_worked(long working, long looks);

}  // namespace quorl
