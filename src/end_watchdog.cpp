#include "end_watchdog.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio_ext.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <utility>

#include "parallel.h"
#include "process_end.h"

namespace quorl {

bool shows_runnable(const char* stat) {
  // The state follows the name, which may hold any character but its closing one.
  const char* const name_end = std::strrchr(stat, ')');
  return name_end != nullptr && name_end[1] == ' ' && name_end[2] == 'R';
}

bool shows_ended(const char* stat) {
  const char* const name_end = std::strrchr(stat, ')');
  return name_end != nullptr && name_end[1] == ' ' && (name_end[2] == 'Z' || name_end[2] == 'X');
}

long io_bytes(const char* io) {
  long read = 0;
  long written = 0;
  long loaded = 0;
  long stored = 0;
  if (std::sscanf(io, "rchar: %ld wchar: %ld syscr: %*s syscw: %*s read_bytes: %ld write_bytes: %ld", &read,
                  &written, &loaded, &stored) != 4)
    return -1;
  return read + written + loaded + stored;
}

bool read_schedule(const char* schedstat, Schedule& schedule) {
  return std::sscanf(schedstat, "%ld %*s %ld", &schedule.ran, &schedule.turns) == 2;
}

namespace {

// The futex operations, their flags, and the mutex kinds of the C library's public header.
constexpr unsigned long kFutexCommand = 127;
constexpr unsigned long kFutexPrivate = 128;
constexpr unsigned long kFutexWait = 0;
constexpr unsigned long kFutexWaitBitset = 9;
// A plain mutex's word while a thread waits for it: locked, with waiters.
constexpr int kLockedWithWaiters = 2;
// Of the kind, the bits of lock elision, which keeps the layout; any other bit but the plain kinds' marks a
// robust, priority-inheriting, priority-protected or process-shared mutex.
constexpr int kElision = 256 | 512;
constexpr int kMostPlainKind = 2;  // normal 0, recursive 1, error-checking 2

// A `syscall` text's call: its number (-1 where the thread is blocked outside a call) and its first four
// arguments, in hexadecimal, where the text gives them all.
struct CallArguments {
  long number = -1;
  std::array<unsigned long, 4> arguments{};
  bool complete = false;
};

// False where the text shows no call.
bool read_arguments(const char* syscall, CallArguments& call) {
  char* end = nullptr;
  call.number = std::strtol(syscall, &end, 10);
  if (end == syscall) return false;
  call.complete = true;
  for (unsigned long& argument : call.arguments) {
    const char* const from = end;
    argument = std::strtoul(from, &end, 16);
    call.complete = call.complete && end != from;
  }
  return true;
}

}  // namespace

ThreadCall read_call(const char* syscall) {
  if (std::strncmp(syscall, "running", 7) == 0) return ThreadCall::Running;
  CallArguments call;
  if (!read_arguments(syscall, call)) return ThreadCall::Unknown;
  if (call.number == SYS_nanosleep || call.number == SYS_clock_nanosleep) return ThreadCall::Sleep;
  return call.number == SYS_futex ? ThreadCall::Wait : ThreadCall::Other;
}

bool read_untimed_wait(const char* syscall, FutexWait& wait) {
  CallArguments call;
  if (!read_arguments(syscall, call) || call.number != SYS_futex || !call.complete) return false;
  const auto& [address, operation, value, timeout] = call.arguments;
  const unsigned long command = operation & kFutexCommand;
  // The waits whose fourth argument is a timeout, none where it is null.
  if ((command != kFutexWait && command != kFutexWaitBitset) || timeout != 0) return false;
  wait = {address, operation, value};
  return true;
}

long mutex_holder(const FutexWait& wait, const MutexFields& fields) {
  const bool plain_lock_wait = wait.operation == (kFutexWait | kFutexPrivate) &&
                               wait.value == static_cast<unsigned long>(kLockedWithWaiters);
  const int locking = fields.kind & ~kElision;
  const bool plain_mutex = locking >= 0 && locking <= kMostPlainKind && fields.lock != 0;
  return plain_lock_wait && plain_mutex && fields.owner > 0 ? fields.owner : 0;
}

long joined_thread(const FutexWait& wait, unsigned int word) {
  return word != 0 && word == wait.value && word <= static_cast<unsigned int>(INT32_MAX)
             ? static_cast<long>(word)
             : 0;
}

namespace {

// Reads `size` bytes at `address` of the process's memory through its thread `through`, as a peer would,
// so that an address that isn't mapped fails the read; false where not all could be read. Once the
// process's first thread has ended, its id reads nothing: the watchdog reads through its own.
bool read_memory_through(pid_t through, unsigned long address, void* into, std::size_t size) {
  iovec to{into, size};
  // NOLINTNEXTLINE(performance-no-int-to-ptr): an address that the process shows, whose mapping isn't known
  iovec from{reinterpret_cast<void*>(address), size};
  return process_vm_readv(through, &to, 1, &from, 1, 0) == static_cast<ssize_t>(size);
}

}  // namespace

DescriptorLayout DescriptorLayout::of_calling_thread() {
  // pthread_t holds the descriptor's address.
  const unsigned long address = pthread_self();
  const pid_t self = gettid();
  std::array<unsigned char, kScanned> descriptor{};
  iovec into{descriptor.data(), descriptor.size()};
  // NOLINTNEXTLINE(performance-no-int-to-ptr): read as a peer would, since its end isn't known
  iovec from{reinterpret_cast<void*>(address), descriptor.size()};
  const ssize_t got = process_vm_readv(self, &into, 1, &from, 1, 0);
  const auto read = [self](unsigned long from_address, void* to, std::size_t size) {
    return read_memory_through(self, from_address, to, size);
  };
  return got > 0 ? found_in(descriptor.data(), static_cast<std::size_t>(got), address, self, read)
                 : DescriptorLayout{};
}

namespace {

// The longest that oneTBB's idle threads run a turn on average as they spin on `sched_yield` waiting for
// work: 16 to 31 us at nice 19 beside three busy loops a CPU. A thread of the pool's that runs longer turns
// outside the library's pieces runs code of the program's.
constexpr long kSpinTurn = std::chrono::nanoseconds(std::chrono::microseconds(64)).count();

}  // namespace

int working_looks(const ThreadLooks& looks) {
  const Schedule& scheduled = looks.scheduled;
  const bool long_turns = scheduled.turns > 0 && scheduled.ran > kSpinTurn * scheduled.turns;
  return long_turns ? looks.runnable : looks.runnable - looks.idle_in_pool;
}

bool threads_worked(long working, long looks) { return working * 3 >= looks; }

namespace {

long clock_nanoseconds(clockid_t clock) {
  timespec time{};
  clock_gettime(clock, &time);
  return time.tv_sec * 1'000'000'000L + time.tv_nsec;
}

// The watchdog's reads of /proc, into fixed buffers and without allocating (a stopped thread may hold
// malloc's lock), each counted: the process's read bytes include the watchdog's own.
class ProcReader {
 public:
  // Reads `file` from its start into `text`, ended by a nul; answers the length, 0 where nothing was read.
  template <std::size_t N>
  std::size_t read(int file, std::array<char, N>& text) {
    const ssize_t got = pread(file, text.data(), N - 1, 0);
    const std::size_t length = got > 0 ? static_cast<std::size_t>(got) : 0;
    own_bytes_ += static_cast<long>(length);
    text[length] = '\0';
    return length;
  }

