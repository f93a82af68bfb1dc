// The end's watchdog on a machine that busy loops fill, three a CPU of the test's, in the test's own session:
// so in the scheduling group of the programs that it runs, where their nice counts. Threads that merely wake
// wait long to run there, and a process at nice 19 gets a sliver of a CPU; still a stuck end is cut short
// within 30 s of the program's start, and work that the loops starve, in the process, a child or a
// grandchild, is not. The bounds are seconds of the session's share of its CPUs, which the test measures as
// it runs: beside other sessions' work (a group of their own each) the session gets only part of each CPU,
// and everything in it runs that much more slowly.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/session_share.h"

namespace {

using quorl::test::CutShort;
using quorl::test::describe;
using quorl::test::Ended;
using quorl::test::SessionShare;
using quorl::test::stderr_as_expected;

// Child processes that spin until they are killed, or the test ends.
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t loop = fork();
      if (loop == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execl("/bin/sh", "sh", "-c", "while :; do :; done", nullptr);
        _exit(127);
      }
      if (loop > 0) loops_.push_back(loop);
    }
  }
  ~BusyLoops() {
    for (const pid_t loop : loops_) kill(loop, SIGKILL);
    for (const pid_t loop : loops_) waitpid(loop, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

  std::size_t size() const { return loops_.size(); }

 private:
  std::vector<pid_t> loops_;
};

// The most CPUs that the test fills. The watchdog's looks at nice 19 there take longer the more threads the
// process has, and oneTBB's pool has one a CPU: a mask keeps the test alike on a machine of many cores.
constexpr int kMostCpus = 8;

// Keeps the calling thread, and the threads and processes that it starts from now on, to at most
// `kMostCpus` of the CPUs that it may run on; answers how many.
int keep_to_a_few_cpus() {
  cpu_set_t allowed{};
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  cpu_set_t kept{};
  CPU_ZERO(&kept);
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&kept) < kMostCpus; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &kept);
  }
  return sched_setaffinity(0, sizeof kept, &kept) == 0 ? CPU_COUNT(&kept) : 0;
}

// The address sanitizer's build takes 10 to 15 s there to start at nice 19, before its end begins. Measured
// on 5 CPUs beside five more busy loops of the session, at a share near 1, the rows took at most 42 s of the
// first bound (token-8), 58 of the second (lock-beside-idle-threads-150) and 45 of the third (sleeps);
// without the sanitizer 23 of 30, 20 of 60 and 28 of 60.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderSanitizer = true;
constexpr int kWithinSeconds = 60;
constexpr int kIdleThreadsWithinSeconds = 90;
constexpr int kSleepsWithinSeconds = 90;
// Each of the thirty threads waits at nice 19 for its first turn: 72 s measured.
constexpr int kChainOf30WithinSeconds = 150;
#else
constexpr bool kUnderSanitizer = false;
constexpr int kWithinSeconds = 30;
constexpr int kIdleThreadsWithinSeconds = 60;
// Its work alone takes 25 s.
constexpr int kSleepsWithinSeconds = 60;
constexpr int kChainOf30WithinSeconds = 60;
#endif

struct LoadedEnd {
  const char* mode;
  bool at_nice_19;
  // All that the process must write to stdout.
  const char* out;
  CutShort cut_short;
  // How long after its start the program must have ended, in seconds of the session's share of its CPUs.
  int within_seconds = kWithinSeconds;
  // Where a stuck end may be taken for work, and so wait for good instead of being cut short.
  bool may_hang = false;
  // Where other work beside the test takes part of its CPUs, and so starves the process further: a thread
  // that wakes every few ms there holds the cut off as a heartbeat does.
  bool may_hang_beside_other_work = false;
};

// The share of its CPUs below which the session had other work beside it.
constexpr double kOwnCpus = 0.9;

