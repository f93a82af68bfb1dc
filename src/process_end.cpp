#include "process_end.h"

#include <pthread.h>
#include <unistd.h>

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "parallel.h"

namespace quorl {
namespace {

// Outermost calls in progress on all threads. Pieces of a loop count with the call that started the loop.
std::atomic<long> calls_running{0};
// Set once the library's dependencies are about to be torn down: from then on other threads' calls park.
std::atomic<bool> calls_stopped{false};
std::atomic<bool (*)(std::chrono::milliseconds)> gpu_release{nullptr};

// The status of the latest exit, once the library's first exit handler has run.
std::atomic<int> exit_status{0};
std::atomic<bool> status_known{false};

// Whether an exit has begun, and how many GPU set-ups are in progress: each waits for the other.
std::atomic<bool> exit_begun{false};
std::atomic<int> gpu_setups{0};

// Whether some thread has entered the process's end, and whether it is this one, which keeps full use of
// the library to the end.
std::atomic<bool> end_entered{false};
thread_local bool ends_process = false;

thread_local int call_depth = 0;

// Whether a call of this thread at depth 0 counts: a piece runs inside the call of the thread that started
// its loop, and must never park, or that call would wait for it for good.
bool counts_here() { return !inside_parallel_piece(); }

// The calls that the ending thread itself is inside, which it never waits for.
long own_calls() { return call_depth > 0 && counts_here() ? 1 : 0; }

// The C library does not serialize `exit`: a second thread that exits at once walks the same exit handlers,
// reaches the teardown of the driver or the pool while the first waits for other threads' calls, and frees
// the blocks of the list that the first is still walking. So the first thread to enter one of the library's
// exit handlers or its teardown ends the process, and any other that enters one later waits for good: it
// could never return to the program anyway.
void enter_process_end() {
  if (ends_process) return;
  if (end_entered.exchange(true)) park_for_good();
  ends_process = true;
}

void stop_other_exits(int /*status*/, void* /*unused*/) { enter_process_end(); }

// As `enter_process_end`, for a handler of the library that does work: it registers a handler that stops
// a second exiting thread at its next step, and a registration also makes the C library read its list
// afresh once the current handler returns, where the other thread may have freed what it was reading.
void own_process_end() {
  enter_process_end();
  on_exit(stop_other_exits, nullptr);
}

void record_status(int status, void* /*unused*/);

// An exit handler that calls `exit` again ends the process with the new status. Such an exit first runs its
// thread's thread-local destructors, so one armed on the exiting thread hears of it and registers the
// recorder again, which then runs before any other handler.
void hear_nested_exit(void* /*unused*/) { on_exit(record_status, nullptr); }

// Lets a GPU set-up in progress end, within the bound, and lets none begin from now on.
void let_gpu_setup_end() {
  exit_begun.store(true);
  const auto deadline = std::chrono::steady_clock::now() + kCallsEndWithin;
  while (gpu_setups.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// `main`'s return or exit destroys its thread-locals before any exit handler runs, where the exit can still
// wait for a GPU set-up on another thread.
struct MainThreadExit {
  MainThreadExit() = default;
  MainThreadExit(const MainThreadExit&) = delete;
  MainThreadExit& operator=(const MainThreadExit&) = delete;
  ~MainThreadExit() { let_gpu_setup_end(); }
};

__attribute__((constructor)) void watch_main_thread_exit() {
  if (gettid() != getpid()) return;
  static thread_local const MainThreadExit watch;
  (void)watch;
}

void record_status(int status, void* /*unused*/) {
  own_process_end();
  let_gpu_setup_end();
  exit_status.store(status, std::memory_order_relaxed);
  status_known.store(true, std::memory_order_release);
  // The last argument names the library as the destructor's owner: any address within it does.
  abi::__cxa_thread_atexit(hear_nested_exit, nullptr, &exit_status);
}

// A child has the forking thread alone: the calls that other threads of the parent were inside stayed
// behind, and so did the thread that may have entered the parent's end.
void reset_in_child() {
  calls_running.store(own_calls(), std::memory_order_relaxed);
  end_entered.store(ends_process, std::memory_order_relaxed);
}

// Stops other threads' calls and waits a bounded time for those in progress, which the teardown of the pool
// and BLAS would otherwise pull from under them. Where one goes on past the bound, the process ends with its
// status; a call that began in this teardown as the process's very first has no status to end with, and is
// waited for to its end.
void stop_calls() {
  own_process_end();
  if (pool_stayed_in_parent()) end_process_now(exit_status.load(std::memory_order_relaxed));
  if (calls_stopped.exchange(true)) return;
  const auto deadline = std::chrono::steady_clock::now() + kCallsEndWithin;
  const long own = own_calls();
  while (calls_running.load() > own) {
    if (status_known.load(std::memory_order_acquire) && std::chrono::steady_clock::now() >= deadline) {
      end_process_now(exit_status.load(std::memory_order_relaxed));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// The library's teardown comes before that of the libraries it needs, after every exit handler and static
// destructor of the program, and after the program's own teardown.
__attribute__((destructor)) void stop_calls_before_dependencies() { stop_calls(); }

// A second thread that exits at once may walk past the teardown above while the first is still in it, into
// the exit handlers that the libraries registered when they were loaded: oneTBB's among them. Registered
// when the library is loaded, after those, this handler stops it first. Loaded later, into a running
// program, the library's handler runs among the program's own, as the interpreter's finalization has
// parked every thread that could call by then.
__attribute__((constructor)) void stop_calls_before_loaded_handlers() {
  on_exit([](int /*status*/, void* /*unused*/) { stop_calls(); }, nullptr);
}

void release_gpu(int status, void* /*unused*/) {
  own_process_end();
  auto* release = gpu_release.load();
  if (release != nullptr && !release(kCallsEndWithin)) end_process_now(status);
}

void end_with_status(int status, void* /*unused*/) { end_process_now(status); }

}  // namespace

LibraryCall::LibraryCall() {
  if (call_depth++ > 0 || !counts_here()) return;
  calls_running.fetch_add(1);
  if (calls_stopped.load() && !ends_process) {
    calls_running.fetch_sub(1);
    park_for_good();
  }
  [[maybe_unused]] static const bool watched = [] {
    pthread_atfork(nullptr, nullptr, reset_in_child);
    on_exit(record_status, nullptr);
    return true;
  }();
}

LibraryCall::~LibraryCall() {
  if (--call_depth == 0 && counts_here()) calls_running.fetch_sub(1, std::memory_order_release);
}

void release_gpu_at_process_end(bool (*release)(std::chrono::milliseconds limit)) {
  gpu_release.store(release);
  watch_gpu_release();
}

void watch_gpu_release() {
  // Twice: a second thread that exits at once takes the second, and waits there while the first releases.
  on_exit(release_gpu, nullptr);
  on_exit(release_gpu, nullptr);
}

bool begin_gpu_setup() {
  gpu_setups.fetch_add(1);
  if (!exit_begun.load()) return true;
  gpu_setups.fetch_sub(1);
  return false;
}

void end_gpu_setup() { gpu_setups.fetch_sub(1); }

void park_for_good() {
  for (;;) pause();
}

void end_process_now(int status) {
  // The exit handlers skipped include the C++ library's flush of its standard streams.
  for (std::ostream* stream : {&std::cout, &std::cerr, &std::clog}) stream->flush();
  for (std::wostream* stream : {&std::wcout, &std::wcerr, &std::wclog}) stream->flush();
  std::fflush(nullptr);
  _exit(status);
}

void end_exit_before_earlier_handlers() { on_exit(end_with_status, nullptr); }

}  // namespace quorl