  // Opens the file `name` of process or thread `id` in the folder `folder` (a descriptor); -1 where it can't.
  static int open_at(int folder, long id, const char* name) {
    std::array<char, 64> path;
    std::snprintf(path.data(), path.size(), "%ld/%s", id, name);
    return openat(folder, path.data(), O_RDONLY | O_CLOEXEC);
  }

  // Opens the file as `open_at` does, reads it as `read` does, and closes it; where it can't be opened,
  // `text` is empty.
  template <std::size_t N>
  std::size_t read_at(int folder, long id, const char* name, std::array<char, N>& text) {
    const int file = open_at(folder, id, name);
    if (file < 0) {
      text[0] = '\0';
      return 0;
    }
    const std::size_t length = read(file, text);
    close(file);
    return length;
  }

  // The bytes that the watchdog has read so far.
  long own_bytes() const { return own_bytes_; }

 private:
  long own_bytes_ = 0;
};

// What a descendant process counted so far, all its threads together: its CPU time in clock ticks and the
// bytes that it read and wrote.
struct ProcessCounts {
  long ticks = 0;
  long bytes = 0;
};

// What the process did between two looks, the watchdog apart.
struct Activity {
  // CPU time of its threads and of its descendants, in nanoseconds.
  long cpu = 0;
  // Whether it or a descendant read or wrote, or a standard stream's buffer took bytes in.
  bool moved_bytes = false;
  // Whether it had more threads or descendants than the watchdog keeps, whose work it can't tell.
  bool unwatched = false;
  // Whether the exiting thread's wait was woken by work that ended (`WakeWatch`).
  bool woken = false;

