#include "end_watchdog.h"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <future>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quorl::ThreadCall;
using quorl::ThreadLooks;

TEST(EndWatchdogTexts, ReadTheStateBytesAndSchedule) {
  // A name may hold spaces and parentheses; the state follows its last closing one.
  EXPECT_TRUE(quorl::shows_runnable("4242 (a) S (b) R 1 4242 4242 0 -1"));
  EXPECT_FALSE(quorl::shows_runnable("4242 (a R) S 1 4242 4242 0 -1"));
  EXPECT_FALSE(quorl::shows_runnable(""));

  EXPECT_EQ(quorl::io_bytes("rchar: 100\nwchar: 20\nsyscr: 5\nsyscw: 2\nread_bytes: 4096\nwrite_bytes: 8192\n"
                            "cancelled_write_bytes: 0\n"),
            100 + 20 + 4096 + 8192);
  EXPECT_EQ(quorl::io_bytes("rchar: 100\n"), -1);

  quorl::Schedule schedule;
  ASSERT_TRUE(quorl::read_schedule("123456789 5000 42\n", schedule));
  EXPECT_EQ(schedule.ran, 123456789);
  EXPECT_EQ(schedule.turns, 42);
  EXPECT_FALSE(quorl::read_schedule("", schedule));

  EXPECT_TRUE(quorl::shows_ended("4242 (a) R (b) Z 1 4242 4242 0 -1"));
  EXPECT_TRUE(quorl::shows_ended("4242 (a) X 1"));
  EXPECT_FALSE(quorl::shows_ended("4242 (a Z) S 1 4242 4242 0 -1"));
}

// A condition's untimed wait (FUTEX_WAIT_BITSET, private, on the realtime clock), the same with a timeout, a
// mutex's lock (FUTEX_WAIT, private, for a word of 2), a join (on the thread's id word, shared), a wake.
constexpr const char* kConditionWait =
    "202 0x7ffcc3743b98 0x189 0x0 0x0 0x0 0xffffffff 0x7fea1241bd80 0x7fea12ca3f16\n";
constexpr const char* kTimedConditionWait =
    "202 0x7f2e3ac1ce78 0x89 0x0 0x7f2e3ac1ce10 0x0 0xffffffff 0x7f2e3ac1ccf0 0x7f2e3aca3f16\n";
constexpr const char* kLockWait = "202 0x55d0c0de0010 0x80 0x2 0x0 0x0 0x0 0x7ffd1c0ffe90 0x7f2e3aca3f16\n";
constexpr const char* kTimedLockWait =
    "202 0x55d0c0de0010 0x80 0x2 0x7ffd1c0ffee0 0x0 0x0 0x7ffd1c0ffe90 0x7f2e3aca3f16\n";
constexpr const char* kJoin =
    "202 0x7fea12c1d990 0x109 0x2621 0x0 0x0 0xffffffff 0x7ffcc3743920 0x7fea12ca3f16\n";
constexpr const char* kWake =
    "202 0x7fea12c1d990 0x81 0x1 0x7f2e3ac1ce10 0x0 0x0 0x7ffcc3743920 0x7fea12ca3f16\n";

TEST(EndWatchdogTexts, TellTheCallAndItsUntimedWait) {
  const struct {
    const char* text;
    ThreadCall call;
    bool untimed_wait;
  } cases[] = {
      {"running\n", ThreadCall::Running, false},
      {kConditionWait, ThreadCall::Wait, true},
      {kTimedConditionWait, ThreadCall::Wait, false},
      {kLockWait, ThreadCall::Wait, true},
      {kTimedLockWait, ThreadCall::Wait, false},
      {kJoin, ThreadCall::Wait, true},
      {kWake, ThreadCall::Wait, false},
      // clock_nanosleep and nanosleep.
      {"230 0x0 0x0 0x7fffc318b7f0 0x7fffc318b7f0 0x0 0x0 0x7fffc318b7b0 0x7f2e3aced545\n", ThreadCall::Sleep,
       false},
      {"35 0x7fffc318b7f0 0x0 0x0 0x0 0x0 0x0 0x7fffc318b7b0 0x7f2e3aced545\n", ThreadCall::Sleep, false},
      // A read, a thread blocked outside any call, and a futex call whose arguments are cut short.
      {"0 0x3 0x7ffcc3743b98 0x1000 0x0 0x0 0x0 0x7fea1241bd80 0x7fea12ca3f16\n", ThreadCall::Other, false},
      {"-1 0x7fea1241bd80 0x7fea12ca3f16\n", ThreadCall::Other, false},
      {"202 0x55d0c0de0010 0x80\n", ThreadCall::Wait, false},
      {"", ThreadCall::Unknown, false},
  };
  for (const auto& example : cases) {
    EXPECT_EQ(quorl::read_call(example.text), example.call) << '"' << example.text << '"';
    quorl::FutexWait wait;
    EXPECT_EQ(quorl::read_untimed_wait(example.text, wait), example.untimed_wait)
        << '"' << example.text << '"';
  }
  quorl::FutexWait wait;
  ASSERT_TRUE(quorl::read_untimed_wait(kLockWait, wait));
  EXPECT_EQ(wait.address, 0x55d0c0de0010UL);
  EXPECT_EQ(wait.operation, 0x80UL);
  EXPECT_EQ(wait.value, 2UL);
}

