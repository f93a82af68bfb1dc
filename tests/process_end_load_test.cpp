// The end's watchdog on a machine that busy loops fill, three a CPU of the test's, in the test's own session:
// so in the scheduling group of the programs that it runs, where their nice counts. Threads that merely wake
// wait long to run there, and a process at nice 19 gets a sliver of a CPU; still a stuck end is cut short
// within 30 s of the program's start, and work that the loops starve, in the process, a child or a
// grandchild, is not.

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace {

using quorl::test::CutShort;
using quorl::test::describe;
using quorl::test::Ended;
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

// The address sanitizer's build takes 10 to 15 s there to start at nice 19, before its end begins.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kWithinSeconds = 60;
constexpr int kIdleThreadsWithinSeconds = 90;
constexpr int kSleepsWithinSeconds = 90;
#else
constexpr int kWithinSeconds = 30;
constexpr int kIdleThreadsWithinSeconds = 60;
// Its work alone takes 25 s.
constexpr int kSleepsWithinSeconds = 60;
#endif

struct LoadedEnd {
  const char* mode;
  bool at_nice_19;
  // All that the process must write to stdout.
  const char* out;
  CutShort cut_short;
  // How long after its start the program must have ended.
  int within_seconds = kWithinSeconds;
  // Where a stuck end may be taken for work, and so wait for good instead of being cut short.
  bool may_hang = false;
};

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
  };
  const int cpus = keep_to_a_few_cpus();
  ASSERT_GT(cpus, 0);
  const BusyLoops loops(3 * cpus);
  ASSERT_EQ(loops.size(), static_cast<std::size_t>(3 * cpus));
  std::vector<std::future<Ended>> runs;
  for (const LoadedEnd& end : ends) {
    runs.push_back(std::async(std::launch::async, [&end] {
      std::vector<std::string> command{QUORL_PROCESS_END_PROGRAM, end.mode};
      if (end.at_nice_19) command.insert(command.begin(), {"/usr/bin/nice", "-n", "19"});
      return quorl::test::run_program(command.front(), {command.begin() + 1, command.end()},
                                      {"ASAN_OPTIONS=detect_leaks=0"}, {}, end.within_seconds);
    }));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Ended ended = runs[i].get();
    const LoadedEnd& end = ends[i];
    // The stopped thread's exit(3) may come first where the end may be cut short.
    const bool status = ended.status == 10 || (end.cut_short != CutShort::Never && ended.status == 3);
    const bool ended_so = !ended.hung && ended.signal == 0 && status;
    EXPECT_TRUE((ended_so || (ended.hung && end.may_hang)) && ended.out == end.out &&
                stderr_as_expected(ended.err, end.cut_short))
        << end.mode << (end.at_nice_19 ? " at nice 19: " : ": ") << describe(ended)
        << "\nstdout: " << ended.out;
  }
}

}  // namespace