  Activity& operator+=(const Activity& more) {
    cpu += more.cpu;
    moved_bytes = moved_bytes || more.moved_bytes;
    unwatched = unwatched || more.unwatched;
    woken = woken || more.woken;
    return *this;
  }
};

// What the exiting thread is in: a wait for good on a thread that the end ended, any other wait on the
// process itself (a lock, a condition, a join, a timed wait, a sleep), running or waiting to run, or any
// other call (a read, a wait for a child).
enum class ExitingThreadIs { Unknown, WaitingOnEndedThread, WaitingOnProcess, Running, InOtherCall };

// The watchdog's view of the process: the exiting thread's call, what the rest of the process and its
// descendants did since the last look, and how their threads worked since the count began, as /proc shows
// them. All of it read without allocating, from descriptors opened once. A look costs the watchdog CPU time
// that, on a busy machine, it waits for in proportion before its next look: it reads a file of each thread,
// and more only of those that are runnable, and of descendants where there are any. Where the exiting
// thread waits on a thread that the end ended, a look reads nothing more.
class ProcessSampler {
 public:
  ProcessSampler(pid_t exiting_thread, const EndedThreads& ended)
      : ended_(ended),
        own_thread_(gettid()),
        exiting_thread_(exiting_thread),
        tasks_(open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        process_io_(open("/proc/self/io", O_RDONLY | O_CLOEXEC)),
        proc_(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        calls_(ProcReader::open_at(tasks_, exiting_thread, "syscall")),
        descriptors_(DescriptorLayout::of_calling_thread()),
        nanoseconds_per_tick_(1'000'000'000L / std::max(1L, sysconf(_SC_CLK_TCK))) {
    activity();
  }
  ~ProcessSampler() {
    for (const int file : {calls_, tasks_, process_io_, proc_}) {
      if (file >= 0) close(file);
    }
  }
  ProcessSampler(const ProcessSampler&) = delete;
  ProcessSampler& operator=(const ProcessSampler&) = delete;

  ExitingThreadIs exiting_thread() {
    std::array<char, kCallText> call;
    if (reader_.read(calls_, call) == 0) return ExitingThreadIs::Unknown;
    const ThreadCall in = read_call(call.data());
    if (in == ThreadCall::Wait) {
      WaitChain chain(exiting_thread_);
      if (waits_on_ended_thread(call.data(), chain)) {
        wakes_ = {};
        return ExitingThreadIs::WaitingOnEndedThread;
      }
    }
    const Sleeper sleeper = in == ThreadCall::Wait ? sleeper_for(exiting_thread_, call) : Sleeper{};
    wakes_.look(
        sleeper, [this](long thread) { return turns_of(thread); },
        [this](long thread) { return thread_lives(thread); });
    switch (in) {
      case ThreadCall::Unknown: return ExitingThreadIs::Unknown;
      case ThreadCall::Running: return ExitingThreadIs::Running;
      case ThreadCall::Sleep:
      case ThreadCall::Wait: return ExitingThreadIs::WaitingOnProcess;
      case ThreadCall::Other: return ExitingThreadIs::InOtherCall;
    }
    return ExitingThreadIs::Unknown;
  }

  // What the process and its descendants did since the last look.
  Activity activity() {
    Activity since;
    const long cpu = clock_nanoseconds(CLOCK_PROCESS_CPUTIME_ID) - clock_nanoseconds(CLOCK_THREAD_CPUTIME_ID);
    since.cpu = cpu - std::exchange(cpu_, cpu);
    if (const long bytes = bytes_of_others(); bytes >= 0)
      since.moved_bytes = std::exchange(bytes_, bytes) != bytes;
    const bool buffered = buffer_changed(stdout, buffered_[0]);
    since.moved_bytes = buffer_changed(stderr, buffered_[1]) || buffered || since.moved_bytes;
    since += look_at_threads_and_descendants();
    since.woken = wakes_.woken_by_work(threads_.thread_left_lately());
    return since;
  }

  // Whether the threads but the exiting one, of the process and of its descendants, were at work since the
  // count began: runnable at a look in three, the working looks of every thread seen since summed, those that
  // have ended among them. So work that threads hand each other, share under a lock or do one after another,
  // or that yields or is preempted often, shows however little CPU it gets.
  bool threads_worked() const { return quorl::threads_worked(threads_.working(), looks_); }

  void begin_count() {
    threads_.begin_count();
    looks_ = 0;
  }

 private:
  // The bytes that the process read and wrote, to storage too, less the watchdog's reads; -1 where unknown.
  long bytes_of_others() {
    std::array<char, 256> text;
    const long own_before = reader_.own_bytes();
    if (reader_.read(process_io_, text) == 0) return -1;
    const long bytes = io_bytes(text.data());
    // The counts were made before this read: it is left out as the earlier ones are.
    return bytes < 0 ? -1 : bytes - own_before;
  }

  // Whether the bytes in `stream`'s buffer differ from `latest`, those seen last, which it updates; not where
  // another thread holds the stream's lock.
  static bool buffer_changed(FILE* stream, long& latest) {
    if (ftrylockfile(stream) != 0) return false;
    const long held = static_cast<long>(__fpending(stream));
    funlockfile(stream);
    return std::exchange(latest, held) != held;
  }

  // Whether any thread of the process has a child, which a wait that neither waits nor reaps tells; what it
  // fills in is not read.
  static bool has_children() {
    siginfo_t child;
    return waitid(P_ALL, 0, &child, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0;
  }

  // Calls `visit` with each thread listed in the task folder `tasks`.
  template <class Visit>
  void for_each_thread(int tasks, Visit visit) {
    if (lseek(tasks, 0, SEEK_SET) != 0) return;
    std::array<char, 4096> entries;
    for (;;) {
      const ssize_t got = getdents64(tasks, entries.data(), entries.size());
      if (got <= 0) return;
      for (ssize_t at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(entries.data() + at);
        at += entry->d_reclen;
        if (const long thread = std::atol(entry->d_name); thread > 0) visit(thread);
      }
    }
  }

  static constexpr std::size_t kCallText = 256;

  // Whether a thread in the call `call` waits for good on a thread that the end ended: on a mutex that one
  // holds, or on a live thread that itself waits so, for the lock that it holds or for its end. Its wait
  // may have ended since, so its memory is read as a peer's would be, which fails where it is gone; what
  // it holds is checked as a look at a lock's memory can be: the fields of a plain mutex, an id of a
  // thread that the end ended. A chain of such waits ends at a thread that it has been through.
  bool waits_on_ended_thread(const char* call, WaitChain& chain) {
    FutexWait wait;
    MutexFields mutex;
    if (!read_untimed_wait(call, wait) || !read_memory(wait.address, mutex)) return false;
    const long holder = mutex_holder(wait, mutex);
    // A join's word is the first of the fields, the joined thread's id.
    const long waited_on = holder != 0 ? holder : joined_by(wait, static_cast<unsigned int>(mutex.lock));
    if (waited_on == 0) return false;
    // A join of a thread that has ended returns; a lock that an ended thread of the end's holds, never.
    if (!thread_lives(waited_on)) return holder != 0 && ended_.contains(holder);
    if (!chain.follow(waited_on)) return false;
    std::array<char, kCallText> next;
    return reader_.read_at(tasks_, waited_on, "syscall", next) > 0 &&
           waits_on_ended_thread(next.data(), chain);
  }

  // The thread that `wait`, on a word that holds `word`, joins: only where the word is that thread's id field
  // in its descriptor, since elsewhere a word that holds a thread's id is waited on as any other; 0
  // otherwise.
  long joined_by(const FutexWait& wait, unsigned int word) const {
    const long thread = joined_thread(wait, word);
    const auto read = [this](unsigned long from, void* into, std::size_t size) {
      return read_bytes(from, into, size);
    };
    return thread != 0 && descriptors_.known() && descriptors_.is_id_field(wait.address, read) ? thread : 0;
  }

  // The thread that sleeps for `thread`, in the call `call`: itself where it waits with no timeout, or the
  // live thread whose join it waits on where that one sleeps so too, as far as such joins go (`Sleeper`).
  Sleeper sleeper_for(long thread, std::array<char, kCallText> call) {
    WaitChain chain(thread);
    for (;;) {
      FutexWait wait;
      unsigned int word = 0;
      if (!read_untimed_wait(call.data(), wait)) return {};
      const long joined = read_memory(wait.address, word) ? joined_by(wait, word) : 0;
      std::array<char, kCallText> next;
      FutexWait next_wait;
      if (joined == 0 || !thread_lives(joined) || !chain.follow(joined) ||
          reader_.read_at(tasks_, joined, "syscall", next) == 0 || !read_untimed_wait(next.data(), next_wait))
        return asleep(thread, joined);
      thread = joined;
      call = next;
    }
  }

  // `thread` as a sleeper that waits on the join of `joined` (0 for none): none where a look finds it
  // runnable, as it is on its way into its wait, or its turns can't be read.
  Sleeper asleep(long thread, long joined) {
    std::array<char, 512> stat;
    Schedule schedule;
    if (reader_.read_at(tasks_, thread, "stat", stat) == 0 || shows_runnable(stat.data()) ||
        !schedule_of(tasks_, thread, schedule))
      return {};
    return {thread, schedule.turns, joined};
  }

  // The turns that `thread` has had on a CPU, -1 where it has ended.
  long turns_of(long thread) {
    Schedule schedule;
    return thread_lives(thread) && schedule_of(tasks_, thread, schedule) ? schedule.turns : -1;
  }

  // Reads the schedule of thread `thread` of the task folder `tasks`; false where it can't.
  bool schedule_of(int tasks, long thread, Schedule& schedule) {
    std::array<char, 512> text;
    return reader_.read_at(tasks, thread, "schedstat", text) > 0 && read_schedule(text.data(), schedule);
  }

  // Whether a thread of the process has the id `thread` now, and has not ended.
  bool thread_lives(long thread) {
    std::array<char, 512> stat;
    return reader_.read_at(tasks_, thread, "stat", stat) > 0 && !shows_ended(stat.data());
  }

  // Reads a `T` at `address` of the process's memory; false where it isn't mapped. Through the watchdog's own
  // id, which lives as long as the memory can be read: once the process's first thread has ended, its id
  // reads nothing.
  template <class T>
  bool read_memory(unsigned long address, T& value) const {
    return read_bytes(address, &value, sizeof value);
  }

  bool read_bytes(unsigned long address, void* value, std::size_t size) const {
    return read_memory_through(own_thread_, address, value, size);
  }

  // Adds a look at thread `thread` of the task folder `tasks`, one of the process's own where `own`.
  void look_at_thread(int tasks, long thread, bool own) {
    ThreadWatch* const watch = threads_.add(thread);
    if (watch == nullptr) return;
    std::array<char, 512> text;
    if (reader_.read_at(tasks, thread, "stat", text) == 0 || !shows_runnable(text.data()))
      return watch->add_waiting();
    // Only the library's pool knows its threads. The schedule tells a thread that ran from one that only
    // waited for a CPU, as a new thread does before its first turn.
    const PoolThread pool = own ? pool_thread(thread) : PoolThread::None;
    Schedule schedule;
    const bool scheduled = schedule_of(tasks, thread, schedule);
    watch->add_runnable(pool == PoolThread::Idle, scheduled ? &schedule : nullptr);
  }

  // Looks at the threads but the exiting one and the watchdog, and at the descendants, found breadth first
  // through the children of each thread as far as their table holds; answers what the descendants did
  // since the last look, and whether a table overflowed.
  Activity look_at_threads_and_descendants() {
    ++looks_;
    threads_.begin_look();
    descendants_.begin_look();
    const bool children = has_children();
    for_each_thread(tasks_, [&](long thread) {
      if (thread == own_thread_) return;
      if (children) add_children(tasks_, thread);
      if (thread != exiting_thread_) look_at_thread(tasks_, thread, true);
    });
    Activity since;
    for (std::size_t i = 0; i < descendants_.size(); ++i) {
      const long process = descendants_.id(i);
      const ProcessCounts counts = process_counts(process);
      ProcessCounts& before = descendants_.value(i);
      since.cpu += std::max(0L, counts.ticks - before.ticks) * nanoseconds_per_tick_;
      since.moved_bytes = since.moved_bytes || counts.bytes != before.bytes;
      before = counts;
      if (const int tasks = ProcReader::open_at(proc_, process, "task"); tasks >= 0) {
        for_each_thread(tasks, [&](long thread) {
          add_children(tasks, thread);
          look_at_thread(tasks, thread, false);
        });
        close(tasks);
      }
    }
    threads_.end_look();
    since.unwatched = threads_.overflowed() || descendants_.overflowed();
    return since;
  }

  // Adds the children of thread `thread` of the task folder `tasks` to the descendants.
  void add_children(int tasks, long thread) {
    std::array<char, 8192> pids;
    std::size_t length = reader_.read_at(tasks, thread, "children", pids);
    // A list longer than the buffer ends in a part of a number.
    if (length == pids.size() - 1) {
      while (length > 0 && pids[length - 1] != ' ') --length;
      pids[length] = '\0';
    }
    for (char* next = pids.data(); *next != '\0';) {
      char* end = nullptr;
      const long child = std::strtol(next, &end, 10);
      if (end == next) break;
      next = end;
      descendants_.add(child);
    }
  }

  // A process's CPU time, that of all its threads, and its bytes.
  ProcessCounts process_counts(long process) {
    ProcessCounts counts;
    std::array<char, 512> text;
    long user = 0;
    long system = 0;
    // The fields after the name, which may hold any character but its closing one: 14 and 15 are the times.
    if (reader_.read_at(proc_, process, "stat", text) > 0) {
      if (const char* fields = std::strrchr(text.data(), ')');
          fields != nullptr && std::sscanf(fields + 1, " %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %ld %ld",
                                           &user, &system) == 2)
        counts.ticks = user + system;
    }
    if (reader_.read_at(proc_, process, "io", text) > 0) counts.bytes = std::max(0L, io_bytes(text.data()));
    return counts;
  }

  // The most threads, the process's and its descendants' together, and descendants that the watchdog keeps;
  // past either, it can't tell the process's work.
  static constexpr std::size_t kThreads = 1024;
  static constexpr std::size_t kDescendants = 256;

  const EndedThreads& ended_;
  ProcReader reader_;
  pid_t own_thread_;
  pid_t exiting_thread_;
  int tasks_;
  int process_io_;
  int proc_;
  int calls_;
  DescriptorLayout descriptors_;
  long nanoseconds_per_tick_;
  long cpu_ = 0;
  long bytes_ = -1;
  long buffered_[2] = {0, 0};
  // The looks since the count began.
  long looks_ = 0;
  ThreadsSeen<kThreads> threads_;
  Members<ProcessCounts, kDescendants> descendants_;
  WakeWatch wakes_;
};

using EndClock = std::chrono::steady_clock;

// How often the watchdog looks, and how many looks in a row make the end stuck: the budget's length.
constexpr auto kLookEvery = std::chrono::milliseconds(50);
constexpr int kStuckLooks = static_cast<int>(kEndWithin / kLookEvery);
// The CPU time that the rest of the process may use over the stuck looks and make no progress: 2% of one
// CPU, above a thread that merely wakes to look (every 1 ms: about 1%), below one that computes in steps.
// Where the looks come slowly (the watchdog waits for its turn on a busy machine), 2% of their wall time.
constexpr long kTrickle = std::chrono::nanoseconds(kEndWithin).count() / 50;

// Whether the process progressed by `activity` since the count began, `counted` ago.
bool progressed(const Activity& activity, EndClock::duration counted) {
  const long trickle = std::max(kTrickle, static_cast<long>(std::chrono::nanoseconds(counted).count() / 50));
  return activity.moved_bytes || activity.cpu > trickle || activity.unwatched || activity.woken;
}

}  // namespace

void watch_for_stuck_end(pid_t exiting_thread, const EndedThreads& ended, void (*cut)(std::string_view why)) {
  // Its tables take about 160 KB, kept off the thread's stack, from which the C library takes the
  // program's static thread-local storage.
  alignas(ProcessSampler) static std::byte storage[sizeof(ProcessSampler)];
  ProcessSampler& sampler =
      *std::construct_at(reinterpret_cast<ProcessSampler*>(storage), exiting_thread, ended);
  Activity since_count_began;
  int stuck_looks = 0;
  int looks_on_ended_thread = 0;
  EndClock::time_point count_began = EndClock::now();
  const auto begin_count = [&] {
    stuck_looks = 0;
    since_count_began = {};
    count_began = EndClock::now();
    sampler.begin_count();
  };
  // The count is in looks, however late one comes (the process stopped or paused, the watchdog starved of
  // its turn): a late look finds what any other finds, and the trickle follows their wall time.
  for (;;) {
    std::this_thread::sleep_for(kLookEvery);
    const ExitingThreadIs exiting = sampler.exiting_thread();
    if (exiting == ExitingThreadIs::Unknown) break;
    // A lock that an ended thread holds is never let go, whatever the rest of the process does.
    if (exiting == ExitingThreadIs::WaitingOnEndedThread) {
      if (++looks_on_ended_thread >= kStuckLooks)
        cut("its exiting thread waited 5 s on a thread that the end had ended, which holds its lock for "
            "good");
      continue;
    }
    // The count begins again from what the process does from here.
    if (std::exchange(looks_on_ended_thread, 0) > 0) {
      sampler.activity();
      begin_count();
      continue;
    }
    since_count_began += sampler.activity();
    if (exiting == ExitingThreadIs::InOtherCall ||
        progressed(since_count_began, EndClock::now() - count_began)) {
      begin_count();
    } else if (exiting == ExitingThreadIs::WaitingOnProcess && ++stuck_looks >= kStuckLooks) {
      // Each window of looks is judged afresh: where it can't tell work from a wait, the watchdog doesn't
      // cut.
      if (!sampler.threads_worked())
        cut("its exiting thread waited 5 s while the rest of it and its children computed, read and wrote "
            "nothing");
      begin_count();
    }
  }
  std::destroy_at(&sampler);
}

}  // namespace quorl