// The fields of a mutex as the C library keeps them, read as the watchdog reads another thread's.
quorl::MutexFields fields_of(void* mutex) {
  quorl::MutexFields fields;
  std::memcpy(&fields, mutex, sizeof fields);
  return fields;
}

// A thread that holds `mutex` until the returned promise is kept; the future gives its kernel id.
template <class Mutex>
std::pair<std::thread, std::promise<void>> hold(Mutex& mutex, std::promise<long>& id) {
  std::promise<void> release;
  std::thread holder([&mutex, &id, done = release.get_future()]() mutable {
    const std::lock_guard lock(mutex);
    id.set_value(gettid());
    done.wait();
  });
  return {std::move(holder), std::move(release)};
}

TEST(EndWatchdogLocks, TellTheHolderOfAPlainMutexAlone) {
  quorl::FutexWait lock_wait;
  ASSERT_TRUE(quorl::read_untimed_wait(kLockWait, lock_wait));
  std::mutex plain;
  std::recursive_mutex recursive;
  std::timed_mutex timed;
  const auto holder_of = [&lock_wait](auto& mutex) {
    std::promise<long> id;
    auto [holder, release] = hold(mutex, id);
    const long thread = id.get_future().get();
    const long found = quorl::mutex_holder(lock_wait, fields_of(mutex.native_handle()));
    release.set_value();
    holder.join();
    return std::pair{found, thread};
  };
  for (const auto& [found, thread] : {holder_of(plain), holder_of(recursive), holder_of(timed)}) {
    EXPECT_EQ(found, thread);
  }
  // Let go, it has no holder.
  EXPECT_EQ(quorl::mutex_holder(lock_wait, fields_of(plain.native_handle())), 0);

  quorl::MutexFields held{2, 0, 4242, 1, 0};
  EXPECT_EQ(quorl::mutex_holder(lock_wait, held), 4242);
  const struct {
    const char* what;
    int kind;
    long holder;
  } kinds[] = {
      {"error-checking", 2, 4242},   {"elided", 256, 4242}, {"robust", 16, 0}, {"priority-inheriting", 32, 0},
      {"priority-protected", 64, 0}, {"shared", 128, 0},    {"adaptive", 3, 0}};
  for (const auto& kind : kinds) {
    quorl::MutexFields fields = held;
    fields.kind = kind.kind;
    EXPECT_EQ(quorl::mutex_holder(lock_wait, fields), kind.holder) << kind.what;
  }
  // A condition's wait, and a wait for a word other than a contended lock's, are no lock's.
  quorl::FutexWait other;
  ASSERT_TRUE(quorl::read_untimed_wait(kConditionWait, other));
  EXPECT_EQ(quorl::mutex_holder(other, held), 0);
  other = lock_wait;
  other.value = 1;
  EXPECT_EQ(quorl::mutex_holder(other, held), 0);
}

TEST(EndWatchdogLocks, TellAJoinByTheThreadsIdWord) {
  quorl::FutexWait join;
  ASSERT_TRUE(quorl::read_untimed_wait(kJoin, join));
  EXPECT_EQ(quorl::joined_thread(join, 0x2621), 0x2621);
  // The word changed since the wait began, or the thread has ended.
  EXPECT_EQ(quorl::joined_thread(join, 0x2622), 0);
  join.value = 0;
  EXPECT_EQ(quorl::joined_thread(join, 0), 0);
}

