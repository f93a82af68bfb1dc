// A program that a test runs leaves no process behind: neither where the test gives up on it, nor where it
// ends by itself, whichever generation of its descendants hangs.

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace {

// The processes whose ids `out` lists, one a line, that still run: a killed one is gone, or a zombie that
// its new parent has yet to reap, within a few seconds.
std::vector<pid_t> still_running(const std::string& out) {
  std::istringstream lines(out);
  std::vector<pid_t> pids;
  for (pid_t pid = 0; lines >> pid;) pids.push_back(pid);
  const auto running = [](pid_t pid) {
    std::ostringstream path;
    path << "/proc/" << pid << "/stat";
    std::ifstream stat(path.str());
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t name_end = text.rfind(')');
    return name_end != std::string::npos && text.compare(name_end, 4, ") Z ") != 0;
  };
  std::vector<pid_t> left;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    left.clear();
    for (const pid_t pid : pids) {
      if (running(pid)) left.push_back(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (!left.empty() && std::chrono::steady_clock::now() < until);
  return left;
}

struct Tree {
  const char* what;
  // A shell script that writes the id of each process that it starts, one a line.
  const char* script;
  bool hangs;
};

TEST(RunProgram, LeavesNoProcessOfTheProgramBehind) {
  const Tree trees[] = {
      {"a child's child hangs", "echo $$; sh -c 'echo $$; sleep 600 & echo $!; wait' & wait", true},
      // `timeout` puts itself and its command in a group of their own.
      {"a child's `timeout` hangs",
       "echo $$; sh -c 'echo $$; timeout 600 sh -c \"echo \\$PPID; sleep 600 & echo \\$!; wait\"' & wait",
       true},
      {"the program ends while its child's child sleeps",
       "sh -c 'echo $$; sleep 600 > /dev/null 2>&1 & echo $!'; echo $$", false},
  };
  for (const Tree& tree : trees) {
    const quorl::test::Ended ended = quorl::test::run_program("/bin/sh", {"-c", tree.script}, {}, {}, 2);
    EXPECT_EQ(ended.hung, tree.hangs) << tree.what << ": " << quorl::test::describe(ended);
    const std::string& pids = ended.out;
    EXPECT_FALSE(pids.empty()) << tree.what;
    EXPECT_EQ(still_running(pids), std::vector<pid_t>{}) << tree.what << ": processes " << pids;
  }
}

}  // namespace
