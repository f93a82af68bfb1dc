// The library's BLAS beside the process's libopenblas.so.0, which NumPy and the program may share, and under
// loads that its copy must bear: each in child processes, since a load that waits for another thread's
// product, or a fork that finds a lock taken, hangs for good.

#include <cpuid.h>

#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.h"

namespace {

using quorl::test::describe;
using quorl::test::Ended;
using ::testing::HasSubstr;

constexpr const char* kAllHeld = "wrong: 0 hung: 0\n";

TEST(ProcessBlas, LoadingTheLibraryWaitsForNoOtherThreadsProduct) {
  constexpr int kRuns = 4;
  constexpr int kSeconds = 30;
  std::vector<std::future<Ended>> runs;
  runs.reserve(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(std::async(std::launch::async, [] {
      return quorl::test::run_program(QUORL_BLAS_LOADER_PROGRAM, {QUORL_LIBRARY}, {}, {}, kSeconds);
    }));
  }
  for (auto& run : runs) {
    const Ended ended = run.get();
    EXPECT_EQ(ended.status, 0) << describe(ended) << "\nstdout: " << ended.out;
  }
}

TEST(ProcessBlas, TheProgramsThreadCountLeavesTheLibrarysProductsAsTheyWere) {
  const Ended ended = quorl::test::run_program(QUORL_BLAS_SHARING_PROGRAM, {});
  EXPECT_EQ(ended.status, 0) << describe(ended) << "\nstdout: " << ended.out;
  EXPECT_EQ(ended.out, "library's products the same: yes\nprogram's product right: yes\nBLAS threads: 8\n");
}

// Past the copy's 128 work buffers it printed a warning and then crashed.
TEST(ProcessBlas, ManyThreadsMultiplyAtOnceWithTheBitsOfOne) {
  const Ended ended = quorl::test::run_program(QUORL_BLAS_STRESS_PROGRAM, {"threads", "256"}, {}, {}, 300);
  EXPECT_EQ(ended.status, 0) << describe(ended) << "\nstdout: " << ended.out;
  EXPECT_EQ(ended.out, kAllHeld);
  EXPECT_EQ(ended.err, "");
}

// A cancel that landed in the wait for a buffer unwound through a task of the pool, which swallowed it, and
// the process aborted ("FATAL: exception not rethrown"): half the processes of 300 threads did.
TEST(ProcessBlas, ThreadsCancelledInsideProductsLeaveTheProcessRunning) {
  constexpr int kRuns = 4;
  for (int run = 0; run < kRuns; ++run) {
    const Ended ended = quorl::test::run_program(QUORL_BLAS_STRESS_PROGRAM, {"cancel", "300"}, {}, {}, 300);
    EXPECT_EQ(ended.status, 0) << describe(ended) << "\nstdout: " << ended.out;
    EXPECT_EQ(ended.out, kAllHeld);
    EXPECT_EQ(ended.err, "");
  }
}

// A child waited for good on a lock that another thread held at the fork: the copy's table of buffers, or
// a one-time set-up that another thread was making. A child that ends by `exit` also ran the exit handler
// of oneTBB's allocator, whose spin locks the pool's threads take as they start.
TEST(ProcessBlas, ChildrenForkedAtAnyMomentMakeTheirProductsAndEnd) {
#if defined(__SANITIZE_ADDRESS__)
  // Its allocator takes no lock around a fork: a child forked while another thread allocates waits there.
  GTEST_SKIP() << "the address sanitizer's allocator hangs children forked while other threads allocate";
#endif
  constexpr int kFirstCallRuns = 24;
  constexpr int kAtOnce = 4;
  const Ended multiplying = quorl::test::run_program(QUORL_BLAS_STRESS_PROGRAM, {"fork-while-multiplying"});
  EXPECT_EQ(multiplying.out, kAllHeld) << describe(multiplying);
  // Where the allocator's exit handler ran first, 2 to 17 of these 100 children waited in it for good.
  const Ended beside_new_threads =
      quorl::test::run_program(QUORL_BLAS_STRESS_PROGRAM, {"fork-beside-new-threads", "100"});
  EXPECT_EQ(beside_new_threads.out, kAllHeld) << describe(beside_new_threads);
  // Side and microseconds between forks.
  const std::vector<std::vector<std::string>> first_calls = {{"1024", "700"}, {"128", "1400"}};
  for (int first = 0; first < kFirstCallRuns; first += kAtOnce) {
    std::vector<std::future<Ended>> runs;
    runs.reserve(kAtOnce);
    for (int i = 0; i < kAtOnce; ++i) {
      std::vector<std::string> arguments = first_calls[static_cast<std::size_t>(i) % first_calls.size()];
      arguments.insert(arguments.begin(), "fork-at-first-calls");
      runs.push_back(std::async(std::launch::async, [arguments] {
        return quorl::test::run_program(QUORL_BLAS_STRESS_PROGRAM, arguments);
      }));
    }
    for (auto& run : runs) {
      const Ended ended = run.get();
      EXPECT_EQ(ended.out, kAllHeld) << describe(ended);
    }
  }
}

// A core type whose kernels use what the processor lacks ended the process with SIGILL at its first product:
// SkylakeX's without AVX-512, Opteron's without 3DNow!. Each name runs its product or gives the error.
TEST(ProcessBlas, NoCoreTypeEndsTheProcessWithASignal) {
  const std::vector<std::string> names = {
      "Katmai",    "Coppermine",  "Northwood", "Prescott",   "Banias",         "Atom",         "Core2",
      "Penryn",    "Dunnington",  "Nehalem",   "Athlon",     "Opteron",        "opteron_sse3", "Barcelona",
      "Nano",      "Sandybridge", "Bobcat",    "Bulldozer",  "Piledriver",     "Haswell",      "Steamroller",
      "Excavator", "Zen",         "skylakex",  "Cooperlake", "SapphireRapids", "NoSuchCore"};
  std::vector<std::future<Ended>> runs;
  runs.reserve(names.size());
  for (const std::string& name : names) {
    runs.push_back(std::async(std::launch::async, [name] {
      return quorl::test::run_program(QUORL_BLAS_STRESS_PROGRAM, {"product"}, {"OPENBLAS_CORETYPE=" + name});
    }));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Ended ended = runs[i].get();
    EXPECT_EQ(ended.signal, 0) << names[i] << ": " << describe(ended);
    EXPECT_THAT(ended.out, ended.status == 0
                               ? HasSubstr("product made")
                               : HasSubstr("OPENBLAS_CORETYPE=" + names[i] + " chooses kernels"))
        << names[i] << ": " << describe(ended);
  }
}

// The copy ignores a name past its list, as it does one it doesn't know, and chooses by the processor; the
// features of the others' kernels are named where they are missing.
TEST(ProcessBlas, ACoreTypeThatTheProcessorCantRunIsAnErrorOfTheProduct) {
  __builtin_cpu_init();
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  const bool has_3dnow = __get_cpuid(0x80000001U, &eax, &ebx, &ecx, &edx) != 0 && (edx >> 31 & 1U) != 0;
  struct CoreCase {
    std::string coretype;
    bool runs;
    std::string error;
  };
  const std::vector<CoreCase> cases = {
      {"Prescott", true, ""},
      {"Cooperlake", true, ""},
      {"skylakex", __builtin_cpu_supports("avx512f") != 0,
       "OPENBLAS_CORETYPE=skylakex chooses kernels that use AVX-512F"},
      {"Bulldozer", __builtin_cpu_supports("fma4") != 0,
       "FMA4, which this processor lacks; unset the variable"},
      {"OPTERON", has_3dnow, "OPENBLAS_CORETYPE=OPTERON chooses kernels that use 3DNow!, which"},
      {"Opteron_SSE3", has_3dnow, "use 3DNow!, which this processor lacks"}};
  for (const CoreCase& c : cases) {
    const Ended ended =
        quorl::test::run_program(QUORL_BLAS_STRESS_PROGRAM, {"product"}, {"OPENBLAS_CORETYPE=" + c.coretype});
    EXPECT_EQ(ended.status, c.runs ? 0 : 1) << c.coretype << ": " << describe(ended);
    EXPECT_THAT(ended.out, HasSubstr(c.runs ? "product made" : c.error)) << c.coretype;
    EXPECT_EQ(ended.err, "") << c.coretype;
  }
}

}  // namespace
