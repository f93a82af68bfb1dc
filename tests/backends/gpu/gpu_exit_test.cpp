// The ends of a C++ process that used the GPU, from threads, forks, releases and abandons: each state ends
// many short processes of its own, since a fault at teardown depends on timing and on what the driver's
// shader cache already holds. Each process must end by itself with status 0 and write nothing to stderr.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int kTimeoutSeconds = 60;
constexpr int kConcurrent = 4;

struct Ended {
  bool hung = false;
  int signal = 0;
  int status = -1;
  std::string out;
  std::string err;
};

std::string describe(const Ended& ended) {
  if (ended.hung) return "hung";
  if (ended.signal != 0) return std::string("ended by ") + strsignal(ended.signal) + ": " + ended.err;
  return "status " + std::to_string(ended.status) + ": " + ended.err;
}

// The shader caches of one test, removed when it ends.
class Caches {
 public:
  Caches() = default;
  Caches(const Caches&) = delete;
  Caches& operator=(const Caches&) = delete;
  ~Caches() {
    std::error_code ignored;
    for (const std::string& folder : made_) std::filesystem::remove_all(folder, ignored);
  }

  std::string make() {
    std::string folder = (std::filesystem::temp_directory_path() / "quorl_shader_cache_XXXXXX").string();
    EXPECT_NE(mkdtemp(folder.data()), nullptr);
    made_.push_back(folder);
    return folder;
  }

 private:
  std::vector<std::string> made_;
};

// Runs the exit program in `mode` on the shader cache `cache`, without the validation layer: these processes
// test teardown, and are many.
Ended run(const std::string& mode, const std::string& cache) {
  // Made before the fork: other threads of this process run meanwhile, so the child only calls what is safe.
  std::vector<std::string> variables{"MESA_SHADER_CACHE_DIR=" + cache};
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view text(*variable);
    if (!text.starts_with("MESA_SHADER_CACHE_DIR=") && !text.starts_with("VK_INSTANCE_LAYERS=") &&
        !text.starts_with("VK_LAYER_SETTINGS_PATH=")) {
      variables.emplace_back(text);
    }
  }
  std::vector<char*> env;
  env.reserve(variables.size() + 1);
  for (std::string& variable : variables) env.push_back(variable.data());
  env.push_back(nullptr);
  std::string program = QUORL_GPU_EXIT_PROGRAM;
  std::string argument = mode;
  std::array<char*, 3> argv{program.data(), argument.data(), nullptr};
  std::array<int, 2> out{};
  std::array<int, 2> err{};
  if (pipe2(out.data(), O_CLOEXEC) != 0 || pipe2(err.data(), O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(program.c_str(), argv.data(), env.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Ended ended;
  std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
  std::array<std::string*, 2> texts{&ended.out, &ended.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutSeconds);
  int open = 2;
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ended.hung = true;
      kill(pid, SIGKILL);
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
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status) && !ended.hung) ended.signal = WTERMSIG(status);
  if (WIFEXITED(status)) ended.status = WEXITSTATUS(status);
  return ended;
}

struct ExitState {
  const char* mode;
  // What the process must write to stdout, if anything.
  const char* out = "";
  int runs = 4;
};

void PrintTo(const ExitState& state, std::ostream* out) { *out << state.mode; }

// The cache each process meets: a new, empty one of its own, or one that a first run of the state filled.
enum class Cache { Empty, Filled };

class ProcessEnd : public testing::TestWithParam<std::tuple<ExitState, Cache>> {};

TEST_P(ProcessEnd, EndsCleanly) {
  const ExitState& state = std::get<0>(GetParam());
  const Cache cache = std::get<1>(GetParam());
  Caches caches;
  std::string filled;
  if (cache == Cache::Filled) {
    filled = caches.make();
    const Ended first = run(state.mode, filled);
    ASSERT_TRUE(!first.hung && first.signal == 0 && first.status == 0) << describe(first);
  }
  std::vector<std::future<Ended>> pending;
  std::vector<Ended> ended;
  for (int i = 0; i < state.runs; ++i) {
    if (pending.size() == kConcurrent) {
      ended.push_back(pending.front().get());
      pending.erase(pending.begin());
    }
    const std::string folder = cache == Cache::Filled ? filled : caches.make();
    pending.push_back(std::async(std::launch::async, [&state, folder] { return run(state.mode, folder); }));
  }
  for (auto& future : pending) ended.push_back(future.get());
  int failed = 0;
  for (const Ended& end : ended) {
    const bool clean = !end.hung && end.signal == 0 && end.status == 0 && end.err.empty() &&
                       end.out.find(state.out) != std::string::npos;
    if (!clean) {
      ++failed;
      ADD_FAILURE() << state.mode << ": " << describe(end) << "\nstdout: " << end.out;
    }
  }
  EXPECT_EQ(failed, 0) << failed << " of " << state.runs << " processes in mode " << state.mode;
}

const ExitState kStates[] = {
    {"first"},
    {"pending"},
    {"in-flight"},
    {"fork"},
    {"fork-call"},
    {"fork-streams", "written by the child\n"},
    {"threads-2"},
    {"threads-3"},
    {"worker-only"},
    {"release-return"},
    {"release-call"},
    {"abandon"},
    // Each of these waits out the release's bound.
    {"abandon-at-exit", "", 2},
};

std::string name_of(const testing::TestParamInfo<ProcessEnd::ParamType>& info) {
  std::string name = std::get<0>(info.param).mode;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name + (std::get<1>(info.param) == Cache::Empty ? "_on_an_empty_cache" : "_on_a_filled_cache");
}

INSTANTIATE_TEST_SUITE_P(States, ProcessEnd,
                         testing::Combine(testing::ValuesIn(kStates),
                                          testing::Values(Cache::Empty, Cache::Filled)),
                         name_of);

}  // namespace
