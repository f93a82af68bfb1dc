// The ends of a C++ process that used the GPU, from threads, forks, releases and abandons: each state ends
// many short processes of its own, since a fault at teardown depends on timing and on what the driver's
// shader cache already holds. Each process must end by itself with its state's status and write nothing to
// stderr.

#include <stdlib.h>

#include <filesystem>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace {

constexpr int kTimeoutSeconds = 60;
constexpr int kConcurrent = 4;

using quorl::test::CutShort;
using quorl::test::describe;
using quorl::test::Ended;
using quorl::test::stderr_as_expected;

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

// Which program a state runs: this directory's, the one of the ends that both devices share, on the GPU, or
// the one whose worker a library of the program finalized late joins, stepping on the GPU.
enum class Program { Gpu, Shared, LateJoin };

struct ExitState {
  const char* mode;
  // What the process must write to stdout, if anything.
  const char* out = "";
  int runs = 4;
  int status = 0;
  Program program = Program::Gpu;
  // A second status that the process may end with, where two threads exit at once.
  int or_status = -1;
  CutShort cut_short = CutShort::Never;
};

// Runs `state` on the shader cache `cache`, without the validation layer: these processes test teardown,
// and are many. A thread that ends alone while another ends the process leaves its stack to no scan of the
// leak checker of the sanitize build, which would report what that stack still held.
Ended run(const ExitState& state, const std::string& cache) {
  std::string program = QUORL_GPU_EXIT_PROGRAM;
  std::vector<std::string> arguments{state.mode};
  if (state.program == Program::Shared) {
    program = QUORL_PROCESS_END_PROGRAM;
    arguments.emplace_back("gpu");
  } else if (state.program == Program::LateJoin) {
    program = QUORL_LATE_JOIN_PROGRAM;
    arguments = {"gpu"};
    if (std::string(state.mode).find("one-cpu") != std::string::npos) arguments.emplace_back("one-cpu");
  }
  return quorl::test::run_program(program, arguments,
                                  {"MESA_SHADER_CACHE_DIR=" + cache, "ASAN_OPTIONS=detect_leaks=0"},
                                  {"VK_INSTANCE_LAYERS", "VK_LAYER_SETTINGS_PATH"}, kTimeoutSeconds);
}

bool has_status(const ExitState& state, const Ended& end) {
  return end.status == state.status || end.status == state.or_status;
}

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
    const Ended first = run(state, filled);
    ASSERT_TRUE(!first.hung && first.signal == 0 && has_status(state, first)) << describe(first);
  }
  std::vector<std::future<Ended>> pending;
  std::vector<Ended> ended;
  for (int i = 0; i < state.runs; ++i) {
    if (pending.size() == kConcurrent) {
      ended.push_back(pending.front().get());
      pending.erase(pending.begin());
    }
    const std::string folder = cache == Cache::Filled ? filled : caches.make();
    pending.push_back(std::async(std::launch::async, [&state, folder] { return run(state, folder); }));
  }
  for (auto& future : pending) ended.push_back(future.get());
  int failed = 0;
  for (const Ended& end : ended) {
    const bool clean = !end.hung && end.signal == 0 && has_status(state, end) &&
                       stderr_as_expected(end.err, state.cut_short) &&
                       end.out.find(state.out) != std::string::npos;
    if (!clean) {
      ++failed;
      ADD_FAILURE() << state.mode << ": " << describe(end) << "\nstdout: " << end.out;
    }
  }
  EXPECT_EQ(failed, 0) << failed << " of " << state.runs << " processes in mode " << state.mode;
}

// What a save in twelve parts writes, after main's line and before the global's destructor takes the mutex.
std::string twelve_parts() {
  std::string parts;
  for (int part = 0; part < 12; ++part) parts += "saved a part\n";
  return parts;
}
const std::string kSlowHandlerOut = "bye\n" + twelve_parts();
const std::string kSaveOut = kSlowHandlerOut + "locked\n";

