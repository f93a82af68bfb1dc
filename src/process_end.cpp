#include "process_end.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unwind.h>

#include <cxxabi.h>

#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

#include "parallel.h"

namespace quorl {
namespace {

// Everything here is constant-initialized: a thread may reach the end's code before, or after, any
// constructor of the library.

std::atomic<bool (*)(EndClock::time_point)> gpu_release{nullptr};

// Outermost GPU calls in progress on all threads, and whether they were stopped, by which thread.
std::atomic<long> gpu_calls_running{0};
std::atomic<bool> gpu_calls_stopped{false};
thread_local int gpu_call_depth = 0;
thread_local bool stopped_gpu_calls = false;

// Threads alive that have used the GPU, and whether `main` has ended without ending the process.
std::atomic<long> gpu_threads{0};
std::atomic<bool> main_left{false};

// The status of the latest exit, once one of the library's exit handlers has run.
std::atomic<int> exit_status{0};
std::atomic<bool> status_known{false};

// Whether an exit has begun, and how many GPU set-ups are in progress: each waits for the other.
std::atomic<bool> exit_begun{false};
std::atomic<int> gpu_setups{0};
thread_local int own_gpu_setups = 0;

// Whether a GPU set-up has begun in this process, and whether it is a child forked after that.
std::atomic<bool> gpu_setup_begun{false};
std::atomic<bool> forked_after_gpu{false};

// Whether some thread has entered the process's end, and whether it is this one, which keeps full use of
// the library to the end; and whether this thread is leaving because another ends the process.
std::atomic<bool> end_entered{false};
thread_local bool ends_process = false;
thread_local bool leaving = false;
// Whether a second exiting thread has met the end, and whether the end has given it a moment to.
std::atomic<bool> other_exit_ended{false};
std::atomic<bool> waited_for_other_exits{false};

// Whether the calling thread's exit watch is armed, and whether the process has made its first call.
thread_local bool watch_armed = false;
std::atomic<bool> first_call_made{false};

// Whether a thread is ending the process at the bound: the watchdog and a wait may pass it at once.
std::atomic<bool> ending_early{false};

// The end's bound, as a count of the clock's ticks, once something has held the end up; zero until then.
std::atomic<EndClock::rep> bound_passes{0};
std::atomic<bool> watchdog_started{false};

// How long the end's first handler gives a second exiting thread to meet it.
constexpr std::chrono::milliseconds kOtherExitsMeetTheEndWithin{1};

// Where the C library's `exit` lies, found as the library loads.
struct CodeRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};
CodeRange exit_code{};

void record_status(int status) {
  exit_status.store(status, std::memory_order_relaxed);
  status_known.store(true, std::memory_order_release);
}

// Arms the one bound, if nothing has yet, and answers when it passes: all that the end waits for shares it.
EndClock::time_point end_bound() {
  const EndClock::rep proposed = (EndClock::now() + kEndWithin).time_since_epoch().count();
  EndClock::rep armed = 0;
  if (bound_passes.compare_exchange_strong(armed, proposed)) armed = proposed;
  return EndClock::time_point(EndClock::duration(armed));
}

// As `end_process_now`, for an end that skips exit handlers of the program because `what` went on past the
// end's bound: one line on stderr says so.
[[noreturn]] void end_past_the_bound(int status, const char* what) {
  if (ending_early.exchange(true)) park_for_good();
  const std::string line =
      std::string(
          "quorl: ended the process before the rest of its exit handlers and static destructors ran: ") +
      what + " past the end's bound of " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kEndWithin).count()) + " s\n";
  // A thread stopped without unwinding may have held a stream's lock: the streams are flushed only where
  // standard output's is free, and the line is written past any buffer.
  const bool streams_free = ftrylockfile(stdout) == 0;
  if (streams_free) {
    fflush_unlocked(stdout);
    funlockfile(stdout);
  }
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
  if (streams_free) end_process_now(status);
  _exit(status);
}