// Reads this process's memory as the watchdog reads it, so that an address that isn't a descriptor can be
// read past what it points to.
bool read_own_memory(unsigned long from, void* into, std::size_t size) {
  iovec to{into, size};
  iovec source{reinterpret_cast<void*>(from), size};
  return process_vm_readv(getpid(), &to, 1, &source, 1, 0) == static_cast<ssize_t>(size);
}

// The addresses of the words in `thread`'s descriptor that hold its kernel id `id`: its id field, and any
// high half of a pointer that holds the same number.
std::vector<unsigned long> words_holding_id(pthread_t thread, long id) {
  const auto descriptor = static_cast<unsigned long>(thread);
  std::vector<unsigned long> words;
  for (unsigned long offset = 0; offset < quorl::DescriptorLayout::kScanned; offset += 4) {
    std::int32_t word = 0;
    std::memcpy(&word, reinterpret_cast<const void*>(descriptor + offset), sizeof word);
    if (word == id) words.push_back(descriptor + offset);
  }
  return words;
}

TEST(EndWatchdogLocks, TakeOnlyADescriptorsIdFieldForAJoin) {
  const quorl::DescriptorLayout layout = quorl::DescriptorLayout::of_calling_thread();
  ASSERT_TRUE(layout.known());
  std::promise<long> id;
  std::promise<void> release;
  std::thread other([&id, done = release.get_future()] {
    id.set_value(gettid());
    done.wait();
  });
  const long other_id = id.get_future().get();
  const std::vector<unsigned long> words = words_holding_id(other.native_handle(), other_id);
  const auto field = std::find_if(words.begin(), words.end(), [&layout](unsigned long word) {
    return layout.is_id_field(word, read_own_memory);
  });
  ASSERT_NE(field, words.end());
  // A word of the program's own that holds the same id, on the stack, in a static or beside a descriptor.
  std::int32_t on_stack = static_cast<std::int32_t>(other_id);
  static std::int32_t in_static;
  in_static = on_stack;
  for (const auto* word : {&on_stack, &in_static}) {
    EXPECT_FALSE(layout.is_id_field(reinterpret_cast<unsigned long>(word), read_own_memory));
  }
  EXPECT_FALSE(layout.is_id_field(*field + 4, read_own_memory));
  EXPECT_FALSE(layout.is_id_field(*field, [](unsigned long, void*, std::size_t) { return false; }));
  release.set_value();
  other.join();

  // A descriptor that shows no id, or no pointer to itself, or the id in more places than are kept, shows
  // no layout.
  std::array<unsigned char, 64> bytes{};
  const auto address = reinterpret_cast<unsigned long>(bytes.data());
  const auto put = [&bytes](std::size_t offset, auto value) {
    std::memcpy(&bytes[offset], &value, sizeof value);
  };
  const auto found = [&bytes, address](long id) {
    return quorl::DescriptorLayout::found_in(bytes.data(), bytes.size(), address, id, read_own_memory);
  };
  put(0, address);
  EXPECT_FALSE(found(4242).known());
  put(40, std::int32_t{4242});
  EXPECT_TRUE(found(4242).known());
  put(0, 0UL);
  EXPECT_FALSE(found(4242).known());
  put(0, address);
  for (std::size_t offset = 44; offset < 64; offset += 4) put(offset, std::int32_t{4242});
  EXPECT_FALSE(found(4242).known());
}

// Once ids wrap, a thread's id can be the high half of its descriptor's address (0x7fxx_xxxx_xxxx: 32512 to
// 32767), which the pointers in the descriptor then hold too: those halves are no id field.
TEST(EndWatchdogLocks, FindTheIdFieldWhereTheIdIsAPointersHighHalf) {
  alignas(64) static std::array<unsigned char, quorl::DescriptorLayout::kScanned> bytes{};
  const auto address = reinterpret_cast<unsigned long>(bytes.data());
  const unsigned long inside = address + 512;
  const auto id = static_cast<long>(address >> 32);
  ASSERT_EQ(static_cast<long>(inside >> 32), id) << "the descriptor straddles a 4 GiB boundary";
  const auto put = [](std::size_t offset, auto value) { std::memcpy(&bytes[offset], &value, sizeof value); };
  // Pointers to itself and into itself, as a descriptor's header and lists hold, and the id field.
  put(0, address);
  put(16, address);
  for (const std::size_t offset : {24, 48, 256, 264, 600, 704}) put(offset, inside);
  constexpr std::size_t kIdField = 720;
  put(kIdField, static_cast<std::int32_t>(id));
  const quorl::DescriptorLayout layout =
      quorl::DescriptorLayout::found_in(bytes.data(), bytes.size(), address, id, read_own_memory);
  ASSERT_TRUE(layout.known());
  EXPECT_TRUE(layout.is_id_field(address + kIdField, read_own_memory));
  EXPECT_FALSE(layout.is_id_field(address + 4, read_own_memory));
  EXPECT_FALSE(layout.is_id_field(address + 28, read_own_memory));
}