const ExitState kStates[] = {
    {"first"},
    {"pending"},
    {"in-flight"},
    {"fork"},
    {"fork-call"},
    {"fork-streams", "written by the child\n"},
    {"fork-handlers", "handler of the child\n"},
    {"threads-2"},
    {"threads-3"},
    {"worker-only"},
    {"release-return"},
    {"release-call"},
    {"abandon"},
    {"abandon-unwritable-stream"},
    // The release waits for a first use's compile, which under load may take past the budget.
    {"exit-on-worker", "bye\n", 8, 3, Program::Gpu, -1, CutShort::Either},
    // Each of these waits for a long read to start, and the first also out the release's bound.
    {"abandon-at-exit", "", 2, 0, Program::Gpu, -1, CutShort::Always},
    {"abandon-frees", "", 2},
    // Threads that the program stops and joins from its exit handlers, or that exit at once.
    {"joined-by-global", "bye\njoined\n", 4, 0, Program::Shared},
    {"lock-held-by-worker", "bye\nlocked\n", 4, 0, Program::Shared},
    {"exit-at-once", "", 4, 10, Program::Shared},
    {"exit-at-first-calls", "", 4, 7, Program::Shared},
    // The product in progress at the end may take past the budget under load.
    {"two-exits", "", 4, 4, Program::Shared, 6, CutShort::Either},
    {"exit-while-joined", "bye\njoined\n", 4, 10, Program::Shared},
    // The release error, which no code catches, escapes a thread's function or main.
    {"uncaught-on-worker", "bye\njoined\n", 4, 10, Program::Shared},
    {"uncaught-on-main", "bye\n", 4, 3, Program::Shared},
    // The library's terminate handler ends a stopped thread also after the program has set one of its own.
    {"terminate-set-late", "bye\njoined\n", 4, 10, Program::Shared},
    // An exit from a thread that has used the library, at some point of the GPU's set-up on another.
    {"exit-during-setup", "", 8, 7, Program::Shared},
    {"exit-from-thread-local", "", 8, 7, Program::Shared},
#if !defined(__SANITIZE_ADDRESS__)
    // The driver's threads allocate as the set-up ends; a child forked then waits for good on the address
    // sanitizer's own allocator lock.
    {"fork-during-setup", "", 4, 0, Program::Shared},
#endif
    // Threads that hold a lock of the program, or would signal it, when the release stops them.
    {"uncaught-in-lock", "bye\nlocked\n", 4, 10, Program::Shared},
    {"main-in-lock", "bye\nlocked\n", 4, 3, Program::Shared},
    // Each waits for what the stopped thread would have done, until the watchdog ends the process: a
    // condition that it would have signalled, a lock held above a noexcept frame, with stdout's lock held
    // by another thread or by the stopped one.
    {"uncaught-signal", "bye\n", 2, 10, Program::Shared, -1, CutShort::Always},
    {"exit-holding-lock", "bye\n", 2, 10, Program::Shared, 3, CutShort::Always},
    {"lock-above-noexcept", "bye\n", 2, 10, Program::Shared, -1, CutShort::Always},
    {"stdout-held-elsewhere", "bye\n", 2, 10, Program::Shared, -1, CutShort::Always},
    {"stdout-held-by-worker", "bye\n", 2, 10, Program::Shared, -1, CutShort::Always},
    // The earlier handler runs soon after the release began, which waits for the one call in progress.
    {"release-beside-loops", "early handler\n", 12, 0, Program::Shared},
    // The program's own handlers take past the budget: the end is not cut short, even once it has
    // stopped a thread, since they work rather than wait for it.
    {"slow-handler", kSlowHandlerOut.c_str(), 2, 10, Program::Shared},
    {"save-sleeping", kSaveOut.c_str(), 2, 10, Program::Shared},
    {"save-syncing", kSaveOut.c_str(), 2, 10, Program::Shared},
    {"save-on-thread", kSaveOut.c_str(), 2, 10, Program::Shared},
    // The module's wait gives up long before the end, which has its whole budget for the release's wait.
    {"end-long-after-module-wait", "bye\nhandler\n", 2, 10, Program::Shared},
    // A worker that steps on when its GPU step fails, joined after the library's teardown.
    {"late-join", "bye\njoined\n", 8, 10, Program::LateJoin},
    {"late-join-one-cpu", "bye\njoined\n", 8, 10, Program::LateJoin},
};

// The release's error, which no code of the thread lets go on, in frames of each kind around its steps, on
// a worker and on main.
std::vector<ExitState> all_states() {
  static const std::vector<std::string> modes = [] {
    std::vector<std::string> named;
    for (const char* frames : {"noexcept", "destructor", "rethrow", "unwind-rethrow", "tasks", "stolen-task",
                               "no-tables", "translated", "nested"}) {
      named.push_back(std::string("uncaught-") + frames);
      named.push_back(std::string("main-uncaught-") + frames);
    }
    return named;
  }();
  std::vector<ExitState> states(std::begin(kStates), std::end(kStates));
  for (const std::string& mode : modes) {
    const int status = mode.rfind("main-", 0) == 0 ? 3 : 10;
    states.push_back({mode.c_str(), "bye\nearly handler\nlocked\n", 4, status, Program::Shared});
  }
  return states;
}

std::string name_of(const testing::TestParamInfo<ProcessEnd::ParamType>& info) {
  std::string name = std::get<0>(info.param).mode;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name + (std::get<1>(info.param) == Cache::Empty ? "_on_an_empty_cache" : "_on_a_filled_cache");
}

INSTANTIATE_TEST_SUITE_P(States, ProcessEnd,
                         testing::Combine(testing::ValuesIn(all_states()),
                                          testing::Values(Cache::Empty, Cache::Filled)),
                         name_of);

}  // namespace
