#pragma once

#include <string>
#include <vector>

namespace quorl::test {

/// How a child process ended, and what it wrote.
struct Ended {
  bool hung = false;
  int signal = 0;
  int status = -1;
  std::string out;
  std::string err;
};

/// "hung", the signal or the status, with what the process wrote to stderr.
std::string describe(const Ended& ended);

/// Whether stderr is empty, or, where the end was to be cut short at its bound, the one line that says so.
bool stderr_as_expected(const std::string& err, bool cut_short);

/// Runs `program` with `arguments` in a child process whose environment is this one's with `environment`
/// ("NAME=value") put in place of the variables of those names and `dropped` (names) left out, and waits up
/// to `timeout_seconds` for it to end, killing it then. Safe while other threads of this process run.
Ended run_program(const std::string& program, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment = {},
                  const std::vector<std::string>& dropped = {}, int timeout_seconds = 60);

}  // namespace quorl::test
