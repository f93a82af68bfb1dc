#pragma once

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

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
/// waits on it until the kernel clears it at the thread's end; 0 otherwise. Only a word that is a thread
/// descriptor's id field is a join's (`DescriptorLayout`).
long joined_thread(const FutexWait& wait, unsigned int word);

/// Where the C library's thread descriptor (what `pthread_self` gives) keeps the thread's kernel id, on which
/// a join waits, and the fields that point to the descriptor itself, as the calling thread's own descriptor
/// shows them. A word that is half of a pointer is no id field, whatever number it holds: where the id is
/// the high half of the descriptor's own address, as it can be once ids wrap, the pointers hold it too.
class DescriptorLayout {
 public:
  static constexpr std::size_t kScanned = 1024;  ///< the descriptor's bytes that are searched
  static constexpr std::size_t kMostFields = 4;

  /// The layout that `descriptor`, the first `size` bytes of a thread's descriptor at `address` whose id is
  /// `id`, shows: not `known` where it shows no id or no pointer to itself, or either in more than
  /// `kMostFields` places. `read(from, into, size)` reads the process's memory, false where it can't: an
  /// aligned word that reads as an address is a pointer, and the id in either of its halves is left out.
  template <class Read>
  static DescriptorLayout found_in(const unsigned char* descriptor, std::size_t size, unsigned long address,
                                   long id, Read read) {
    DescriptorLayout layout;
    bool ambiguous = false;
    const auto add = [&ambiguous](auto& fields, std::size_t& count, std::size_t offset) {
      if (count == fields.size()) {
        ambiguous = true;
      } else {
        fields[count++] = offset;
      }
    };
    for (std::size_t offset = 0; offset + sizeof(unsigned long) <= size; offset += sizeof(unsigned long)) {
      unsigned long word = 0;
      std::memcpy(&word, descriptor + offset, sizeof word);
      if (word == address) add(layout.self_field_, layout.self_fields_, offset);
      for (std::size_t half = 0; half < sizeof word; half += sizeof(std::int32_t)) {
        std::int32_t value = 0;
        std::memcpy(&value, descriptor + offset + half, sizeof value);
        unsigned char pointed_to = 0;
        if (value == id && !read(word, &pointed_to, sizeof pointed_to))
          add(layout.id_field_, layout.id_fields_, offset + half);
      }
    }
    return ambiguous ? DescriptorLayout{} : layout;
  }

  /// The layout that the calling thread's descriptor shows.
  static DescriptorLayout of_calling_thread();

  bool known() const { return id_fields_ > 0 && self_fields_ > 0; }

  /// Whether the word at `address` is the id field of a thread's descriptor: the descriptor where it would
  /// begin points to itself. `read` reads the process's memory as for `found_in`.
  template <class Read>
  bool is_id_field(unsigned long address, Read read) const {
    for (std::size_t i = 0; i < id_fields_; ++i) {
      if (address < id_field_[i]) continue;
      const unsigned long descriptor = address - id_field_[i];
      bool points_to_itself = true;
      for (std::size_t j = 0; j < self_fields_ && points_to_itself; ++j) {
        unsigned long self = 0;
        points_to_itself = read(descriptor + self_field_[j], &self, sizeof self) && self == descriptor;
      }
      if (points_to_itself) return true;
    }
    return false;
  }

 private:
  std::array<unsigned long, kMostFields> id_field_{};
  std::array<unsigned long, kMostFields> self_field_{};
  std::size_t id_fields_ = 0;
  std::size_t self_fields_ = 0;
};

/// What the watchdog saw of one thread since its count began.
struct ThreadLooks {
  int seen = 0;      ///< looks that found it
  int runnable = 0;  ///< looks that found it running or waiting for a CPU
  /// Of those, looks at which the library's pool knew it for one of its threads that ran no piece of the
  /// library's loops, as its idle threads spin for work.
  int idle_in_pool = 0;
  /// Its schedule from the first look that found it runnable, and read it, to the latest.
  Schedule scheduled;
};

/// The looks at which the thread was runnable that count as work.
int working_looks(const ThreadLooks& looks);

/// Whether threads worked over `looks` looks, of which `working` summed over the threads count as work.
bool threads_worked(long working, long looks);