TEST(EndWatchdogLocks, KeepTheEndedThreads) {
  static quorl::EndedThreads ended;
  EXPECT_FALSE(ended.contains(4242));
  ended.add(4242);
  ended.add(17);
  EXPECT_TRUE(ended.contains(4242));
  EXPECT_TRUE(ended.contains(17));
  EXPECT_FALSE(ended.contains(18));
}

TEST(EndWatchdogLocks, FollowAChainOfWaitsOnceThroughEachThread) {
  quorl::WaitChain chain(100);
  EXPECT_TRUE(chain.follow(101));
  EXPECT_TRUE(chain.follow(102));
  // Back to a thread that it went through: a cycle, the exiting thread's too.
  EXPECT_FALSE(chain.follow(101));
  EXPECT_FALSE(chain.follow(100));

  quorl::WaitChain longest(1);
  for (long thread = 2; thread < 2 + static_cast<long>(quorl::WaitChain::kLongest); ++thread)
    EXPECT_TRUE(longest.follow(thread)) << thread;
  EXPECT_FALSE(longest.follow(1000));
}

// Each look's sleeper, turns by thread, and whether a thread left lately: whether the look shows a wake by
// work that ended.
TEST(EndWatchdogJudgement, TakesAWakeAsWorkOnlyWhereAThreadEnded) {
  constexpr long kEnded = -1;
  struct Look {
    const char* what;
    quorl::Sleeper sleeper;
    long turns_of_the_last;  // the turns, now, of the thread that slept at the look before
    bool thread_left;
    bool woken_by_work;
  };
  const Look looks[] = {
      {"the exiting thread joins 7", {1, 10, 7}, 0, false, false},
      {"7 ended, the join returned, the exiting thread joins 8", {1, 12, 8}, 12, false, true},
      {"asleep on, as 8 works", {1, 12, 8}, 12, true, false},
      {"a signal woke it, and 8 lives on", {1, 13, 8}, 13, false, false},
      {"churn beside, no wake", {1, 13, 8}, 13, true, false},
      {"8 ended; the exiting thread runs", {}, 15, false, true},
      {"no sleeper at the look before", {1, 15, 0}, 0, true, false},
      {"a condition notified, nothing ended", {1, 16, 0}, 16, false, false},
      {"a condition signalled by a thread that ended", {1, 17, 0}, 17, true, true},
      {"it joins 9, which sleeps in a join of 10: 9 sleeps for it", {9, 3, 10}, 18, false, false},
      {"9 ended, and the exiting thread sleeps in no join", {1, 19, 0}, kEnded, true, true},
  };
  quorl::WakeWatch wakes;
  for (std::size_t i = 0; i < std::size(looks); ++i) {
    const Look& look = looks[i];
    const auto turns_of = [&look](long) { return look.turns_of_the_last; };
    // 7, 8 and 9 end where the table says; 10 lives.
    const auto lives = [i](long thread) {
      return thread == 10 || (thread == 7 && i < 1) || (thread == 8 && i < 5) || (thread == 9 && i < 10);
    };
    wakes.look(look.sleeper, turns_of, lives);
    EXPECT_EQ(wakes.woken_by_work(look.thread_left), look.woken_by_work) << look.what;
  }
}

