#include "process_end.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unwind.h>

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeinfo>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "parallel.h"

namespace quorl {
namespace {

using EndClock = std::chrono::steady_clock;

// All of this is constant-initialized: a thread may reach the end's code before or after any constructor.

// The GPU's release, the outermost GPU calls in progress, and whether they were stopped, by which thread.
std::atomic<bool (*)()> gpu_release{nullptr};
std::atomic<long> gpu_calls_running{0};
std::atomic<bool> gpu_calls_stopped{false};
thread_local int gpu_call_depth = 0;
thread_local bool stopped_gpu_calls = false;

// The status of the latest exit that one of the library's exit handlers recorded, and 0 before one did:
// what a cut-short end ends with, which never waits for one.
std::atomic<int> exit_status{0};

// GPU set-ups in progress, which the end waits for and none begins after; whether one has begun in this
// process, and whether it is a child forked after that.
std::atomic<int> gpu_setups{0};
thread_local int own_gpu_setups = 0;
std::atomic<bool> gpu_setup_begun{false};
std::atomic<bool> forked_after_gpu{false};

// The thread that entered the process's end, 0 before one did, and whether it is this one, which keeps
// full use of the library to the end; and whether this thread's exit watch is armed.
std::atomic<pid_t> exiting_thread{0};
thread_local bool ends_process = false;
thread_local bool watch_armed = false;

// The end's budget, what its waits spent in wall time that any of them ran, and their latest look (0: none).
constexpr EndClock::rep kBudget = std::chrono::duration_cast<EndClock::duration>(kEndWithin).count();
std::atomic<EndClock::rep> budget_spent{0};
std::atomic<EndClock::rep> latest_look{0};

// Whether the watchdog has started, and whether a thread is cutting the end short.
std::atomic<bool> watchdog_started{false};
std::atomic<bool> cutting_short{false};

// The program's terminate handler, while the library's has taken its place; and whether this thread raised
// the release's error, cut off, after which any std::terminate of it ends it, whatever is then in flight.
std::atomic<std::terminate_handler> terminate_before{nullptr};
thread_local bool raised_release_error = false;

// Held around the library's registrations of exit handlers and across forks: a child keeps the list's lock.
std::mutex registrations;

// Where the C library's `exit` lies, found as the library loads.
std::uintptr_t exit_begins = 0;
std::uintptr_t exit_ends = 0;

bool end_entered() { return exiting_thread.load() != 0; }
bool cut_off() { return end_entered() && !ends_process; }
EndClock::rep ticks() { return EndClock::now().time_since_epoch().count(); }

// A look of a wait of the end that last looked at `own_look`: the time since then, or since the latest look
// of any wait if that came later, is spent. Answers what the waits have spent.
EndClock::rep spend_budget(EndClock::rep& own_look) {
  const EndClock::rep now = ticks();
  const EndClock::rep spent = std::max<EndClock::rep>(0, now - std::max(latest_look.exchange(now), own_look));
  own_look = now;
  return budget_spent.fetch_add(spent) + spent;
}

// Looks at `done` until it holds, or until `more` answers false; answers whether it held.
template <class More>
bool look_until(const std::function<bool()>& done, More more) {
  bool held = false;
  while (!(held = done()) && more()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  return held;
}

// Writes out a standard stream where its lock is free, and keeps it, for a thread that the end stopped may
// hold it for good; the C++ streams over it through their own buffers, as a flush first flushes a tied one.
template <class... Buffers>
void flush_if_free(FILE* stream, Buffers*... over) {
  if (ftrylockfile(stream) != 0) return;
  (over->pubsync(), ...);
  fflush_unlocked(stream);
}

void write_out_standard_streams() {
  flush_if_free(stdout, std::cout.rdbuf(), std::wcout.rdbuf());
  flush_if_free(stderr, std::cerr.rdbuf(), std::clog.rdbuf(), std::wcerr.rdbuf(), std::wclog.rdbuf());
}

[[noreturn]] void end_thread();

// Writes `line` to stderr past any buffer, and without allocating: a thread that the end stopped may hold
// the allocator's lock for good.
void say_on_stderr(std::initializer_list<std::string_view> line) {
  std::array<iovec, 4> parts{};
  std::size_t count = 0;
  for (const std::string_view part : line) parts[count++] = {const_cast<char*>(part.data()), part.size()};
  [[maybe_unused]] const ssize_t written = writev(STDERR_FILENO, parts.data(), static_cast<int>(count));
}

// Ends the process with the exit's status, skipping the exit handlers and destructors that have not run,
// because of `why`: one line on stderr says so. Nothing here waits.
[[noreturn]] void cut_end_short(std::string_view why) {
  if (cutting_short.exchange(true)) end_thread();
  say_on_stderr({"quorl: ended the process before the rest of its exit handlers and static destructors ran: ",
                 why, "\n"});
  write_out_standard_streams();
  _exit(exit_status.load());
}

long cpu_nanoseconds(clockid_t clock) {
  timespec time{};
  clock_gettime(clock, &time);
  return time.tv_sec * 1'000'000'000L + time.tv_nsec;
}

// Whether the exiting thread waits in the kernel on a lock, a condition or a join, as the kernel says, and
// no other thread used CPU time since `cpu_seen`, which moves on; nothing where that can't be read.
std::optional<bool> process_stuck(int calls, long& cpu_seen) {
  std::array<char, 16> call{};
  if (pread(calls, call.data(), call.size() - 1, 0) <= 0) return std::nullopt;
  // This thread's own time, read before and after the process's, bounds what the others used.
  const long own_before = cpu_nanoseconds(CLOCK_THREAD_CPUTIME_ID);
  const long all = cpu_nanoseconds(CLOCK_PROCESS_CPUTIME_ID);
  const bool others_idle = all - cpu_nanoseconds(CLOCK_THREAD_CPUTIME_ID) <= cpu_seen;
  cpu_seen = all - own_before;
  return others_idle && std::atol(call.data()) == SYS_futex;
}

constexpr std::string_view kUnbounded =
    ": an exit handler that waits for a thread that the end stopped waits for good\n";

// Started when the end first stops a thread, which the program's handlers may still wait for: a lock in a
// frame that was not unwound, a signal that never comes. Stuck for the budget's length, the end is cut short.
void* cut_short_when_stuck(void* /*unused*/) {
  std::array<char, 64> path{"/proc/self/task/"};
  std::string_view("/syscall").copy(std::to_chars(&path[16], &path[40], exiting_thread.load()).ptr, 8);
  const int calls = open(path.data(), O_RDONLY | O_CLOEXEC);
  EndClock::time_point stuck_since = EndClock::now();
  long cpu_seen = 0;
  while (const std::optional<bool> stuck = process_stuck(calls, cpu_seen)) {
    if (!*stuck) stuck_since = EndClock::now();
    if (EndClock::now() - stuck_since >= kEndWithin)
      cut_end_short("its handlers waited 5 s on a thread that it stopped, with no thread at work");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  say_on_stderr({"quorl: the state of the process can't be read to bound its end", kUnbounded});
  return nullptr;
}

void start_watchdog() {
  pthread_t thread{};
  if (watchdog_started.exchange(true)) return;
  if (pthread_create(&thread, nullptr, cut_short_when_stuck, nullptr) != 0)
    return say_on_stderr({"quorl: no thread could be made to bound the end of the process", kUnbounded});
  pthread_detach(thread);
}

// The one way in which a thread that the end cuts off ends: the kernel's end of the thread, which wakes a
// join and runs nothing of the thread's that could wait or throw, its thread-locals' destructors among them.
[[noreturn]] void end_thread() {
  if (gpu_call_depth > 0) {
    gpu_call_depth = 0;
    gpu_calls_running.fetch_sub(1);
  }
  start_watchdog();
  for (;;) syscall(SYS_exit, 0);
}

// The exception of the unwinding that ends a thread; in thread-local storage, which the unwinding leaves.
constexpr _Unwind_Exception_Class kEndingThread = 0x5155'4F52'4C45'4E44;  // "QUORLEND"
thread_local _Unwind_Exception ending_thread{};

_Unwind_Reason_Code end_at_end_of_stack(int, _Unwind_Action actions, _Unwind_Exception_Class,
                                        _Unwind_Exception*, _Unwind_Context*, void*) {
  if ((actions & _UA_END_OF_STACK) != 0) end_thread();
  return _URC_NO_REASON;
}

// Unwinds every frame of the thread, as a thread's cancellation does, then ends it. Only where no frame
// handles an exception: a `catch (...)` or a `noexcept` frame would stop the unwinding there.
[[noreturn]] void unwind_and_end_thread() {
  ending_thread.exception_class = kEndingThread;
  // A catch of the unwinding that lets it go ends the thread all the same.
  ending_thread.exception_cleanup = [](_Unwind_Reason_Code, _Unwind_Exception*) { end_thread(); };
#if defined(__SANITIZE_ADDRESS__)
  __asan_handle_no_return();
#endif
  _Unwind_ForcedUnwind(&ending_thread, end_at_end_of_stack, nullptr);
  end_thread();
}

// The raise below sets what `throw` sets, as libstdc++ lays it out: one reference to the exception, first in
// its header, which ends with the unwinder's part, and one more exception in flight on the thread.
#if !defined(__GLIBCXX__)
#error "throw_where_handled knows only libstdc++'s layout of an exception in flight"
#endif
struct ExceptionGlobals {
  void* caught;
  unsigned int uncaught;
};

// Throws `error` as `throw` does, where a frame of this thread handles it. Where none does, `throw` would
// call std::terminate with nothing unwound; this returns instead, with nothing unwound either.
void throw_where_handled(const ReleasedAtExit& error) {
  void* const object = abi::__cxa_allocate_exception(sizeof(ReleasedAtExit));
  void* const header = abi::__cxa_init_primary_exception(
      object, const_cast<std::type_info*>(&typeid(ReleasedAtExit)),
      [](void* thrown) { static_cast<ReleasedAtExit*>(thrown)->~ReleasedAtExit(); });
  try {
    new (object) ReleasedAtExit(error);
  } catch (...) {
    abi::__cxa_free_exception(object);
    throw;
  }
  *static_cast<int*>(header) = 1;
  auto& globals = *reinterpret_cast<ExceptionGlobals*>(abi::__cxa_get_globals());
  ++globals.uncaught;
  auto* const unwinding = static_cast<_Unwind_Exception*>(object) - 1;
#if defined(__SANITIZE_ADDRESS__)
  __asan_handle_no_return();
#endif
  _Unwind_RaiseException(unwinding);
  --globals.uncaught;
  _Unwind_DeleteException(unwinding);
}

// Where a frame that handles the release's error ends in std::terminate (a `noexcept` frame, a rethrow, a
// catch that throws its own error), or a oneTBB task passed it on to a cut-off thread, the thread ends.
void on_terminate() {
  const std::type_info* const in_flight = abi::__cxa_current_exception_type();
  if (raised_release_error || (cut_off() && in_flight != nullptr && *in_flight == typeid(ReleasedAtExit)))
    end_thread();
  if (const std::terminate_handler before = terminate_before.load()) before();
  std::abort();
}

// The C library does not serialize `exit`: a second thread would walk the same exit handlers, reach the
// teardown of the driver or the pool under the first, and free blocks of the list that the first reads. So
// the first to enter the end (at its exit watch, a handler of the library's, or its teardown) ends the
// process, and any other that enters it later ends.
void enter_process_end() {
  if (ends_process) return;
  if (pid_t none = 0; !exiting_thread.compare_exchange_strong(none, gettid())) end_thread();
  ends_process = true;
}

bool no_other_gpu_setup() { return gpu_setups.load() <= own_gpu_setups; }

void arm_watch();

// The beginning of each of the library's exit handlers: it records the status, arms the thread's watch again
// for an exit that a later handler calls, and lets a GPU set-up in progress on another thread end first,
// whose driver registers exit handlers that the exit would run under it.
void own_process_end(int status) {
  enter_process_end();
  exit_status.store(status);
  arm_watch();
  if (!wait_within_budget(no_other_gpu_setup))
    cut_end_short("a GPU set-up on another thread went on past the end's budget of 5 s");
}

// Whether the calling thread is inside `exit`, found among the return addresses of its stack: the C library
// destroys a thread's thread-locals both as the thread ends and as it calls `exit`.
bool inside_exit() {
  bool found = false;
  _Unwind_Backtrace(
      [](_Unwind_Context* context, void* found) {
        const std::uintptr_t address = _Unwind_GetIP(context);
        *static_cast<bool*>(found) = address > exit_begins && address <= exit_ends;
        return *static_cast<bool*>(found) ? _URC_END_OF_STACK : _URC_NO_REASON;
      },
      &found);
  return found;
}

// A thread's exit destroys its thread-locals before it walks any exit handler, so this watch, armed at the
// thread's first call (and on the thread that loads the library), acts first: it stops a second exiting
// thread, lets GPU set-ups end, and registers the handler that records the status to run first.
void watch_thread_exit(void* /*unused*/) {
  watch_armed = false;
  if (!inside_exit()) return;
  enter_process_end();
  wait_within_budget(no_other_gpu_setup);
  register_exit_handler([](int status, void* /*unused*/) { own_process_end(status); });
}

void arm_watch() {
  if (watch_armed) return;
  watch_armed = true;
  // The last argument names the library as the destructor's owner: any address within it does.
  abi::__cxa_thread_atexit(watch_thread_exit, nullptr, &exit_status);
}

// A child forked during a GPU set-up would have the driver half made, with exit handlers that wait for its
// threads left behind: a fork waits for a set-up, within a bound of its own, and none begins until then.
void hold_registrations_for_fork() {
  const auto within_bound = [began = ticks()] { return ticks() - began < kBudget; };
  for (;;) {
    registrations.lock();
    if (no_other_gpu_setup() || !within_bound()) return;
    registrations.unlock();
    look_until(no_other_gpu_setup, within_bound);
  }
}

// A child has the forking thread alone: whatever the parent's other threads were doing stayed behind.
void reset_in_child() {
  registrations.unlock();
  forked_after_gpu.store(gpu_setup_begun.load(std::memory_order_relaxed), std::memory_order_relaxed);
  exiting_thread.store(ends_process ? gettid() : 0, std::memory_order_relaxed);
  budget_spent.store(0, std::memory_order_relaxed);
  latest_look.store(0, std::memory_order_relaxed);
  watchdog_started.store(false, std::memory_order_relaxed);
  cutting_short.store(false, std::memory_order_relaxed);
  gpu_setups.store(own_gpu_setups, std::memory_order_relaxed);
  gpu_calls_running.store(gpu_call_depth > 0 ? 1 : 0, std::memory_order_relaxed);
}

// Closes the pool and stops GPU calls before the teardown of oneTBB and the driver, which would pull them
// from under a call: every call from then on runs on its calling thread alone, or throws on the GPU, so that
// no thread waits for good on them, and the calls in progress get what is left of the budget.
void stop_calls_before_teardown() {
  enter_process_end();
  if (pool_stayed_in_parent()) end_process_now(exit_status.load());
  close_pool();
  stop_gpu_calls();
  const long own = gpu_call_depth > 0 ? 1 : 0;
  if (!wait_within_budget([own] { return pool_loops_ended() && gpu_calls_running.load() <= own; }))
    cut_end_short("a call on another thread went on past the end's budget of 5 s");
}

// The library's teardown comes before that of the libraries it needs, after every exit handler and static
// destructor of the program, and after the program's own teardown.
__attribute__((destructor)) void stop_calls_before_dependencies() { stop_calls_before_teardown(); }

void stop_calls_at_exit(int status, void* /*unused*/) {
  own_process_end(status);
  stop_calls_before_teardown();
}

// Registered as the library loads, after the exit handlers of the libraries it needs, oneTBB's among them,
// the handler closes the pool before those run (loaded with dlopen, before the program's earlier handlers,
// which then call alone); so are the fork handler and where `exit` lies, before any thread calls.
__attribute__((constructor)) void watch_process_end() {
  on_exit(stop_calls_at_exit, nullptr);
  pthread_atfork(
      hold_registrations_for_fork, [] { registrations.unlock(); }, reset_in_child);
  Dl_info info{};
  void* entry = nullptr;
  void* const address = dlsym(RTLD_DEFAULT, "exit");
  if (address != nullptr && dladdr1(address, &info, &entry, RTLD_DL_SYMENT) != 0 && entry != nullptr) {
    exit_begins = reinterpret_cast<std::uintptr_t>(address);
    exit_ends = exit_begins + static_cast<const ElfW(Sym)*>(entry)->st_size;
  }
  arm_watch();
}

void release_gpu(int status, void* /*unused*/) {
  own_process_end(status);
  auto* release = gpu_release.load();
  if (release != nullptr && !release())
    cut_end_short("a GPU call on another thread went on past the end's budget of 5 s");
}

}  // namespace

bool wait_within_end_budget(const std::function<bool()>& done) {
  EndClock::rep own_look = ticks();
  return look_until(done, [&own_look] { return spend_budget(own_look) < kBudget; });
}

bool wait_within_budget(const std::function<bool()>& done) {
  if (end_entered() || latest_look.load() != 0) return wait_within_end_budget(done);
  return look_until(done, [began = ticks()] { return ticks() - began < kBudget; });
}

void register_exit_handler(void (*handler)(int status, void* argument), void* argument) {
  const std::lock_guard lock(registrations);
  on_exit(handler, argument);
}

LibraryCall::LibraryCall() { arm_watch(); }

GpuCall::GpuCall() {
  if (gpu_call_depth++ > 0) return;
  gpu_calls_running.fetch_add(1);
  if (gpu_calls_stopped.load() && !stopped_gpu_calls) {
    gpu_call_depth = 0;
    gpu_calls_running.fetch_sub(1);
    throw_released_at_exit(__FILE__, __LINE__);
  }
}

GpuCall::~GpuCall() {
  if (--gpu_call_depth == 0) gpu_calls_running.fetch_sub(1, std::memory_order_release);
}

void stop_gpu_calls() {
  stopped_gpu_calls = true;
  gpu_calls_stopped.store(true);
}

bool gpu_calls_open() { return stopped_gpu_calls || !gpu_calls_stopped.load(std::memory_order_relaxed); }

void release_gpu_at_process_end(bool (*release)()) {
  gpu_release.store(release);
  watch_gpu_release();
}

void watch_gpu_release() { register_exit_handler(release_gpu); }

bool begin_gpu_setup() {
  // Counted before the look at the exit, which counts the set-ups after it marks itself: one of the two
  // sees the other. Under the lock of registrations, so that none begins while a fork is made.
  const std::lock_guard lock(registrations);
  gpu_setups.fetch_add(1);
  if (end_entered()) {
    gpu_setups.fetch_sub(1);
    return false;
  }
  ++own_gpu_setups;
  gpu_setup_begun.store(true);
  return true;
}

void end_gpu_setup() {
  --own_gpu_setups;
  gpu_setups.fetch_sub(1);
}

bool forked_after_gpu_setup() { return forked_after_gpu.load(std::memory_order_relaxed); }

void throw_released_at_exit(const char* file, int line, const std::string& message) {
  const ReleasedAtExit error(message, file, line);
  if (!cut_off()) throw error;
  // Another thread ends the process, and this one goes on only where its code lets it: where a frame
  // handles the error it goes there, and ends where any std::terminate follows (the program may have set
  // a handler of its own since the last raise); where none does, its frames are unwound, and it ends.
  raised_release_error = true;
  if (const std::terminate_handler before = std::set_terminate(on_terminate); before != on_terminate)
    terminate_before.store(before);
  throw_where_handled(error);
  unwind_and_end_thread();
}

void end_process_now(int status) {
  // The exit handlers skipped include the C++ library's flush of its standard streams.
  write_out_standard_streams();
  std::fflush(nullptr);
  _exit(status);
}

void end_exit_before_earlier_handlers() {
  register_exit_handler([](int status, void* /*unused*/) { end_process_now(status); });
}

}  // namespace quorl