/// The members of a set that changes from look to look (threads, processes), which /proc lists in an order
/// that it keeps, each with a `Value` that it keeps from look to look: a member first seen starts with a new
/// one. One past the capacity is not kept, and leaves the set `overflowed` at that look.
template <class Value, std::size_t kCapacity>
class Members {
 public:
  void begin_look() {
    std::swap(before_, now_);
    before_size_ = now_size_;
    now_size_ = 0;
    cursor_ = 0;
    overflowed_ = false;
  }

  /// Adds member `id` at this look; answers its value, or null where it isn't kept.
  Value* add(long id) {
    if (now_size_ == kCapacity) {
      overflowed_ = true;
      return nullptr;
    }
    Member& member = (*now_)[now_size_++];
    member = {id, {}, false};
    for (std::size_t i = cursor_; i < before_size_; ++i) {
      Member& before = (*before_)[i];
      if (before.id != id) continue;
      member.value = before.value;
      before.found = true;
      cursor_ = i + 1;
      break;
    }
    return &member.value;
  }

  /// Ends a look: calls `leave` with the value of each member of the look before that this one didn't find.
  template <class Leave>
  void end_look(Leave leave) const {
    for (std::size_t i = 0; i < before_size_; ++i) {
      if (!(*before_)[i].found) leave((*before_)[i].value);
    }
  }

  /// The members kept at this look, in the order added.
  std::size_t size() const { return now_size_; }
  long id(std::size_t index) const { return (*now_)[index].id; }
  Value& value(std::size_t index) { return (*now_)[index].value; }

  bool overflowed() const { return overflowed_; }

  /// The sum of `count` over the members kept at this look.
  template <class Count>
  long sum_of(Count count) const {
    long sum = 0;
    for (std::size_t i = 0; i < now_size_; ++i) sum += count((*now_)[i].value);
    return sum;
  }

  /// Calls `visit` with the value of each member kept at this look.
  template <class Visit>
  void for_each(Visit visit) {
    for (std::size_t i = 0; i < now_size_; ++i) visit((*now_)[i].value);
  }

 private:
  struct Member {
    long id;
    Value value;
    bool found;  // of a member of the look before: found again at this look
  };
  using Kept = std::array<Member, kCapacity>;
  std::array<Kept, 2> storage_{};
  Kept* before_ = &storage_[0];
  Kept* now_ = &storage_[1];
  std::size_t before_size_ = 0;
  std::size_t now_size_ = 0;
  std::size_t cursor_ = 0;
  bool overflowed_ = false;
};

/// What the watchdog keeps of a thread from look to look: what it saw since the count began, its schedule at
/// the latest look that read it, and whether its looks since then saw it run.
struct ThreadWatch {
  ThreadLooks looks;
  bool scheduled = false;  ///< a look since the count began read its schedule
  bool ever_scheduled = false;
  Schedule schedule;
  /// Since the count began: whether its run time grew between two of its looks, and the runnable looks that
  /// found it had run before them.
  bool ran = false;
  int looks_having_run = 0;

  /// Adds a look that found the thread runnable, idle in the library's pool where `idle_in_pool`, with its
  /// schedule where it was read. One that has never run waits for its first turn, which is no sign of work.
  void add_runnable(bool idle_in_pool, const Schedule* schedule_now) {
    if (schedule_now != nullptr && schedule_now->ran == 0) return add_waiting();
    ++looks.seen;
    ++looks.runnable;
    if (idle_in_pool) ++looks.idle_in_pool;
    if (schedule_now == nullptr) return;
    if (ever_scheduled && schedule_now->ran > schedule.ran) ran = true;
    ++looks_having_run;
    if (scheduled) {
      looks.scheduled.ran += std::max(0L, schedule_now->ran - schedule.ran);
      looks.scheduled.turns += std::max(0L, schedule_now->turns - schedule.turns);
    }
    schedule = *schedule_now;
    scheduled = ever_scheduled = true;
  }

  void add_waiting() { ++looks.seen; }

  /// The working looks that it keeps once it has ended: those of a thread that its looks saw run, or whose
  /// schedule was never read. One found runnable at one look only may have merely begun; a starved one may
  /// run only as it begins and as it ends, between its looks, but had run before them.
  int working_looks_kept() const {
    return ran || looks_having_run > 1 || !ever_scheduled ? working_looks(looks) : 0;
  }

  /// Begins the count again; its latest schedule stays, to tell whether it runs from here.
  void begin_count() {
    looks = {};
    scheduled = false;
    ran = false;
    looks_having_run = 0;
  }
};

