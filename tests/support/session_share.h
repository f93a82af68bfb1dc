#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>

namespace quorl::test {

// The text of a file of /proc; empty where it can't be read, as where its process has just ended.
inline std::string text_of(const std::string& path) {
  std::string text;
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return text;
  char buffer[4096];
  for (ssize_t got = 0; (got = read(file, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  close(file);
  return text;
}

// The share of the busy time of the CPUs that the constructing thread may run on that went to processes of
// this process's session kept to those CPUs, looked at every 250 ms from a thread of its own, and the wall
// seconds since the start weighted by it: a clock that runs as the session's programs get to run.
class SessionShare {
 public:
  SessionShare() : cpus_(allowed_cpus()), session_(getsid(0)), last_look_(std::chrono::steady_clock::now()) {
    busy_ticks_ = cpus_busy_ticks();
    session_ticks();
    looker_ = std::thread([this] { look_until_stopped(); });
  }
  ~SessionShare() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_one();
    looker_.join();
  }
  SessionShare(const SessionShare&) = delete;
  SessionShare& operator=(const SessionShare&) = delete;

  // Wall seconds since the start, each weighted by the share then.
  double seconds() const { return seconds_.load(); }
  // The mean of the shares that weighted them.
  double mean() const { return mean_.load(); }

 private:
  // A bound then is never tighter than wall time, nor more than ten times it.
  static constexpr double kLeastShare = 0.1;
  static constexpr std::chrono::milliseconds kLookEvery{250};

  // A process by its id and its start, which tell a reused id apart.
  struct Process {
    long long start = 0;
    long long ticks = 0;
  };

  static cpu_set_t allowed_cpus() {
    cpu_set_t cpus{};
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) CPU_ZERO(&cpus);
    return cpus;
  }

  // Whether process `pid` may run on none but the CPUs: the time of one that may run elsewhere too, as the
  // session's work beside the test may, can't be told apart.
  bool kept_to_the_cpus(pid_t pid) const {
    cpu_set_t allowed{};
    if (sched_getaffinity(pid, sizeof allowed, &allowed) != 0) return false;
    cpu_set_t within{};
    CPU_AND(&within, &allowed, &cpus_);
    return CPU_EQUAL(&within, &allowed);
  }

  // User, nice, system, irq, softirq and steal time of the CPUs, from /proc/stat's "cpuN" lines.
  long long cpus_busy_ticks() const {
    std::istringstream lines(text_of("/proc/stat"));
    long long busy = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
      std::istringstream fields(line.substr(3));
      int cpu = 0;
      long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
      fields >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
      if (cpu < CPU_SETSIZE && CPU_ISSET(cpu, &cpus_)) busy += user + nice + system + irq + softirq + steal;
    }
    return busy;
  }

  // The user and system time that the session's processes used since the last call, each process's counted
  // from its last value, or from 0 where it is new.
  long long session_ticks() {
    std::unordered_map<pid_t, Process> seen;
    long long ticks = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    while (const dirent* entry = readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      // The name may hold spaces and parentheses: the fields are those after its last ')'.
      const std::string stat = text_of("/proc/" + std::string(entry->d_name) + "/stat");
      const std::size_t name_end = stat.rfind(')');
      if (name_end == std::string::npos) continue;
      std::istringstream fields(stat.substr(name_end + 1));
      std::string state;
      fields >> state;
      // From the parent's id (field 4) to the start (field 22).
      long long numbers[19] = {};
      for (long long& number : numbers) fields >> number;
      if (!fields || numbers[2] != session_ || !kept_to_the_cpus(static_cast<pid_t>(pid))) continue;
      const Process process{numbers[18], numbers[10] + numbers[11]};
      const auto before = processes_.find(static_cast<pid_t>(pid));
      const bool known = before != processes_.end() && before->second.start == process.start;
      ticks += process.ticks - (known ? std::min(before->second.ticks, process.ticks) : 0);
      seen.emplace(static_cast<pid_t>(pid), process);
    }
    closedir(proc);
    processes_ = std::move(seen);
    return ticks;
  }

  void look() {
    const long long session = session_ticks();
    const long long busy = cpus_busy_ticks();
    const auto now = std::chrono::steady_clock::now();
    const long long busy_since = busy - busy_ticks_;
    // CPUs on which nothing ran were the session's for the asking.
    const double share =
        busy_since > 0 ? static_cast<double>(session) / static_cast<double>(busy_since) : 1.0;
    const double wall = std::chrono::duration<double>(now - last_look_).count();
    weighted_ += wall * std::clamp(share, kLeastShare, 1.0);
    wall_ += wall;
    busy_ticks_ = busy;
    last_look_ = now;
    seconds_.store(weighted_);
    mean_.store(weighted_ / wall_);
  }

  void look_until_stopped() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopped_.wait_for(lock, kLookEvery, [this] { return stop_; })) {
      lock.unlock();
      look();
      lock.lock();
    }
  }

  const cpu_set_t cpus_;
  const pid_t session_;
  // Only the looking thread uses these once it has started.
  std::unordered_map<pid_t, Process> processes_;
  long long busy_ticks_ = 0;
  std::chrono::steady_clock::time_point last_look_;
  double weighted_ = 0;
  double wall_ = 0;
  std::atomic<double> seconds_{0};
  std::atomic<double> mean_{1};
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread looker_;
};

}  // namespace quorl::test
