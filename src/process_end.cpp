#include "process_end.h"

#include <pthread.h>
#include <unistd.h>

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
std::atomic<bool> ending{false};
std::atomic<bool (*)(std::chrono::milliseconds)> gpu_release{nullptr};
std::atomic<int> exit_status{0};

thread_local int call_depth = 0;
// Set on the thread that runs the process's end, which keeps full use of the library in later handlers.
thread_local bool ends_process = false;

// Whether a call of this thread at depth 0 counts: a piece runs inside the call of the thread that started
// its loop, and must never park, or that call would wait for it for good.
bool counts_here() { return !inside_parallel_piece(); }

// The calls that the ending thread itself is inside, which it never waits for.
long own_calls() { return call_depth > 0 && counts_here() ? 1 : 0; }

void end_at_exit(int status, void* /*unused*/);

// A child has the forking thread alone: the calls that other threads of the parent were inside stayed behind.
void count_own_calls_in_child() { calls_running.store(own_calls(), std::memory_order_relaxed); }

void register_end() { on_exit(end_at_exit, nullptr); }

// Runs once, from whichever of its registrations comes first: the latest.
void end_at_exit(int status, void* /*unused*/) {
  exit_status.store(status, std::memory_order_relaxed);
  static std::atomic<bool> ran{false};
  if (ran.exchange(true)) return;
  ends_process = true;
  ending.store(true);
  const auto deadline = std::chrono::steady_clock::now() + kCallsEndWithin;
  const long own = own_calls();
  while (calls_running.load() > own) {
    // A call that goes on past the bound may be inside the pool, BLAS or the driver right now, which the
    // earlier handlers would tear down under it.
    if (std::chrono::steady_clock::now() >= deadline) end_process_now(status);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  if (auto* release = gpu_release.load()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!release(std::max(left, std::chrono::milliseconds{0}))) end_process_now(status);
  }
}

void end_with_status(int status, void* /*unused*/) { end_process_now(status); }

}  // namespace

LibraryCall::LibraryCall() {
  if (call_depth++ > 0 || !counts_here()) return;
  calls_running.fetch_add(1);
  if (ending.load() && !ends_process) {
    calls_running.fetch_sub(1);
    park_for_good();
  }
  [[maybe_unused]] static const bool watched = [] {
    pthread_atfork(nullptr, nullptr, count_own_calls_in_child);
    register_end();
    return true;
  }();
}

LibraryCall::~LibraryCall() {
  if (--call_depth == 0 && counts_here()) calls_running.fetch_sub(1, std::memory_order_release);
}

void watch_process_end() { register_end(); }

void park_for_good() {
  for (;;) pause();
}

int status_of_exit() { return exit_status.load(std::memory_order_relaxed); }

void release_gpu_at_process_end(bool (*release)(std::chrono::milliseconds limit)) {
  gpu_release.store(release);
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