/// The threads that the looks since the count began found, of the process and of its descendants, and
/// their working looks summed: a thread that ends, or whose process ends, leaves the table with the looks
/// that it keeps added to the sum. It allocates nothing; past `kCapacity` threads at a look, it overflows.
template <std::size_t kCapacity>
class ThreadsSeen {
 public:
  void begin_look() { threads_.begin_look(); }

  /// Adds thread `id` at this look; answers what was seen of it, or null where it isn't kept.
  ThreadWatch* add(long id) { return threads_.add(id); }

  /// Ends a look: the threads that it didn't find have left, and keep their working looks in the sum.
  void end_look() {
    left_before_ = std::exchange(left_now_, 0);
    threads_.end_look([this](const ThreadWatch& left) {
      left_working_ += left.working_looks_kept();
      ++left_now_;
    });
  }

  /// Whether a thread left at this look or at the one before, whose end may have come after what it did.
  bool thread_left_lately() const { return left_now_ + left_before_ > 0; }

  /// The working looks since the count began of every thread seen since, those that left among them.
  long working() const {
    return left_working_ +
           threads_.sum_of([](const ThreadWatch& thread) { return working_looks(thread.looks); });
  }

  void begin_count() {
    threads_.for_each([](ThreadWatch& thread) { thread.begin_count(); });
    left_working_ = 0;
  }

  bool overflowed() const { return threads_.overflowed(); }

 private:
  Members<ThreadWatch, kCapacity> threads_;
  long left_working_ = 0;
  int left_now_ = 0;
  int left_before_ = 0;
};

/// A thread that waits for others with no timeout, at one look: the exiting thread, or the thread whose join
/// it waits on where that one waits so too, as far as such joins go.
struct Sleeper {
  long thread = 0;  ///< 0 where none sleeps so
  long turns = 0;   ///< its turns on a CPU so far
  long joined = 0;  ///< the live thread whose join it waits on, 0 where its wait is no join
};

/// Whether the exiting thread's wait is woken by work that ends: between two looks the thread that slept at
/// the first had a turn or ended, as a wait does when what it waits for comes, and a thread ended, the one
/// that it joined or any other. Work that the handler hands to threads one after another, or a few at once,
/// wakes it so however starved, while beside a stuck end it sleeps on. A wake without an end (a signal, a
/// condition notified with nothing changed) is no such sign.
class WakeWatch {
 public:
  /// Adds a look that found `now` asleep (its thread 0 where none), with `turns_of(thread)` the turns of a
  /// thread now, -1 where it has ended, and `lives(thread)`.
  template <class TurnsOf, class Lives>
  void look(const Sleeper& now, TurnsOf turns_of, Lives lives) {
    const Sleeper before = std::exchange(sleeper_, now);
    woken_ = false;
    joined_ended_ = false;
    if (before.thread == 0) return;
    const long turns = before.thread == now.thread ? now.turns : turns_of(before.thread);
    woken_ = turns < 0 || turns > before.turns;
    joined_ended_ = before.joined != 0 && !lives(before.joined);
  }

  /// Whether the latest look shows the wake of work that ended, where `thread_left` is whether a thread
  /// left lately, as `ThreadsSeen` tells.
  bool woken_by_work(bool thread_left) const { return woken_ && (joined_ended_ || thread_left); }

 private:
  Sleeper sleeper_;
  bool woken_ = false;
  bool joined_ended_ = false;
};

/// The threads that a chain of waits goes through, each waiting on the next, from the exiting thread: it
/// goes on only to a thread that it hasn't been through, so that a cycle of waits, which only another
/// thread could break, costs no more than its length, and at most `kLongest` beyond the first.
class WaitChain {
 public:
  static constexpr std::size_t kLongest = 16;

  explicit WaitChain(long first) { threads_[length_++] = first; }

  /// Whether the chain goes on to `thread`, which it then keeps.
  bool follow(long thread) {
    const auto end = threads_.begin() + static_cast<std::ptrdiff_t>(length_);
    if (length_ == threads_.size() || std::find(threads_.begin(), end, thread) != end) return false;
    threads_[length_++] = thread;
    return true;
  }

 private:
  std::array<long, kLongest + 1> threads_{};
  std::size_t length_ = 0;
};

}  // namespace quorl