// Each look's threads by id, runnable (with the time that they had run, where read) or waiting; the table's
// working looks after each.
TEST(EndWatchdogJudgement, KeepsTheLooksOfThreadsThatLeftWhereTheyRan) {
  constexpr long kWaiting = -1;
  constexpr long kUnread = -2;
  struct Seen {
    long id;
    long ran;  // or kWaiting, or kUnread for a runnable look whose schedule can't be read
  };
  static quorl::ThreadsSeen<8> threads;
  const auto look = [](std::initializer_list<Seen> seen) {
    threads.begin_look();
    for (const Seen& thread : seen) {
      quorl::ThreadWatch* const watch = threads.add(thread.id);
      ASSERT_NE(watch, nullptr);
      const quorl::Schedule schedule{thread.ran, 1};
      if (thread.ran == kWaiting) {
        watch->add_waiting();
      } else {
        watch->add_runnable(false, thread.ran == kUnread ? nullptr : &schedule);
      }
    }
    threads.end_look();
  };
  // A chain: one thread after another, each runnable for the looks that it lives, and running.
  look({{1, kWaiting}, {10, 100}});
  look({{1, kWaiting}, {10, 200}});
  EXPECT_EQ(threads.working(), 2);
  look({{1, kWaiting}, {11, 100}});
  look({{1, kWaiting}, {11, 300}, {12, kUnread}});
  look({{1, kWaiting}});
  EXPECT_EQ(threads.working(), 5);
  // Threads that only waited for their first turn count nothing, alive or not; one that one look found
  // runnable counts while it lives, and leaves nothing.
  look({{1, kWaiting}, {13, 0}, {14, 0}, {15, 50}});
  EXPECT_EQ(threads.working(), 6);
  look({{1, kWaiting}, {14, 0}});
  EXPECT_EQ(threads.working(), 5);
  look({{1, kWaiting}});
  EXPECT_EQ(threads.working(), 5);
  // A starved thread that ran as it began and then waited for a CPU at each of its looks keeps them.
  look({{1, kWaiting}, {16, 50}});
  look({{1, kWaiting}, {16, 50}});
  look({{1, kWaiting}});
  EXPECT_EQ(threads.working(), 7);
  // A thread listed out of the order kept leaves and comes back anew: its looks are counted once.
  look({{2, kUnread}, {1, kUnread}});
  look({{1, kUnread}, {2, kUnread}});
  EXPECT_EQ(threads.working(), 11);
  // The count begins again without the threads that left before. Then a thread that one look found
  // runnable leaves nothing, unless it ran since the look before the count began.
  look({{1, kWaiting}, {3, 100}, {4, 100}});
  threads.begin_count();
  EXPECT_EQ(threads.working(), 0);
  look({{1, kWaiting}, {2, kUnread}, {3, 100}, {4, 150}});
  look({{1, kWaiting}});
  EXPECT_EQ(threads.working(), 2);
  // Past the capacity a thread isn't kept, and the table says so.
  threads.begin_look();
  for (long id = 1; id <= 8; ++id) ASSERT_NE(threads.add(id), nullptr);
  EXPECT_EQ(threads.add(9), nullptr);
  EXPECT_TRUE(threads.overflowed());
}

// What threads of each shape showed over 100 looks, summed as many times as the shape has threads: whether
// they worked. Any runnable look is work, but for the pool's threads that it knows idle.
TEST(EndWatchdogJudgement, CountsEveryRunnableLookButThePoolsIdleOnes) {
  ThreadLooks ring_thread;  // one of eight handing a token round, starved
  ring_thread.seen = 100;
  ring_thread.runnable = 12;
  ThreadLooks timed_waiter = ring_thread;  // one of 32 in 100 ms timed waits, on a busy machine
  timed_waiter.runnable = 10;
  ThreadLooks quiet_waiter = ring_thread;  // the same on a quiet machine
  quiet_waiter.runnable = 0;
  ThreadLooks yielder;  // runnable all along, however short its turns
  yielder.seen = yielder.runnable = 100;

  ThreadLooks spinning = yielder;  // oneTBB's thread of the library's pool, idle
  spinning.idle_in_pool = 100;
  spinning.scheduled = {200'000, 9};
  ThreadLooks in_piece = spinning;
  in_piece.idle_in_pool = 0;
  ThreadLooks program_work_on_pool = spinning;  // long turns outside the library's pieces
  program_work_on_pool.scheduled = {1'000'000, 8};

  const struct {
    const char* shape;
    ThreadLooks thread;
    int threads;
    bool worked;
  } shapes[] = {
      {"token round 8", ring_thread, 8, true},
      {"timed waits on a busy machine", timed_waiter, 32, true},
      {"timed waits on a quiet one", quiet_waiter, 32, false},
      {"yields", yielder, 1, true},
      {"idle pool", spinning, 14, false},
      {"pool in the library's pieces", in_piece, 14, true},
      {"program's work on the pool", program_work_on_pool, 1, true},
  };
  for (const auto& shape : shapes) {
    const long working = static_cast<long>(shape.threads) * quorl::working_looks(shape.thread);
    EXPECT_EQ(quorl::threads_worked(working, 100), shape.worked) << shape.shape;
  }
}

}  // namespace
