// The ends of a C++ process while other threads compute on the CPU, from main and from other threads, from
// two threads at once, from exit handlers and destructors that join those threads, and of a child forked
// after a loop: each state ends many short processes, since a fault at the end depends on where the other
// threads are. Each must end by itself with its state's status and output, and write nothing to stderr.

#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/session_share.h"

namespace {

using quorl::test::CutShort;
using quorl::test::describe;
using quorl::test::Ended;
using quorl::test::stderr_as_expected;

constexpr int kRuns = 12;

// Runs a program as `quorl::test::run_program` does, its timeout in seconds of the share of its CPUs that
// this process's session gets: beside other sessions' work everything of the session runs that much more
// slowly, and a bound of wall time would take that for a hang.
Ended run_program(const std::string& program, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment, const std::vector<std::string>& dropped,
                  int timeout_seconds) {
  static const quorl::test::SessionShare& share = *new quorl::test::SessionShare;
  return quorl::test::run_program(program, arguments, environment, dropped, timeout_seconds,
                                  [] { return share.seconds(); });
}

// A thread that ends alone while another ends the process leaves its stack to no scan of the leak checker of
// the sanitize build, which would report what that stack still held.

const std::vector<std::string> kEnvironment{"ASAN_OPTIONS=detect_leaks=0"};
constexpr int kConcurrent = 4;

struct EndState {
  const char* mode;
  int status;
  // All that the process must write to stdout.
  const char* out;
  // A second status that the process may end with, where two threads exit at once.
  int or_status = -1;
  int runs = kRuns;
  CutShort cut_short = CutShort::Never;
  // How long the process may take to end.
  int within_seconds = 60;
};

void PrintTo(const EndState& state, std::ostream* out) { *out << state.mode; }

// Whether a process ended as `state` says: by itself, with its status, its output, and stderr as expected.
bool ended_as(const Ended& end, const EndState& state) {
  return !end.hung && end.signal == 0 && (end.status == state.status || end.status == state.or_status) &&
         stderr_as_expected(end.err, state.cut_short) && end.out == state.out;
}

class ProcessEnd : public testing::TestWithParam<EndState> {};

TEST_P(ProcessEnd, EndsWithItsStatusAndOutput) {
  const EndState& state = GetParam();
  std::vector<std::future<Ended>> pending;
  std::vector<Ended> ended;
  for (int i = 0; i < state.runs; ++i) {
    if (pending.size() == kConcurrent) {
      ended.push_back(pending.front().get());
      pending.erase(pending.begin());
    }
    pending.push_back(std::async(std::launch::async, [&state] {
      return run_program(QUORL_PROCESS_END_PROGRAM, {state.mode}, kEnvironment, {}, state.within_seconds);
    }));
  }
  for (auto& future : pending) ended.push_back(future.get());
  int failed = 0;
  for (const Ended& end : ended) {
    if (!ended_as(end, state)) {
      ++failed;
      ADD_FAILURE() << describe(end) << "\nstdout: " << end.out;
    }
  }
  EXPECT_EQ(failed, 0) << failed << " of " << state.runs << " processes";
}

// Code of the program that runs after the library's exit handler or its teardown joins a thread that calls
// into the library: a plugin's host, and a library of the program that the loader finalizes late.
struct LateJoin {
  const char* name;
  const char* program;
  std::vector<std::string> arguments;
  const char* out;
};

class LateJoins : public testing::TestWithParam<LateJoin> {};

TEST_P(LateJoins, EndWithTheStatusOfMain) {
  const LateJoin& join = GetParam();
  std::vector<std::future<Ended>> runs;
  runs.reserve(kConcurrent);
  for (int i = 0; i < kConcurrent; ++i) {
    runs.push_back(std::async(std::launch::async, [&join] {
      return run_program(join.program, join.arguments, kEnvironment, {}, 30);
    }));
  }
  for (auto& run : runs) {
    const Ended end = run.get();
    EXPECT_TRUE(!end.hung && end.signal == 0 && end.status == 10 && end.err.empty() && end.out == join.out)
        << describe(end) << "\nstdout: " << end.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, LateJoins,
                         testing::Values(LateJoin{"plugin_stopped_by_global",
                                                  QUORL_PLUGIN_HOST_PROGRAM,
                                                  {QUORL_PLUGIN, "global"},
                                                  "bye\nstopped\n"},
                                         LateJoin{"plugin_stopped_by_atexit",
                                                  QUORL_PLUGIN_HOST_PROGRAM,
                                                  {QUORL_PLUGIN, "atexit"},
                                                  "bye\nstopped\n"},
                                         LateJoin{"library_finalized_after_quorl",
                                                  QUORL_LATE_JOIN_PROGRAM,
                                                  {},
                                                  "bye\njoined\nproduct 1.07374e+09\n"},
                                         LateJoin{"library_finalized_after_its_dependencies",
                                                  QUORL_LATE_JOIN_RELAY_PROGRAM,
                                                  {},
                                                  "bye\njoined\nproduct 1.07374e+09\n"}),
                         [](const testing::TestParamInfo<LateJoin>& info) {
                           return std::string(info.param.name);
                         });

#if !defined(__SANITIZE_ADDRESS__)
// Where no thread can be made to bound the end, the end says so, and a handler that waits for a thread that
// it stopped waits for good. The address sanitizer needs more address space than the program leaves.
TEST(ProcessEndWithoutWatchdog, SaysThatNothingBoundsTheHandlers) {
  const Ended end = run_program(QUORL_PROCESS_END_PROGRAM, {"no-watchdog"}, kEnvironment, {}, 10);
  EXPECT_TRUE(end.hung && end.out == "bye\n" &&
              end.err.find("quorl: no thread could be made to bound the end of the process") == 0)
      << describe(end);
}
#endif

// Where the process's byte counts can't be read (its /proc/PID/io masked in a mount namespace of its own,
// which `exec` keeps it in), the watchdog judges without them: an end stuck on a held lock is still cut.
TEST(ProcessEndWithoutByteCounts, CutsAStuckEndShort) {
  const std::vector<std::string> unshare{"/usr/bin/unshare", getuid() == 0 ? "-m" : "-rm", "/bin/sh", "-c"};
  const std::string masked = "mount --bind /dev/null /proc/$$/io && exec ";
  std::vector<std::string> probe(unshare.begin() + 1, unshare.end());
  probe.push_back(masked + "true");
  const Ended probed = run_program(unshare.front(), probe, {}, {}, 10);
  if (probed.hung || probed.status != 0)
    GTEST_SKIP() << "no mount namespace could be made to mask /proc/PID/io: " << describe(probed);
  std::vector<std::string> arguments(unshare.begin() + 1, unshare.end());
  arguments.push_back(masked + QUORL_PROCESS_END_PROGRAM + " exit-holding-lock");
  const Ended end = run_program(unshare.front(), arguments, kEnvironment, {}, 15);
  EXPECT_TRUE(ended_as(end, EndState{"exit-holding-lock", 10, "bye\n", 3, 1, CutShort::Always}))
      << describe(end) << "\nstdout: " << end.out;
}

// Where no thread's list of children can be opened (a library preloaded into the program fails those opens),
// the process has no descendants that the watchdog can see: an end stuck beside an idle child is still cut.
TEST(ProcessEndWithoutChildrenLists, CutsAStuckEndShort) {
  const std::string preload = std::string("LD_PRELOAD=") + QUORL_UNOPENABLE_CHILDREN;
  // The address sanitizer's runtime would refuse to come after the preloaded library.
  const std::vector<std::string> environment{preload, "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
  const Ended listed =
      run_program("/bin/sh", {"-c", "exec cat /proc/$$/task/$$/children"}, environment, {}, 10);
  ASSERT_TRUE(!listed.hung && listed.status != 0) << "the list of children was read: " << describe(listed);
  const EndState state{"beside-idle-child", 10, "bye\n", 3, 1, CutShort::Always, 15};
  const Ended end =
      run_program(QUORL_PROCESS_END_PROGRAM, {state.mode}, environment, {}, state.within_seconds);
  EXPECT_TRUE(ended_as(end, state)) << describe(end) << "\nstdout: " << end.out;
}

// Where the watchdog's kernel id is the high half of its descriptor's address, which its pointers hold too, a
// join of a thread that waits on a lock of an ended thread is still seen, and cut by the lock rule. The
// program brings the ids round to that number first, where pid_max lets it, and says whether the watchdog
// got it: other processes may take it first. Where it can't set the kernel's latest id, it starts threads
// until the ids come round, which under the address sanitizer beside other work took past 60 s.
TEST(ProcessEndWithTheWatchdogOnAPointersHalf, CutsAJoinOfALockWaiterByTheLockRule) {
  const EndState state{"join-of-a-lock-waiter-with-the-watchdog-on-a-pointers-half",
                       10,
                       "bye\nwatchdog on a pointer's half\n",
                       3,
                       1,
                       CutShort::OnALock,
                       240};
  constexpr int kTries = 3;
  for (int tried = 1;; ++tried) {
    const Ended end =
        run_program(QUORL_PROCESS_END_PROGRAM, {state.mode}, kEnvironment, {}, state.within_seconds);
    if (end.out.find("ids out of reach") != std::string::npos)
      GTEST_SKIP() << "the kernel's ids can't be brought round to the high half of an address here";
    // A run that doesn't say that the watchdog got the number shows nothing of the collision.
    if (end.out.find("watchdog on a pointer's half") == std::string::npos && tried < kTries) continue;
    EXPECT_TRUE(ended_as(end, state)) << describe(end) << "\nstdout: " << end.out;
    return;
  }
}

// Runs each state's mode once, side by side, with `run`, and checks that each ended as its state says.
template <class Run>
void expect_each_ends_as(const std::vector<EndState>& states, const Run& run) {
  std::vector<std::future<Ended>> runs;
  for (const EndState& state : states)
    runs.push_back(std::async(std::launch::async, [&state, &run] { return run(state); }));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Ended end = runs[i].get();
    const EndState& state = states[i];
    EXPECT_TRUE(ended_as(end, state)) << state.mode << ": " << describe(end) << "\nstdout: " << end.out;
  }
}

const EndState kStuckOnALock{"exit-holding-lock", 10, "bye\n", 3, 1, CutShort::Always, 15};
const EndState kComputing{"handler-computes", 10, "bye\ncomputed\n", -1, 1, CutShort::Never, 30};

// With a stack limit of 64 KiB, set before the program starts, which the C library takes as every thread's
// default stack, an end that stops a thread ends as on any other: stuck, or at work.
TEST(ProcessEndOnASmallStack, EndsAsOnAnyOther) {
  expect_each_ends_as({kStuckOnALock, kComputing}, [](const EndState& state) {
    return run_program("/bin/sh",
                       {"-c", "ulimit -s 64 && exec \"$0\" \"$@\"", QUORL_PROCESS_END_PROGRAM, state.mode},
                       kEnvironment, {}, state.within_seconds);
  });
}

// With 4 MiB of thread-locals, which the C library carves out of every thread's stack, the end's threads and
// oneTBB's still start, and the end ends as on any other.
TEST(ProcessEndWithLargeThreadLocals, EndsAsOnAnyOther) {
  const EndState beside_the_pool{"lock-beside-idle-pool", 10, "bye\n", 3, 1, CutShort::Always, 15};
  expect_each_ends_as({kStuckOnALock, beside_the_pool, kComputing}, [](const EndState& state) {
    return run_program(QUORL_PROCESS_END_TLS_PROGRAM, {state.mode}, kEnvironment, {}, state.within_seconds);
  });
}

// "bye", then what a save in twelve parts writes.
const std::string kTwelveParts = [] {
  std::string out = "bye\n";
  for (int part = 0; part < 12; ++part) out += "saved a part\n";
  return out;
}();

// "bye", then the lines that a handler printed into stdout's buffer.
const std::string kBufferedLines = [] {
  std::string out = "bye\n";
  for (int line = 0; line < 40; ++line) out += "printed a line\n";
  return out;
}();

const EndState kStates[] = {
    EndState{"return-on-main", 10, "bye\n"}, EndState{"exit-on-worker", 5, "bye\n"},
    EndState{"fork", 0, "child line\nhandler after\nhandler before\nstatic destructor\n"},
    EndState{"fork-nested-exit", 8, "static destructor\n"}, EndState{"handler", 0, "handler 1.67772e+07\n"},
    // Each process waits out the end's budget, with three 512 MB matrices.
    EndState{"past-the-bound", 10, "bye\nhandler\nlog line\n", -1, 2, CutShort::Always},
    EndState{"sigterm", 7, "bye\n"}, EndState{"joined-by-global", 0, "bye\njoined\n"},
    EndState{"lock-held-by-worker", 0, "bye\nlocked\n"}, EndState{"exit-at-once", 10, ""},
    EndState{"exit-at-first-calls", 7, ""},
    // The product in progress at the end may take past the budget under load.
    EndState{"two-exits", 4, "", 6, kRuns, CutShort::Either},
    EndState{"exit-while-joined", 10, "bye\njoined\n"}, EndState{"uncaught-on-worker", 10, "bye\njoined\n"},
    EndState{"uncaught-in-lock", 10, "bye\nlocked\n"},
    EndState{"uncaught-signal", 10, "bye\nstepped\nlocked\n"}, EndState{"main-in-lock", 3, "bye\nlocked\n"},
    // The exiting thread ends alone with a lock held: the watchdog ends the process.
    EndState{"exit-holding-lock", 10, "bye\n", 3, 2, CutShort::Always},
    EndState{"exit-holding-file", 10, "bye\n", 3, 2, CutShort::Always},
    // The exit's status, INT_MIN, is one like any other.
    EndState{"exit-min-holding-lock", 0, "bye\n", 3, 2, CutShort::Always, 20},
    // The cut-short end writes out no stream whose lock another thread holds.
    EndState{"stdout-held-past-budget", 10, "bye\n", -1, 2, CutShort::Always, 20},
    // Waits that are no part of the end, and waits of the end, each within their own bound.
    EndState{"fork-past-setup", 10, "", -1, 2, CutShort::Never, 20},
    EndState{"end-after-module-wait", 10, "", -1, 2, CutShort::Always, 9},
    // A thread that merely ends waits for no set-up; the exit waits out the budget once.
    EndState{"join-during-setup", 0, "joined at once\n", -1, 2, CutShort::Always, 9},
    EndState{"joins-during-setup", 10, "", -1, 2, CutShort::Always, 9},
#if !defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's allocator has no fork handler: a child forked while another
    // thread allocates waits for good there.
    EndState{"fork-during-registrations", 0, "", -1, 2},
#endif
    // A handler waits for good for the thread that the end stopped, beside threads that only wake now and
    // then, or in timed waits or sleeps of its own: the watchdog ends the process 5 s after the stop.
    EndState{"heartbeat-100ms", 10, "bye\n", 3, 2, CutShort::Always, 15},
    EndState{"heartbeat-1000ms", 10, "bye\n", 3, 2, CutShort::Always, 15},
    EndState{"timed-waits-100ms", 10, "bye\n", 3, 2, CutShort::Always, 15},
    EndState{"timed-waits-1000ms", 10, "bye\n", 3, 2, CutShort::Always, 15},
    EndState{"polling-sleeps-10ms", 10, "bye\n", 3, 2, CutShort::Always, 15},
    // The handler is woken, with nothing ended: by a thread that notifies its condition and changes nothing,
    // or by a timer's signal. Every 10 ms, beside other work, the thread that notifies may hold the cut off
    // as a heartbeat of 10 ms does.
    EndState{"notifier-100ms", 10, "bye\n", 3, 2, CutShort::Always, 15},
    EndState{"alarm-100ms", 10, "bye\n", 3, 2, CutShort::Always, 15},
    EndState{"beside-idle-child", 10, "bye\n", 3, 2, CutShort::Always, 15},
    // Beside the pool's threads, or a program's own arena on them, idle after they computed.
    EndState{"idle-pool", 10, "bye\n", 3, 2, CutShort::Always, 15},
    EndState{"idle-own-arena", 10, "bye\n", 3, 2, CutShort::Always, 15},
    // A handler waits for good on a lock that the stopped thread took, beside threads that may be runnable
    // on a busy machine: cut short 5 s after the stop whatever they do.
    EndState{"lock-beside-heartbeat-10ms", 10, "bye\n", 3, 2, CutShort::Always, 15},
    EndState{"lock-beside-idle-heartbeat-10ms", 10, "bye\n", 3, 2, CutShort::Always, 15},
    EndState{"lock-beside-timed-wait-pool-32", 10, "bye\n", 3, 2, CutShort::Always, 15},
    EndState{"lock-beside-idle-threads-150", 10, "bye\n", 3, 2, CutShort::Always, 15},
    EndState{"lock-beside-idle-pool", 10, "bye\n", 3, 2, CutShort::Always, 15},
    EndState{"lock-beside-idle-pool-woken", 10, "bye\n", 3, 2, CutShort::Always, 15},
    EndState{"lock-beside-idle-own-arena", 10, "bye\n", 3, 2, CutShort::Always, 15},
    EndState{"lock-beside-idle-arena-8", 10, "bye\n", 3, 2, CutShort::Always, 15},
    // The same on a lock that the end ended main holding, or a thread after main's pthread_exit: the lock
    // is read through a thread that lives.
    EndState{"lock-of-ended-main-beside-timed-wait-pool-32", 10, "bye\n", -1, 2, CutShort::OnALock, 15},
    EndState{"lock-after-pthread-exit-beside-timed-wait-pool-32", 10, "bye\n", -1, 2, CutShort::OnALock, 15},
    // A wait on a lock of a live thread at work is no stuck end, nor one on a lock of a thread that got an
    // ended thread's id. While that thread lives, a wait on the ended thread's lock is judged as any other.
    EndState{"lock-held-by-live-thread", 10, "bye\nlocked\n", -1, 2, CutShort::Never, 30},
    EndState{"lock-of-successor-on-ended-id", 10, "bye\nlocked\n", -1, 2, CutShort::Never, 90},
    // Where the program may not set the kernel's latest id, the thread starts that bring the id back take
    // most of its time, the longer where other work shares the CPUs.
    EndState{"lock-of-ended-thread-beside-successor", 10, "bye\n", 3, 1, CutShort::OnALock, 240},
    // Two live threads that wait on each other's lock, which the judgement alone tells.
    EndState{"lock-cycle-2", 10, "bye\n", 3, 2, CutShort::Always, 15},
    // A join of a thread that waits on the lock of the stopped thread is stuck for certain; a wait on a word
    // that merely holds that thread's id is judged, and the work beside it finishes.
    EndState{"join-of-a-lock-waiter", 10, "bye\n", 3, 2, CutShort::OnALock, 15},
    EndState{"atomic-wait-on-a-lock-waiters-id", 10, "bye\ncomputed\n", -1, 2, CutShort::Never, 30},
    // Beside threads or children that come and go, each runnable as it waits for its first turn.
    EndState{"new-threads-10ms", 10, "bye\n", 3, 2, CutShort::Always, 15},
#if !defined(__SANITIZE_ADDRESS__)
    // Under the address sanitizer each fork costs the process more than the trickle, and each child's reads
    // join the process's bytes: progress.
    EndState{"new-children-100ms", 10, "bye\n", 3, 2, CutShort::Always, 15},
#endif
    // Handlers at work past the budget beside the stopped thread: none is cut short.
    EndState{"save-printing-beside-heartbeat", 10, kTwelveParts.c_str(), -1, 2},
    EndState{"save-small-parts-on-thread", 10, kTwelveParts.c_str(), -1, 2},
    EndState{"handler-computes", 10, "bye\ncomputed\n", -1, 2},
    EndState{"handler-reads-pipe", 10, "bye\nread the child's line\n", -1, 2},
    // At work where neither the process's CPU time nor its reads and writes show it (starved of CPU, in a
    // child, through a mapping, into stdio's buffer), or stopped from outside for longer than the bound.
    EndState{"handler-computes-starved", 10, "bye\ncomputed\n", -1, 2, CutShort::Never, 30},
    EndState{"join-starved", 10, "bye\ncomputed\n", -1, 2, CutShort::Never, 30},
    // Starved work that threads hand each other or share under a lock, that yields often, that comes in
    // bursts, or that waking processes preempt.
    EndState{"starved-token", 10, "bye\ncomputed\n", -1, 2, CutShort::Never, 30},
    EndState{"starved-yields", 10, "bye\ncomputed\n", -1, 2, CutShort::Never, 30},
    EndState{"starved-mutex", 10, "bye\ncomputed\n", -1, 2, CutShort::Never, 30},
    EndState{"starved-bursts", 10, "bye\ncomputed\n", -1, 2, CutShort::Never, 30},
    EndState{"starved-preempted", 10, "bye\ncomputed\n", -1, 2, CutShort::Never, 30},
    // Starved work whose turns come nearest those of waits: rings that wake every thread at each hand-off,
    // in waits with no timeout or timed ones, a thread preempted most often, one that yields after little
    // CPU, or one that sleeps between pieces, each run more often; and a queue between two threads.
    EndState{"starved-token-4", 10, "bye\ncomputed\n", -1, 2, CutShort::Never, 30},
    EndState{"starved-token-8", 10, "bye\ncomputed\n", -1, 4, CutShort::Never, 30},
    EndState{"starved-timed-token-8", 10, "bye\ncomputed\n", -1, 4, CutShort::Never, 30},
    EndState{"starved-preempted-8", 10, "bye\ncomputed\n", -1, 4, CutShort::Never, 30},
    EndState{"starved-yields-60", 10, "bye\ncomputed\n", -1, 4, CutShort::Never, 30},
    EndState{"starved-sleeps", 10, "bye\ncomputed\n", -1, 4, CutShort::Never, 30},
    // Work of threads that end before the look that judges: one after another, joined in turn or each
    // starting the next, or a ring and then one.
    EndState{"starved-chain-8", 10, "bye\ncomputed\n", -1, 4, CutShort::Never, 30},
    EndState{"starved-ring-4-then-one", 10, "bye\ncomputed\n", -1, 4, CutShort::Never, 30},
    EndState{"starved-chain-30", 10, "bye\ncomputed\n", -1, 2, CutShort::Never, 60},
    // On a kernel id that one of the pool's threads had before it ended: none of the pool's now. Where the
    // program may not set the kernel's latest id, the kernel gives the id again only once its ids wrap, which
    // other processes share, the runs beside it too: under the address sanitizer beside other work that hunt
    // took past 90 s.
    EndState{"starved-yields-40-reused-id", 10, "bye\ncomputed\n", -1, 4, CutShort::Never, 240},
    EndState{"starved-queue", 10, "bye\ncomputed\n", -1, 2, CutShort::Never, 30},
    EndState{"stopped-while-computing", 10, "bye\ncomputed\n", -1, 2, CutShort::Never, 30},
    EndState{"child-polled", 10, "bye\nchild ended\n", -1, 2, CutShort::Never, 30},
    EndState{"child-joined", 10, "bye\nchild ended\n", -1, 2, CutShort::Never, 30},
    EndState{"grandchild-computes", 10, "bye\ngrandchild computed\n", -1, 2, CutShort::Never, 30},
    EndState{"shared-mapping", 10, "bye\nmapped 12 parts\n", -1, 2, CutShort::Never, 30},
    EndState{"buffered-printing", 10, kBufferedLines.c_str(), -1, 2, CutShort::Never, 30},
    // A child that the exiting thread forks keeps the exit's status and has a watchdog of its own; the end's
    // waits share one budget, which a sleep between them does not give back.
    EndState{"handler-forks-beside-held-lock", 10, "bye\nchild cut short with 10\n", -1, 2, CutShort::Always,
             30},
    // Children forked as a watchdog starts, each forking again as its own starts: none keeps a lock that a
    // thread's start-up took.
    EndState{"forks-as-watchdogs-start", 10, "bye\nchildren ended\n", -1, 4, CutShort::Never, 60},
    EndState{"budget-after-handler-sleeps", 10, "the last wait had the budget's last second\n", -1, 2,
             CutShort::Never, 30},
    // A stream's sync that throws at an end that writes the streams out is a failed write.
    EndState{"unwritable-stream-cut-short", 10, "bye\n", 3, 2, CutShort::Always, 20},
    EndState{"fork-unwritable-stream", 3, "", -1, 4},
    // A wait long before the end leaves the end its budget; a child keeps none of the end's marks, and
    // forks don't each wait for the same hung set-up.
    EndState{"end-long-after-module-wait", 10, "bye\nhandler\n", -1, 2, CutShort::Never, 30},
    EndState{"fork-after-release-error", 10, "bye\nchild aborted\njoined\n", -1, 4},
    EndState{"forks-during-hung-setup", 10, "", -1, 2, CutShort::Never, 30}, EndState{"pthread-exit", 0, ""},
    EndState{"pthread-exit-two-threads", 0, ""}, EndState{"pthread-exit-worker-first", 0, ""}};

INSTANTIATE_TEST_SUITE_P(States, ProcessEnd, testing::ValuesIn(kStates),
                         [](const testing::TestParamInfo<EndState>& info) {
                           std::string name = info.param.mode;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace
