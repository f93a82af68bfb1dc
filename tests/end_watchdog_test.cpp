#include "end_watchdog.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using quorl::ThreadCall;
using quorl::ThreadLooks;

TEST(EndWatchdogTexts, ReadTheStateBytesScheduleAndSwitches) {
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

  quorl::Switches switches;
  ASSERT_TRUE(quorl::read_switches(
      "Name:\tworker\nState:\tR (running)\nCpus_allowed_list:\t0-14\nvoluntary_ctxt_switches:\t7\n"
      "nonvoluntary_ctxt_switches:\t1234\n",
      switches));
  EXPECT_EQ(switches.voluntary, 7);
  EXPECT_EQ(switches.involuntary, 1234);
  // A status cut short before its counts has none.
  EXPECT_FALSE(quorl::read_switches("Name:\tworker\nState:\tR (running)\nvoluntary_ctxt_sw", switches));
}

TEST(EndWatchdogTexts, TellATimerFromAWaitOnOtherThreads) {
  using quorl::WaitTimeout;
  const struct {
    const char* text;
    ThreadCall call;
    WaitTimeout timeout;
  } cases[] = {
      {"running\n", ThreadCall::Running, {}},
      // A condition's wait without a timeout (FUTEX_WAIT_BITSET, private, on the realtime clock) and with one
      // that ends on the monotonic clock.
      {"202 0x7ffcc3743b98 0x189 0x0 0x0 0x0 0xffffffff 0x7fea1241bd80 0x7fea12ca3f16\n",
       ThreadCall::Wait,
       {}},
      {"202 0x7f2e3ac1ce78 0x89 0x0 0x7f2e3ac1ce10 0x0 0xffffffff 0x7f2e3ac1ccf0 0x7f2e3aca3f16\n",
       ThreadCall::TimedWait,
       {0x7f2e3ac1ce10, CLOCK_MONOTONIC, true}},
      {"202 0x7f2e3ac1ce78 0x189 0x0 0x7f2e3ac1ce10 0x0 0xffffffff 0x7f2e3ac1ccf0 0x7f2e3aca3f16\n",
       ThreadCall::TimedWait,
       {0x7f2e3ac1ce10, CLOCK_REALTIME, true}},
      // FUTEX_WAIT's timeout is a length, and FUTEX_LOCK_PI's an end on the realtime clock.
      {"202 0x55d0c0de0010 0x80 0x2 0x7ffd1c0ffee0 0x0 0x0 0x7ffd1c0ffe90 0x7f2e3aca3f16\n",
       ThreadCall::TimedWait,
       {0x7ffd1c0ffee0, CLOCK_MONOTONIC, false}},
      {"202 0x55d0c0de0010 0x86 0x0 0x7ffd1c0ffee0 0x0 0x0 0x7ffd1c0ffe90 0x7f2e3aca3f16\n",
       ThreadCall::TimedWait,
       {0x7ffd1c0ffee0, CLOCK_REALTIME, true}},
      // A join waits on the thread's id with no timeout; a wake's fourth argument is no timeout.
      {"202 0x7fea12c1d990 0x109 0x2621 0x0 0x0 0xffffffff 0x7ffcc3743920 0x7fea12ca3f16\n",
       ThreadCall::Wait,
       {}},
      {"202 0x7fea12c1d990 0x81 0x1 0x7f2e3ac1ce10 0x0 0x0 0x7ffcc3743920 0x7fea12ca3f16\n",
       ThreadCall::Wait,
       {}},
      // clock_nanosleep and nanosleep.
      {"230 0x0 0x0 0x7fffc318b7f0 0x7fffc318b7f0 0x0 0x0 0x7fffc318b7b0 0x7f2e3aced545\n",
       ThreadCall::Sleep,
       {}},
      {"35 0x7fffc318b7f0 0x0 0x0 0x0 0x0 0x0 0x7fffc318b7b0 0x7f2e3aced545\n", ThreadCall::Sleep, {}},
      // A read, and a thread blocked outside any call.
      {"0 0x3 0x7ffcc3743b98 0x1000 0x0 0x0 0x0 0x7fea1241bd80 0x7fea12ca3f16\n", ThreadCall::Other, {}},
      {"-1 0x7fea1241bd80 0x7fea12ca3f16\n", ThreadCall::Other, {}},
      {"", ThreadCall::Unknown, {}},
  };
  for (const auto& example : cases) {
    WaitTimeout timeout;
    EXPECT_EQ(quorl::read_call(example.text, &timeout), example.call) << '"' << example.text << '"';
    EXPECT_TRUE(timeout.address == example.timeout.address && timeout.clock == example.timeout.clock &&
                timeout.is_end == example.timeout.is_end)
        << '"' << example.text << '"';
  }
}

