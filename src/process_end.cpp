#include "process_end.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unwind.h>

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <thread>

#include "parallel.h"
#include "quorl/exception.h"

namespace quorl {
namespace {

std::atomic<bool (*)(std::chrono::milliseconds)> gpu_release{nullptr};

// Outermost GPU calls in progress on all threads, and whether the teardown has stopped them.
std::atomic<long> gpu_calls_running{0};
std::atomic<bool> gpu_calls_stopped{false};
thread_local int gpu_call_depth = 0;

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

// The C library does not serialize `exit`: a second thread that exits at once walks the same exit handlers,
// reaches the teardown of the driver or the pool while the first is in it, and frees the blocks of the list
// that the first is still walking. So the first thread to enter one of the library's exit handlers or its
// teardown ends the process, and any other that enters one later ends alone, as a return from its thread's
// function would: it could never return to the program anyway, and a join of it in the first's exit
// returns.
void enter_process_end() {
  if (ends_process) return;
  if (end_entered.exchange(true)) end_thread_alone();
  ends_process = true;
}

void stop_other_exits(int /*status*/, void* /*unused*/) { enter_process_end(); }

// Where the C library's `exit` lies, found once.
struct CodeRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

CodeRange exit_code() {
  static const CodeRange range = [] {
    Dl_info info{};
    void* entry = nullptr;
    void* const address = dlsym(RTLD_DEFAULT, "exit");
    if (address == nullptr || dladdr1(address, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr) {
      return CodeRange{};
    }
    const auto begin = reinterpret_cast<std::uintptr_t>(address);
    return CodeRange{begin, begin + static_cast<const ElfW(Sym)*>(entry)->st_size};
  }();
  return range;
}

// Whether the calling thread is inside `exit`, found among the return addresses of its stack.
bool inside_exit() {
  struct Search {
    CodeRange exit;
    bool found = false;
  } search{exit_code()};
  if (search.exit.end == 0) return false;
  _Unwind_Backtrace(
      [](_Unwind_Context* context, void* argument) {
        auto& search = *static_cast<Search*>(argument);
        const std::uintptr_t address = _Unwind_GetIP(context);
        search.found = address > search.exit.begin && address <= search.exit.end;
        return search.found ? _URC_END_OF_STACK : _URC_NO_REASON;
      },
      &search);
  return search.found;
}

void let_gpu_setup_end();

// A thread that calls `exit` runs its own thread-locals' destructors first, before it walks the exit
// handlers, so one armed at each thread's first call acts there, as main's does: it stops the thread while
// another ends the process, since the C library frees the blocks of its handler list as it walks them (a
// process that has used the GPU has thousands of the driver's entries), and otherwise lets a GPU set-up in
// progress on another thread end first, whose driver registers exit handlers that would run under it.
struct ThreadExit {
  ThreadExit() = default;
  ThreadExit(const ThreadExit&) = delete;
  ThreadExit& operator=(const ThreadExit&) = delete;
  ~ThreadExit() {
    if (ends_process || !inside_exit()) return;
    if (end_entered.load()) end_thread_alone();
    let_gpu_setup_end();
  }
};

std::atomic<bool> terminate_watched{false};
std::atomic<std::terminate_handler> terminate_before{nullptr};

// Whether the exception in flight is the error of a GPU call at the end of the process.
bool release_error_in_flight() {
  const std::exception_ptr error = std::current_exception();
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const Exception& thrown) {
    return std::strstr(thrown.what(), kGpuReleasedAtExit) != nullptr;
  } catch (...) {
  }
  return false;
}

// A GPU call on another thread throws once the exit has begun (a set-up may not begin) or the devices are
// released. Where no code of the program catches it, as in a loop on `main` that a watchdog thread's exit
// ends, that thread ends alone, as an end of the loop would, so that the exit goes on to its end and its
// status.
void end_thread_of_release_error() {
  if (!ends_process && release_error_in_flight()) end_thread_alone();
  const std::terminate_handler before = terminate_before.load();
  if (before != nullptr) before();
  std::abort();
}

// As `enter_process_end`, for a handler of the library that does work: it registers a handler that stops
// a second exiting thread at its next step, and a registration also makes the C library read its list
// afresh once the current handler returns, where the other thread may have freed what it was reading.
void own_process_end() {
  enter_process_end();
  if (!terminate_watched.exchange(true))
    terminate_before.store(std::set_terminate(end_thread_of_release_error));
  on_exit(stop_other_exits, nullptr);
}

void record_status(int status, void* /*unused*/);

// An exit handler that calls `exit` again ends the process with the new status. Such an exit first runs its
// thread's thread-local destructors, so one armed on the exiting thread hears of it and registers the
// recorder again, which then runs before any other handler.
void hear_nested_exit(void* /*unused*/) { on_exit(record_status, nullptr); }

// Looks at `done` until it holds or the bound has passed, and answers whether it holds.
template <class Done>
bool wait_within_bound(const Done& done) {
  const auto deadline = std::chrono::steady_clock::now() + kCallsEndWithin;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// Lets a GPU set-up in progress end, within the bound, and lets none begin from now on.
void let_gpu_setup_end() {
  exit_begun.store(true);
  wait_within_bound([] { return gpu_setups.load() == 0; });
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

// A child has the forking thread alone: the thread that may have entered the parent's end stayed behind.
void reset_in_child() { end_entered.store(ends_process, std::memory_order_relaxed); }

// Waits for the calls in progress on other threads that `ended` looks at. Where one goes on past the bound,
// the process ends with its status; a call that began in the teardown as the process's very first has no
// status to end with, and is waited for to its end.
template <class Ended>
void wait_for_calls_in_progress(const Ended& ended) {
  while (!wait_within_bound(ended)) {
    if (status_known.load(std::memory_order_acquire))
      end_process_now(exit_status.load(std::memory_order_relaxed));
  }
}

// Closes the pool before oneTBB's teardown, which would pull it from under a loop in progress: every call
// from then on runs on its calling thread alone, so that no thread waits for good while code of the program
// may still wait for it, and the loops in progress get a bounded time to end.
void close_pool_for_teardown() {
  own_process_end();
  if (pool_stayed_in_parent()) end_process_now(exit_status.load(std::memory_order_relaxed));
  close_pool();
  wait_for_calls_in_progress(pool_loops_ended);
}

// Stops other threads' GPU calls and waits a bounded time for those in progress, which the driver's teardown
// would pull from under them.
void stop_gpu_calls() {
  if (gpu_calls_stopped.exchange(true)) return;
  const long own = gpu_call_depth > 0 ? 1 : 0;
  wait_for_calls_in_progress([own] { return gpu_calls_running.load() <= own; });
}

// What the teardown of oneTBB and the driver would pull from under calls: the pool, and the GPU.
void stop_calls_before_teardown() {
  close_pool_for_teardown();
  stop_gpu_calls();
}

// The library's teardown comes before that of the libraries it needs, after every exit handler and static
// destructor of the program, and after the program's own teardown.
__attribute__((destructor)) void stop_calls_before_dependencies() { stop_calls_before_teardown(); }

// Registered when the library is loaded, after the exit handlers of the libraries it needs, oneTBB's among
// them, this handler closes the pool before those run. Loaded later, with dlopen, the library's handler runs
// before the program's earlier ones, which then call on their threads alone.
__attribute__((constructor)) void stop_calls_before_loaded_handlers() {
  on_exit([](int /*status*/, void* /*unused*/) { stop_calls_before_teardown(); }, nullptr);
}

void release_gpu(int status, void* /*unused*/) {
  own_process_end();
  auto* release = gpu_release.load();
  if (release != nullptr && !release(kCallsEndWithin)) end_process_now(status);
}

void end_with_status(int status, void* /*unused*/) { end_process_now(status); }

}  // namespace

LibraryCall::LibraryCall() {
  // Made at the thread's first call: its destructor runs as the thread ends.
  static thread_local const ThreadExit watch;
  (void)watch;
  [[maybe_unused]] static const bool watched = [] {
    pthread_atfork(nullptr, nullptr, reset_in_child);
    on_exit(record_status, nullptr);
    return true;
  }();
}

GpuCall::GpuCall() {
  if (gpu_call_depth++ > 0) return;
  gpu_calls_running.fetch_add(1);
  if (gpu_calls_stopped.load() && !ends_process) {
    gpu_calls_running.fetch_sub(1);
    park_for_good();
  }
}

GpuCall::~GpuCall() {
  if (--gpu_call_depth == 0) gpu_calls_running.fetch_sub(1, std::memory_order_release);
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

void end_thread_alone() {
  leave_pool_for_good();
  if (gpu_call_depth > 0) gpu_calls_running.fetch_sub(1);
  // Only the kernel's end of the thread: it wakes a join, and unwinds nothing that could throw or wait.
  for (;;) syscall(SYS_exit, 0);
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
