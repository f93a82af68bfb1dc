// The ends of a C++ process while other threads compute on the CPU, from main and from other threads, and of
// a child forked after a loop: each state ends many short processes, since a fault at the end depends on
// where the other threads are. Each must end by itself with its state's status and output, and write nothing
// to stderr.

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace {

using quorl::test::describe;
using quorl::test::Ended;

constexpr int kRuns = 12;
constexpr int kConcurrent = 4;

struct EndState {
  const char* mode;
  int status;
  // All that the process must write to stdout.
  const char* out;
};

void PrintTo(const EndState& state, std::ostream* out) { *out << state.mode; }

class ProcessEnd : public testing::TestWithParam<EndState> {};

TEST_P(ProcessEnd, EndsWithItsStatusAndOutput) {
  const EndState& state = GetParam();
  std::vector<std::future<Ended>> pending;
  std::vector<Ended> ended;
  for (int i = 0; i < kRuns; ++i) {
    if (pending.size() == kConcurrent) {
      ended.push_back(pending.front().get());
      pending.erase(pending.begin());
    }
    pending.push_back(std::async(std::launch::async, [&state] {
      return quorl::test::run_program(QUORL_PROCESS_END_PROGRAM, {state.mode});
    }));
  }
  for (auto& future : pending) ended.push_back(future.get());
  int failed = 0;
  for (const Ended& end : ended) {
    if (end.hung || end.signal != 0 || end.status != state.status || !end.err.empty() ||
        end.out != state.out) {
      ++failed;
      ADD_FAILURE() << describe(end) << "\nstdout: " << end.out;
    }
  }
  EXPECT_EQ(failed, 0) << failed << " of " << kRuns << " processes";
}

INSTANTIATE_TEST_SUITE_P(
    States, ProcessEnd,
    testing::Values(EndState{"return-on-main", 10, "bye\n"}, EndState{"exit-on-worker", 5, "bye\n"},
                    EndState{"fork", 0, "child line\nhandler after\nhandler before\nstatic destructor\n"},
                    EndState{"handler", 0, "handler 1.67772e+07\n"}),
    [](const testing::TestParamInfo<EndState>& info) {
      std::string name = info.param.mode;
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

}  // namespace