// What threads of each shape showed over 100 looks at nice 19 beside busy loops, summed as many times as
// the shape has threads: whether they worked.
TEST(EndWatchdogJudgement, TellsWorkFromWaitsByHowTurnsEndAndWhatFollows) {
  ThreadLooks ring_thread;  // one of eight handing a token round, woken at each hand-off
  ring_thread.seen = 100;
  ring_thread.runnable = 12;
  ring_thread.scheduled = {2'800'000, 73};
  ring_thread.switched = {73, 0};
  ring_thread.other_waits = 12;

  ThreadLooks timed_waiter = ring_thread;  // one of 32 in 100 ms timed waits
  timed_waiter.runnable = 10;
  timed_waiter.scheduled = {600'000, 46};
  timed_waiter.switched = {46, 0};
  timed_waiter.other_waits = 0;
  timed_waiter.timed_waits = 10;

  // One of eight handing a token round in 100 ms timed waits, which time out about as often as the token
  // comes round starved, and of which another thread ended one.
  ThreadLooks timed_ring_thread = timed_waiter;
  timed_ring_thread.runnable = 12;
  timed_ring_thread.timed_waits = 11;
  timed_ring_thread.other_waits = 1;

  ThreadLooks heartbeat = timed_waiter;  // every 10 ms for 200 us of work, or 2% of a CPU
  heartbeat.runnable = 82;

  ThreadLooks sleeper = timed_waiter;  // 100 us of CPU, then 500 us asleep
  sleeper.runnable = 95;
  sleeper.switched = {206, 0};
  sleeper.timed_waits = 5;

  ThreadLooks bursts = sleeper;  // 2 s of work, then a 0.6 s sleep
  bursts.runnable = 85;
  bursts.switched = {2, 600};
  bursts.timed_waits = 2;

  ThreadLooks yielder;  // preempted or yielding, and runnable all along, however short its turns
  yielder.seen = yielder.runnable = 100;
  yielder.scheduled = {450'000, 9};
  yielder.switched = {0, 9};

  ThreadLooks starved_through;  // runnable at every look with no turn at all
  starved_through.seen = starved_through.runnable = 100;

  ThreadLooks spinning = yielder;  // oneTBB's thread of the library's pool, idle
  spinning.pool = true;
  spinning.scheduled = {200'000, 9};
  ThreadLooks in_piece = spinning;
  in_piece.runnable_in_piece = 100;
  ThreadLooks program_work_on_pool = spinning;
  program_work_on_pool.scheduled = {1'000'000, 8};

  const struct {
    const char* shape;
    ThreadLooks thread;
    int threads;
    bool worked;
  } shapes[] = {
      {"token round 8", ring_thread, 8, true},
      {"token round 8 in timed waits", timed_ring_thread, 8, true},
      {"timed waits", timed_waiter, 32, false},
      {"heartbeat at 2% of a CPU", heartbeat, 1, true},
      {"sleeps between work", sleeper, 1, true},
      {"bursts", bursts, 1, true},
      {"yields", yielder, 1, true},
      {"no turn", starved_through, 1, true},
      {"idle pool", spinning, 14, false},
      {"pool in the library's pieces", in_piece, 14, true},
      {"program's work on the pool", program_work_on_pool, 1, true},
  };
  for (const auto& shape : shapes) {
    const long working = static_cast<long>(shape.threads) * quorl::working_looks(shape.thread);
    EXPECT_EQ(quorl::threads_worked(working, 100), shape.worked) << shape.shape;
  }
  // A heartbeat that works 50 us a wake is runnable at 50 to 61% of the looks: no work.
  heartbeat.runnable = 61;
  EXPECT_FALSE(quorl::threads_worked(quorl::working_looks(heartbeat), 100));
}

// oneTBB's threads that the pool doesn't know, starved, against threads of the program's that run short
// turns: over 100 looks at nice 19 beside busy loops.
TEST(EndWatchdogJudgement, TakesForThePoolOnlyThreadsThatSpinAsItsThreadsDo) {
  ThreadLooks spinning;  // a thread of oneTBB's that a loop woke and that found no piece left
  spinning.seen = spinning.runnable = 100;
  spinning.own = true;
  spinning.scheduled = {130'000, 13};
  spinning.switched = {0, 13};

  ThreadLooks yielder = spinning;  // yields after each 60 us of CPU
  yielder.scheduled = {600'000, 9};
  ThreadLooks preempted = spinning;  // preempted by processes that wake every 150 us
  preempted.scheduled = {28'000'000, 280};
  ThreadLooks waits = spinning;  // ended a turn as it waited
  waits.switched = {1, 12};
  ThreadLooks known = spinning;
  known.pool = true;
  ThreadLooks descendants = spinning;
  descendants.own = false;

  EXPECT_TRUE(quorl::spins_like_the_pool(spinning));
  for (const ThreadLooks& thread : {yielder, preempted, waits, known, descendants})
    EXPECT_FALSE(quorl::spins_like_the_pool(thread));
}

}  // namespace
