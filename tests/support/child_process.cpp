#include "support/child_process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string_view>

namespace quorl::test {
namespace {

constexpr std::chrono::milliseconds kClockSlice{100};

std::string_view name_of(std::string_view variable) { return variable.substr(0, variable.find('=')); }

// Made before the fork: the child of a process with other threads only calls what is safe.
std::vector<std::string> child_environment(const std::vector<std::string>& environment,
                                           const std::vector<std::string>& dropped) {
  std::vector<std::string> variables(environment);
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view name = name_of(*variable);
    const auto named = [&](std::string_view other) { return name_of(other) == name; };
    if (std::none_of(environment.begin(), environment.end(), named) &&
        std::none_of(dropped.begin(), dropped.end(), named)) {
      variables.emplace_back(*variable);
    }
  }
  return variables;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The processes that descend from `root`, found through each thread's list of its children.
std::vector<pid_t> descendants_of(pid_t root) {
  std::vector<pid_t> found;
  std::vector<pid_t> parents{root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
    DIR* directory = opendir(tasks.c_str());
    if (directory == nullptr) continue;
    while (const dirent* entry = readdir(directory)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream children(tasks + "/" + entry->d_name + "/children");
      for (pid_t child = 0; children >> child;) {
        found.push_back(child);
        parents.push_back(child);
      }
    }
    closedir(directory);
  }
  return found;
}

// Kills the program's group and its descendants, with the groups that they lead: `timeout` and job control
// put their commands in groups of their own. The group is stopped first, so that it starts no more.
void kill_tree(pid_t leader) {
  kill(-leader, SIGSTOP);
  for (const pid_t descendant : descendants_of(leader)) {
    if (getpgid(descendant) == descendant) kill(-descendant, SIGKILL);
    kill(descendant, SIGKILL);
  }
  kill(-leader, SIGKILL);
}

// Kills every process of the group that `leader` leads, once its end has come, and then reaps it: until then
// the leader's id names that group and no other, and what is left of it was started by the leader.
int end_group_and_reap(pid_t leader) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  kill(-leader, SIGKILL);
  int status = 0;
  while (waitpid(leader, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::string describe(const Ended& ended) {
  if (ended.hung) return "hung";
  if (ended.signal != 0) return std::string("ended by ") + strsignal(ended.signal) + ": " + ended.err;
  return "status " + std::to_string(ended.status) + ": " + ended.err;
}

bool stderr_as_expected(const std::string& err, CutShort cut) {
  constexpr std::string_view kCutShort =
      "quorl: ended the process before the rest of its exit handlers and static destructors ran: ";
  constexpr std::string_view kOnALock = "its exiting thread waited 5 s on a thread that the end had ended";
  const bool cut_line = err.rfind(kCutShort, 0) == 0 && err.find('\n') == err.size() - 1;
  switch (cut) {
    case CutShort::Never: return err.empty();
    case CutShort::Always: return cut_line;
    case CutShort::OnALock: return cut_line && err.compare(kCutShort.size(), kOnALock.size(), kOnALock) == 0;
    case CutShort::Either: return err.empty() || cut_line;
  }
  return false;
}

Ended run_program(const std::string& program, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment, const std::vector<std::string>& dropped,
                  int timeout_seconds, const std::function<double()>& seconds) {
  std::vector<std::string> variables = child_environment(environment, dropped);
  std::vector<char*> env = pointers_to(variables);
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = pointers_to(words);
  std::array<int, 2> out{};
  std::array<int, 2> err{};
  if (pipe2(out.data(), O_CLOEXEC) != 0 || pipe2(err.data(), O_CLOEXEC) != 0) return {};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // A group of its own holds whatever the program starts, for the kill below; and the program goes with
    // this process where that dies first. Read from nothing, as a background group may not read a terminal.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(nothing, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(program.c_str(), argv.data(), env.data());
    _exit(127);
  }
  if (pid < 0) {
    for (const int end : {out[0], out[1], err[0], err[1]}) close(end);
    return {};
  }
  // Also here, so that the group is there before any kill of it; fails harmlessly once the child has exec'd.
  setpgid(pid, pid);
  close(out[1]);
  close(err[1]);
  Ended ended;
  std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
  std::array<std::string*, 2> texts{&ended.out, &ended.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  const double clock_deadline = seconds ? seconds() + timeout_seconds : 0.0;
  int open = 2;
  while (open > 0) {
    // The caller's clock can't be waited on: look at it in slices.
    const auto left = seconds ? (seconds() < clock_deadline ? kClockSlice : std::chrono::milliseconds(0))
                              : std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ended.hung = true;
      kill_tree(pid);
      break;
    }
    if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  // Nothing that the program started outlives it, whether it ended by itself or was killed.
  const int status = end_group_and_reap(pid);
  if (WIFSIGNALED(status) && !ended.hung) ended.signal = WTERMSIG(status);
  if (WIFEXITED(status)) ended.status = WEXITSTATUS(status);
  return ended;
}

}  // namespace quorl::test
