// The library's BLAS beside the process's libopenblas.so.0, which NumPy and the program may share: each in
// child processes, since a load that waits for another thread's product hangs for good.

#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace {

using quorl::test::describe;
using quorl::test::Ended;

TEST(ProcessBlas, LoadingTheLibraryWaitsForNoOtherThreadsProduct) {
  constexpr int kRuns = 4;
  constexpr int kSeconds = 30;
  std::vector<std::future<Ended>> runs;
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

}  // namespace