TEST(ProcessEndBesideBusyLoops, CutsStuckEndsShortAndLetsWorkFinish) {
  const LoadedEnd ends[] = {
    // A handler waits for good on a lock that the thread that the end stopped took, beside a heartbeat, a
    // pool's 32 threads in timed waits, or oneTBB's threads idle after the library's loops or a program's
    // own arena, which all may be runnable here.
    {"lock-beside-heartbeat-10ms", false, "bye\n", CutShort::Always},
    {"lock-beside-heartbeat-10ms", true, "bye\n", CutShort::Always},
    {"lock-beside-idle-heartbeat-10ms", true, "bye\n", CutShort::Always},
    {"lock-beside-timed-wait-pool-32", false, "bye\n", CutShort::Always},
    {"lock-beside-timed-wait-pool-32", true, "bye\n", CutShort::Always},
    {"lock-beside-idle-pool", true, "bye\n", CutShort::Always},
    {"lock-beside-idle-pool-woken", true, "bye\n", CutShort::Always},
    {"lock-beside-idle-own-arena", true, "bye\n", CutShort::Always},
    {"lock-beside-idle-arena-8", true, "bye\n", CutShort::Always},
    // Likewise where the lock's holder was main, or main had ended before, beside 32 timed waits.
    {"lock-of-ended-main-beside-timed-wait-pool-32", true, "bye\n", CutShort::OnALock},
    {"lock-after-pthread-exit-beside-timed-wait-pool-32", true, "bye\n", CutShort::OnALock},
    // Two live threads that wait on each other's lock: judged, and cut.
    {"lock-cycle-2", true, "bye\n", CutShort::Always},
    // A join of a thread that waits on such a lock is stuck for certain; a wait on a word that merely holds
    // that thread's id is judged, and the work beside it finishes.
    {"join-of-a-lock-waiter", true, "bye\n", CutShort::OnALock},
    {"atomic-wait-on-a-lock-waiters-id", true, "bye\ncomputed\n", CutShort::Never},
    // Threads, or processes, that come and go, each runnable as it waits for its first turn: beside other
    // work, the thread that starts them holds the cut off as a heartbeat does. Under the address sanitizer
    // each start costs that thread about 70 us of CPU, more than the heartbeat below works a wake, so there
    // it may hold the cut off here too.
    {"new-threads-10ms", true, "bye\n", CutShort::Always, kIdleThreadsWithinSeconds, kUnderSanitizer, true},
#if !defined(__SANITIZE_ADDRESS__)
    // Under the address sanitizer each fork costs the process more than the trickle, and each child's
    // reads join the process's bytes: progress.
    {"new-children-100ms", true, "bye\n", CutShort::Always, kIdleThreadsWithinSeconds, false, true},
#endif
    // Many idle threads make each look cost more, and so the looks come slowly.
    {"lock-beside-idle-threads-150", true, "bye\n", CutShort::Always, kIdleThreadsWithinSeconds},
    // Starved, a heartbeat that works 50 us a wake runs its turns as work does: it may be cut or not.
    {"heartbeat-10ms", true, "bye\n", CutShort::Either, kWithinSeconds, true},
    // Handlers at work that the loops starve, in the process, in a child or in a grandchild, also beside
    // an idle arena of the program's own, and one that waits on a lock of a thread at work.
    {"handler-computes-starved", false, "bye\ncomputed\n", CutShort::Never},
    {"grandchild-computes", false, "bye\ngrandchild computed\n", CutShort::Never},
    {"grandchild-computes", true, "bye\ngrandchild computed\n", CutShort::Never},
    {"child-timed-token-8", false, "bye\nchild computed\n", CutShort::Never},
    {"starved-yields-5-beside-arena", false, "bye\ncomputed\n", CutShort::Never},
    {"lock-held-by-live-thread", true, "bye\nlocked\n", CutShort::Never},
    // Starved at nice 19: threads that hand work to each other, share it under a lock, or sleep between
    // pieces of it, and so wake into few of the looks.
    {"token", true, "bye\ncomputed\n", CutShort::Never},
    {"token-8", true, "bye\ncomputed\n", CutShort::Never},
    {"mutex", true, "bye\ncomputed\n", CutShort::Never},
    {"sleeps", true, "bye\ncomputed\n", CutShort::Never, kSleepsWithinSeconds},
    // Starved threads that end before the look that judges, one after another or a ring and then one,
    // twice each.
    {"starved-chain-8", true, "bye\ncomputed\n", CutShort::Never, kSleepsWithinSeconds},
    {"starved-chain-8", true, "bye\ncomputed\n", CutShort::Never, kSleepsWithinSeconds},
    {"starved-ring-4-then-one", true, "bye\ncomputed\n", CutShort::Never, kSleepsWithinSeconds},
    {"starved-ring-4-then-one", true, "bye\ncomputed\n", CutShort::Never, kSleepsWithinSeconds},
    // Thirty of 200 ms each, each starting the next.
    {"starved-chain-30", true, "bye\ncomputed\n", CutShort::Never, kChainOf30WithinSeconds},
    // Work that the handler hands to threads that live a few looks at most, waiting for their first turn:
    // one after another, four at once, or between sleeps, each joined, or that each signal a condition.
    {"threads-in-turn-60", true, "bye\ncomputed\n", CutShort::Never, kSleepsWithinSeconds},
    {"threads-in-turn-200", true, "bye\ncomputed\n", CutShort::Never, kSleepsWithinSeconds},
    {"thread-rounds-30-of-4", true, "bye\ncomputed\n", CutShort::Never, kSleepsWithinSeconds},
    {"thread-every-300ms", true, "bye\ncomputed\n", CutShort::Never, kSleepsWithinSeconds},
    {"signalled-every-300ms", true, "bye\ncomputed\n", CutShort::Never, kSleepsWithinSeconds},
  };
  const int cpus = keep_to_a_few_cpus();
  ASSERT_GT(cpus, 0);
  const BusyLoops loops(3 * cpus);
  ASSERT_EQ(loops.size(), static_cast<std::size_t>(3 * cpus));
  const SessionShare share;
  std::vector<std::future<Ended>> runs;
  for (const LoadedEnd& end : ends) {
    runs.push_back(std::async(std::launch::async, [&end, &share] {
      std::vector<std::string> command{QUORL_PROCESS_END_PROGRAM, end.mode};
      if (end.at_nice_19) command.insert(command.begin(), {"/usr/bin/nice", "-n", "19"});
      return quorl::test::run_program(command.front(), {command.begin() + 1, command.end()},
                                      {"ASAN_OPTIONS=detect_leaks=0"}, {}, end.within_seconds,
                                      [&share] { return share.seconds(); });
    }));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Ended ended = runs[i].get();
    const LoadedEnd& end = ends[i];
    // The stopped thread's exit(3) may come first where the end may be cut short.
    const bool status = ended.status == 10 || (end.cut_short != CutShort::Never && ended.status == 3);
    const bool ended_so = !ended.hung && ended.signal == 0 && status;
    const bool may_hang = end.may_hang || (end.may_hang_beside_other_work && share.mean() < kOwnCpus);
    // A process that hangs was not cut short, and says nothing.
    const bool as_expected = ended_so ? stderr_as_expected(ended.err, end.cut_short) : ended.hung && may_hang;
    EXPECT_TRUE(as_expected && ended.out == end.out)
        << end.mode << (end.at_nice_19 ? " at nice 19: " : ": ") << describe(ended)
        << "\nstdout: " << ended.out
        << "\nthe session's mean share of its CPUs so far: " << std::lround(share.mean() * 100) << "%";
  }
}

}  // namespace