// Looks at `done` until it holds or `deadline` has passed, and answers whether it holds.
template <class Done>
bool wait_until(EndClock::time_point deadline, const Done& done) {
  while (!done()) {
    if (EndClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// Waits for other threads' work that the end is about to pull away, within the end's bound; past it the
// process ends with its status, saying in `what` what went on. A wait in the library's teardown as the
// process's very first call has no status to end with, and waits to its end.
template <class Done>
void wait_within_bound(const Done& done, const char* what) {
  if (done() || wait_until(end_bound(), done)) return;
  if (status_known.load(std::memory_order_acquire)) {
    end_past_the_bound(exit_status.load(std::memory_order_relaxed), what);
  }
  wait_until(EndClock::time_point::max(), done);
}

// Started when the end first stops a thread, which the program's handlers may still wait for: a join
// returns, and its frames' locks are unwound, but whatever else it would have done (signal a condition,
// unlock by hand) never comes. So once the bound passes the process ends with its exit's status.
void* end_at_bound(void* /*unused*/) {
  std::this_thread::sleep_until(end_bound());
  while (!status_known.load(std::memory_order_acquire))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  end_past_the_bound(exit_status.load(std::memory_order_relaxed),
                     "after a thread was stopped, its handlers still waited");
}

void start_watchdog() {
  if (watchdog_started.exchange(true)) return;
  pthread_t thread{};
  pthread_attr_t attributes{};
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // Where no thread can be made, the end goes on without the bound on the program's own waits.
  pthread_create(&thread, &attributes, end_at_bound, nullptr);
  pthread_attr_destroy(&attributes);
}

std::atomic<std::terminate_handler> terminate_before{nullptr};
std::atomic<bool> terminate_watched{false};
// Set while this thread throws the release's error that no code may catch: where that throw ends in
// std::terminate, the thread comes back here and leaves instead.
thread_local std::jmp_buf* leave_point = nullptr;

[[noreturn]] void unwind_thread();

// A release error that no code catches comes here without unwinding anything, so the throw's frame is
// still there to go back to. A leaving thread whose unwinding meets a frame that lets nothing through stops
// there: its exit's bound ends the process.
void on_terminate() {
  // NOLINTNEXTLINE(cert-err52-cpp): back over the C++ library's terminate frames, which hold nothing.
  if (leave_point != nullptr) std::longjmp(*leave_point, 1);
  if (leaving) park_for_good();
  const std::terminate_handler before = terminate_before.load();
  if (before != nullptr) before();
  std::abort();
}

void watch_terminate() {
  if (!terminate_watched.exchange(true)) terminate_before.store(std::set_terminate(on_terminate));
}

// A thread that must not go on while another ends the process ends as a return from its function would,
// for a join. Outside `exit` its frames are unwound, so that the locks they hold are let go.
void unwind_thread() {
  leaving = true;
  end_bound();
  start_watchdog();
  watch_terminate();
  pthread_exit(nullptr);
}

// Inside `exit` a thread can only end without unwinding: the C library declares `exit` to throw nothing, so
// an unwinding from within it ends in std::terminate at its caller. The locks in its frames stay held, and
// where the program waits for one, the end's bound ends the process.
[[noreturn]] void end_thread_alone() {
  other_exit_ended.store(true);
  end_bound();
  start_watchdog();
  // Only the kernel's end of the thread: it wakes a join, and unwinds nothing that could throw or wait.
  for (;;) syscall(SYS_exit, 0);
}

// The C library does not serialize `exit`: a second thread that exits at once walks the same exit handlers,
// reaches the teardown of the driver or the pool while the first is in it, and frees the blocks of the list
// that the first is still walking. So the first thread to enter the end (its exit watch, one of the
// library's exit handlers, or its teardown) ends the process, and any other that enters it later leaves.
void enter_process_end() {
  if (ends_process) return;
  if (end_entered.exchange(true)) end_thread_alone();
  ends_process = true;
}

void stop_other_exits(int /*status*/, void* /*unused*/) { enter_process_end(); }

void arm_watch();
void let_gpu_setup_end();

// As `enter_process_end`, for a handler of the library, which knows the exit's status. It arms the
// thread's exit watch again, for an exit that an exit handler calls, and registers a handler that stops a
// second exiting thread at its next step; a registration also makes the C library read its list afresh
// once the current handler returns, where the other thread may have freed what it was reading.
void own_process_end(int status) {
  enter_process_end();
  let_gpu_setup_end();
  record_status(status);
  arm_watch();
  on_exit(stop_other_exits, nullptr);
  // Once an exit, a second exiting thread between two handlers gets a moment to take that newest entry
  // before this thread's walk does: otherwise both walk on, and free the same block of the list.
  if (!waited_for_other_exits.exchange(true)) {
    wait_until(EndClock::now() + kOtherExitsMeetTheEndWithin, [] { return other_exit_ended.load(); });
  }
}

// Registered by the exit watch as an exit begins, so that it runs first of the exit's handlers, and at the
// process's first call, so that a second exiting thread that has no watch meets it before the handlers
// registered earlier, whose list it could free under the first.
void begin_exit_handlers(int status, void* /*unused*/) { own_process_end(status); }

// Whether the calling thread is inside `exit`, found among the return addresses of its stack: the C library
// destroys a thread's thread-locals both as the thread ends and as it calls `exit`.
bool inside_exit() {
  struct Search {
    CodeRange exit;
    bool found = false;
  } search{exit_code};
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

bool no_other_gpu_setup() { return gpu_setups.load() <= own_gpu_setups; }

// Lets a GPU set-up in progress on another thread end first, within the end's bound, and none begin from
// now on.
void let_gpu_setup_end() {
  exit_begun.store(true);
  if (!no_other_gpu_setup()) wait_until(end_bound(), no_other_gpu_setup);
}

void release_gpu_after_main() {
  if (auto* release = gpu_release.load()) release(EndClock::now() + kEndWithin);
}

// `main` ending with `pthread_exit` destroys none of its thread-locals, only the values of its keys. Other
// threads may not have made their first GPU call yet, so the release waits for the last one's end.
pthread_key_t main_key{};

void main_ended(void* /*unused*/) { main_left.store(true); }

// A thread's exit destroys its thread-locals before it walks any exit handler, so this watch, armed at the
// thread's first call (and on `main` as the library loads), acts first there. It lets a GPU set-up in
// progress on another thread end, whose driver registers exit handlers that the exit would run under it,
// and lets none begin; it stops a thread that exits while another ends the process; and it registers the
// handler that records the status to run first. A thread that merely ends waits for the set-up too, since
// a thread-local of the program destroyed after the watch may still call `exit`.
void watch_thread_exit(void* /*unused*/) {
  watch_armed = false;
  if (!inside_exit()) {
    wait_until(EndClock::now() + kEndWithin, no_other_gpu_setup);
    return;
  }
  enter_process_end();
  let_gpu_setup_end();
  on_exit(begin_exit_handlers, nullptr);
}

void arm_watch() {
  if (watch_armed) return;
  watch_armed = true;
  // The last argument names the library as the destructor's owner: any address within it does.
  abi::__cxa_thread_atexit(watch_thread_exit, nullptr, &exit_status);
}

// A child forked during another thread's GPU set-up would have the driver half made, and the exit
// handlers that it had registered so far, which would wait for the driver's threads that stayed behind. So
// a fork waits for the set-up to end, within the end's bound; the set-up's own fork handler, registered
// meanwhile, is taken for the fork then.
void let_gpu_setup_end_before_fork() { wait_until(EndClock::now() + kEndWithin, no_other_gpu_setup); }

// A child has the forking thread alone: whatever the parent's other threads were doing stayed behind.
void reset_in_child() {
  other_exit_ended.store(false, std::memory_order_relaxed);
  ending_early.store(false, std::memory_order_relaxed);
  waited_for_other_exits.store(false, std::memory_order_relaxed);
  if (gpu_setup_begun.load(std::memory_order_relaxed))
    forked_after_gpu.store(true, std::memory_order_relaxed);
  end_entered.store(ends_process, std::memory_order_relaxed);
  if (!ends_process) {
    exit_begun.store(false, std::memory_order_relaxed);
    bound_passes.store(0, std::memory_order_relaxed);
  }
  watchdog_started.store(false, std::memory_order_relaxed);
  gpu_setups.store(own_gpu_setups, std::memory_order_relaxed);
  gpu_calls_running.store(gpu_call_depth > 0 ? 1 : 0, std::memory_order_relaxed);
}

// Closes the pool and stops GPU calls before the teardown of oneTBB and the driver, which would pull them
// from under a call in progress: every call from then on runs on its calling thread alone, or throws on
// the GPU, so that no thread waits for good while code of the program may still wait for it, and the
// calls in progress get the end's bound.
void stop_calls_before_teardown() {
  enter_process_end();
  if (pool_stayed_in_parent()) end_process_now(exit_status.load(std::memory_order_relaxed));
  close_pool();
  stop_gpu_calls();
  const long own_gpu_call = gpu_call_depth > 0 ? 1 : 0;
  wait_within_bound([own_gpu_call] { return pool_loops_ended() && gpu_calls_running.load() <= own_gpu_call; },
                    "a call on another thread went on");
}

// The library's teardown comes before that of the libraries it needs, after every exit handler and static
// destructor of the program, and after the program's own teardown.
__attribute__((destructor)) void stop_calls_before_dependencies() { stop_calls_before_teardown(); }

void stop_calls_at_exit(int status, void* /*unused*/) {
  own_process_end(status);
  stop_calls_before_teardown();
}

// Registered when the library is loaded, after the exit handlers of the libraries it needs, oneTBB's among
// them, the handler closes the pool before those run. Loaded later, with dlopen, the library's handler runs
// before the program's earlier ones, which then call on their threads alone. Made here too, before any
// thread can call: the fork handler, and where `exit` lies.
__attribute__((constructor)) void watch_process_end() {
  on_exit(stop_calls_at_exit, nullptr);
  pthread_atfork(let_gpu_setup_end_before_fork, nullptr, reset_in_child);
  Dl_info info{};
  void* entry = nullptr;
  void* const address = dlsym(RTLD_DEFAULT, "exit");
  if (address != nullptr && dladdr1(address, &info, &entry, RTLD_DL_SYMENT) != 0 && entry != nullptr) {
    const auto begin = reinterpret_cast<std::uintptr_t>(address);
    exit_code = CodeRange{begin, begin + static_cast<const ElfW(Sym)*>(entry)->st_size};
  }
  if (gettid() != getpid()) return;
  arm_watch();
  if (pthread_key_create(&main_key, main_ended) == 0) pthread_setspecific(main_key, &main_key);
}

void release_gpu(int status, void* /*unused*/) {
  own_process_end(status);
  auto* release = gpu_release.load();
  if (release != nullptr && !release(end_bound())) {
    end_past_the_bound(status, "a GPU call on another thread went on");
  }
}

void end_with_status(int status, void* /*unused*/) { end_process_now(status); }

}  // namespace

LibraryCall::LibraryCall() {
  arm_watch();
  if (!first_call_made.load(std::memory_order_relaxed) && !first_call_made.exchange(true))
    on_exit(begin_exit_handlers, nullptr);
}

GpuCall::GpuCall() {
  if (gpu_call_depth > 0) {
    ++gpu_call_depth;
    return;
  }
  gpu_calls_running.fetch_add(1);
  if (gpu_calls_stopped.load() && !stopped_gpu_calls) {
    gpu_calls_running.fetch_sub(1);
    throw_released_at_exit(__FILE__, __LINE__);
  }
  gpu_call_depth = 1;
}

GpuCall::~GpuCall() {
  if (--gpu_call_depth == 0) gpu_calls_running.fetch_sub(1, std::memory_order_release);
}

void stop_gpu_calls() {
  stopped_gpu_calls = true;
  gpu_calls_stopped.store(true);
}

bool gpu_calls_open() { return stopped_gpu_calls || !gpu_calls_stopped.load(std::memory_order_relaxed); }

void gpu_thread_begins() {
  if (gettid() != getpid()) gpu_threads.fetch_add(1);
}

void gpu_thread_ends() {
  if (gettid() != getpid() && gpu_threads.fetch_sub(1) == 1 && main_left.load()) release_gpu_after_main();
}

void release_gpu_at_process_end(bool (*release)(EndClock::time_point deadline)) {
  gpu_release.store(release);
  watch_gpu_release();
}

void watch_gpu_release() {
  // Twice: a second thread that exits at once and has never called the library may take the first, and
  // leaves there; the thread that ends the process then takes the second before the driver's handlers.
  on_exit(release_gpu, nullptr);
  on_exit(release_gpu, nullptr);
}

bool begin_gpu_setup() {
  gpu_setups.fetch_add(1);
  if (!exit_begun.load()) {
    ++own_gpu_setups;
    gpu_setup_begun.store(true);
    return true;
  }
  gpu_setups.fetch_sub(1);
  return false;
}

void end_gpu_setup() {
  --own_gpu_setups;
  gpu_setups.fetch_sub(1);
}

bool forked_after_gpu_setup() { return forked_after_gpu.load(std::memory_order_relaxed); }

void throw_released_at_exit(const char* file, int line, const std::string& message) {
  if (!end_entered.load() || ends_process) throw ReleasedAtExit(message, file, line);
  // Another thread ends the process. Where no code of this thread catches the error, the throw ends in
  // std::terminate, having unwound nothing, and the thread leaves from here instead; where code does, the
  // unwinding passes this frame first and forgets the way back.
  struct WayBack {
    WayBack() = default;
    WayBack(const WayBack&) = delete;
    WayBack& operator=(const WayBack&) = delete;
    ~WayBack() { leave_point = nullptr; }
  };
  std::jmp_buf here;
  watch_terminate();
  // NOLINTNEXTLINE(cert-err52-cpp)
  if (setjmp(here) == 0) {
    leave_point = &here;
    const WayBack forgets{};
    throw ReleasedAtExit(message, file, line);
  }
  leave_point = nullptr;
  unwind_thread();
}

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
