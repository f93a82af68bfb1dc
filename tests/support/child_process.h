#pragma once

#include <functional>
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

/// Whether a process's end is cut short at its bound, which it says in one line on stderr: never, always, or
/// where a call in progress at the end may take that long under load.
/// Whether an end may be cut short: never, always (`OnALock`: for waiting on a lock of a thread that the end
/// ended), or either way.
enum class CutShort { Never, Always, OnALock, Either };

/// Whether stderr is empty, or the one line of an end cut short, as `cut` allows.
bool stderr_as_expected(const std::string& err, CutShort cut);

/// Runs `program` with `arguments` in a child process whose environment is this one's with `environment`
/// ("NAME=value") put in place of the variables of those names and `dropped` (names) left out, and waits up
/// to `timeout_seconds` for it to end, killing it then: seconds of wall time, or of `seconds`, a monotonic
/// clock of the caller's that answers the seconds gone by. The program runs in a process group of its own,
/// reading from /dev/null, and dies with the calling thread. Killed, its descendants and the groups that
/// they lead go with it; once it has ended or been killed, every process left in its group is killed too.
/// Safe while other threads of this process run.
Ended run_program(const std::string& program, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment = {},
                  const std::vector<std::string>& dropped = {}, int timeout_seconds = 60,
                  const std::function<double()>& seconds = {});

}  // namespace quorl::test
