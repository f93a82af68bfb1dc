#include "process_end.h"

#include <dlfcn.h>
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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <typeinfo>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "end_watchdog.h"
#include "parallel.h"

namespace quorl {
namespace {

using EndClock = std::chrono::steady_clock;

// What a child keeps of the process: where `exit` lies, and the static thread-local storage that each thread
// takes from its stack, found as the library loads; the GPU's release; and whether a GPU set-up began in
// this process or in one that it was forked from.
struct KeptState {
  std::uintptr_t exit_begins = 0;
  std::uintptr_t exit_ends = 0;
  std::size_t static_tls_bytes = 0;
  std::atomic<bool (*)()> gpu_release{nullptr};
  std::atomic<bool> forked_after_gpu{false};
};
constinit KeptState kept;

// The threads that the end ended. A child keeps them: the locks that they held stay held there too.
constinit EndedThreads ended_threads;

// The end's state of the process, which a child makes anew (constant-initialized: a thread may reach it
// before or after any constructor): the outermost GPU calls in progress and whether they were stopped; the
// latest exit status that a handler of the library's recorded; GPU set-ups in progress, which the end waits
// for, how many began, and how many had when a fork last gave up on them; the thread that entered the end
// (0: none); the wall time that the library's waits spent, their latest look, and whether one looked inside
// the end; whether the watchdog started, whether it has yet to reach its loop, and whether the end is being
// cut short.
struct EndState {
  std::atomic<long> gpu_calls_running{0};
  std::atomic<bool> gpu_calls_stopped{false};
  std::atomic<int> exit_status{0};
  std::atomic<int> gpu_setups{0};
  std::atomic<long> gpu_setups_begun{0};
  std::atomic<long> setups_begun_when_fork_gave_up{0};
  std::atomic<pid_t> exiting_thread{0};
  std::atomic<EndClock::rep> budget_spent{0};
  std::atomic<EndClock::rep> latest_look{0};
  std::atomic<bool> end_waited{false};
  std::atomic<bool> watchdog_started{false};
  std::atomic<bool> watchdog_starting{false};
  std::atomic<bool> cutting_short{false};
};
constinit EndState state;

// The end's marks of a thread, which a child drops: whether it stopped GPU calls, and whether it raised the
// release's error while the end stopped it, after which any std::terminate of it ends it.
struct ThreadMarks {
  bool stopped_gpu_calls = false;
  bool raised_release_error = false;
};
thread_local ThreadMarks marks;

// What a thread is doing, which its child goes on with: its GPU calls and set-ups, whether it ends the
// process (keeping full use of the library), and whether its exit watch is armed.
struct ThreadWork {
  int gpu_call_depth = 0;
  int own_gpu_setups = 0;
  bool ends_process = false;
  bool watch_armed = false;
};
thread_local ThreadWork work;

constexpr EndClock::rep kBudget = std::chrono::duration_cast<EndClock::duration>(kEndWithin).count();

// The program's terminate handler, while the library's has taken its place.
std::atomic<std::terminate_handler> terminate_before{nullptr};

// Held around the library's registrations of exit handlers and across forks: a child keeps the list's lock.
std::mutex registrations;

bool end_entered() { return state.exiting_thread.load() != 0; }
bool stopped_by_end() { return end_entered() && !work.ends_process; }
EndClock::rep ticks() { return EndClock::now().time_since_epoch().count(); }

// A look of a wait that last looked at `own_look`; answers what the library's waits spent in all.
EndClock::rep spend_budget(EndClock::rep& own_look) {
  const EndClock::rep now = ticks();
  const EndClock::rep latest = state.latest_look.exchange(now);
  // What waits spent before the end (an embedded interpreter's, long before it) is forgiven once a budget's
  // length passes with none; what the end's own waits spent, never: they share one budget.
  if (latest != 0 && now - latest >= kBudget && !state.end_waited.load()) state.budget_spent.store(0);
  if (end_entered()) state.end_waited.store(true);
  // Time is spent from this wait's latest look, or the latest of any wait, if later: two waits at once spend
  // it once, and the time between waits is spent by none.
  const EndClock::rep spent = std::max<EndClock::rep>(0, now - std::max(latest, own_look));
  own_look = now;
  return state.budget_spent.fetch_add(spent) + spent;
}

// Looks at `done` until it holds, or until `more` answers false; answers whether it held.
template <class More>
bool look_until(const std::function<bool()>& done, More more) {
  bool held = false;
  while (!(held = done()) && more()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  return held;
}

void sync_buffer(auto* buffer) try {
  buffer->pubsync();
} catch (...) {  // NOLINT(bugprone-empty-catch): nothing is left to tell of it
}

// Writes out a standard stream where its lock is free, and keeps it, for a thread that the end stopped may
// hold it for good; the C++ streams over it through their own buffers, as a flush first flushes a tied one,
// and a sync that throws (a conversion that the locale can't make) failed to write, as a flush takes it.
template <class... Buffers>
void flush_if_free(FILE* stream, Buffers*... over) {
  if (ftrylockfile(stream) != 0) return;
  (sync_buffer(over), ...);
  fflush_unlocked(stream);
}

void write_out_standard_streams() {
  flush_if_free(stdout, std::cout.rdbuf(), std::wcout.rdbuf());
  flush_if_free(stderr, std::cerr.rdbuf(), std::clog.rdbuf(), std::wcerr.rdbuf(), std::wclog.rdbuf());
}

[[noreturn]] void end_thread();

// Writes `line` to stderr past any buffer, and without allocating: a stopped thread may hold malloc's lock.
void say_on_stderr(std::initializer_list<std::string_view> line) {
  std::array<iovec, 4> parts{};
  std::size_t count = 0;
  for (const std::string_view part : line) parts[count++] = {const_cast<char*>(part.data()), part.size()};
  [[maybe_unused]] const ssize_t written = writev(STDERR_FILENO, parts.data(), static_cast<int>(count));
}

// Ends the process with the exit's status, skipping the exit handlers and destructors that have not run,
// because of `why`: one line on stderr says so. Nothing here waits.
[[noreturn]] void cut_end_short(std::string_view why) {
  if (state.cutting_short.exchange(true)) end_thread();
  say_on_stderr({"quorl: ended the process before the rest of its exit handlers and static destructors ran: ",
                 why, "\n"});
  write_out_standard_streams();
  _exit(state.exit_status.load());
}

constexpr std::string_view kUnbounded =
    ": an exit handler that waits for a thread that the end stopped waits for good\n";

// Started when the end first stops a thread, which the handlers may still wait for (a lock that stays held,
// a signal that never comes): where the exiting thread waits while nothing progresses, cuts the end short.
void* cut_short_when_stuck(void* /*unused*/) {
  state.watchdog_starting.store(false);
  watch_for_stuck_end(state.exiting_thread.load(), ended_threads, cut_end_short);
  say_on_stderr({"quorl: the state of the process can't be read to bound its end", kUnbounded});
  return nullptr;
}

// The watchdog's frames, on a stack of its own size whatever the process's default (the stack limit, which
// may be 64 KiB): its buffers take about 20 KB. The C library takes the static thread-local storage out of
// the stack that a thread asks for, so the stack has that besides.
constexpr std::size_t kWatchdogFrames = std::size_t{256} << 10;

void start_watchdog() {
  if (state.watchdog_started.exchange(true)) return;
  state.watchdog_starting.store(true);
  pthread_attr_t attributes{};
  pthread_t thread{};
  const bool made = pthread_attr_init(&attributes) == 0 &&
                    pthread_attr_setstacksize(&attributes, kWatchdogFrames + kept.static_tls_bytes) == 0 &&
                    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                    pthread_create(&thread, &attributes, cut_short_when_stuck, nullptr) == 0;
  pthread_attr_destroy(&attributes);
  if (!made) {
    state.watchdog_starting.store(false);
    say_on_stderr({"quorl: no thread could be made to bound the end of the process", kUnbounded});
  }
}

// The one way in which a thread that the end stops ends: the kernel's end of the thread, which wakes a
// join and runs nothing of the thread's that could wait or throw, its thread-locals' destructors among them.
[[noreturn]] void end_thread() {
  if (work.gpu_call_depth > 0) {
    work.gpu_call_depth = 0;
    state.gpu_calls_running.fetch_sub(1);
  }
  leave_the_pool();
  ended_threads.add(gettid());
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
// catch that throws its own error), or a oneTBB task passed it on to a thread that the end stopped, the
// thread ends.
void on_terminate() {
  const std::type_info* const flying = abi::__cxa_current_exception_type();
  if (marks.raised_release_error ||
      (stopped_by_end() && flying != nullptr && *flying == typeid(ReleasedAtExit)))
    end_thread();
  if (const std::terminate_handler before = terminate_before.load()) before();
  std::abort();
}

// The C library does not serialize `exit`: the first thread to enter the end (at its exit watch, a handler
// of the library's, or its teardown) ends the process, and any other that enters it later ends.
void enter_process_end() {
  if (work.ends_process) return;
  if (pid_t none = 0; !state.exiting_thread.compare_exchange_strong(none, gettid())) end_thread();
  work.ends_process = true;
}

bool no_other_gpu_setup() { return state.gpu_setups.load() <= work.own_gpu_setups; }

void arm_watch();

// The beginning of each of the library's exit handlers: it records the status, arms the watch again for an
// exit that a later handler calls, and lets GPU set-ups on other threads end, whose driver adds handlers.
void begin_library_handler(int status) {
  enter_process_end();
  state.exit_status.store(status);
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
        *static_cast<bool*>(found) = address > kept.exit_begins && address <= kept.exit_ends;
        return *static_cast<bool*>(found) ? _URC_END_OF_STACK : _URC_NO_REASON;
      },
      &found);
  return found;
}

// An exit destroys the thread's thread-locals before any exit handler runs, so this watch acts first: it
// stops a second exiting thread, lets GPU set-ups end, and registers the handler that records the status.
void watch_thread_exit(void* /*unused*/) {
  work.watch_armed = false;
  if (!inside_exit()) return;
  enter_process_end();
  wait_within_budget(no_other_gpu_setup);
  register_exit_handler([](int status, void* /*unused*/) { begin_library_handler(status); });
}

void arm_watch() {
  if (work.watch_armed) return;
  work.watch_armed = true;
  // The last argument names the library as the destructor's owner: any address within it does.
  abi::__cxa_thread_atexit(watch_thread_exit, nullptr, &state);
}

// A child forked during a GPU set-up would have the driver half made, with handlers that wait for threads
// left behind: a fork waits for set-ups within a bound of its own, once for those that a fork gave up on.
// It waits so for a watchdog that has yet to reach its loop too: a thread's start-up allocates, and the
// address sanitizer's allocator has no fork handler, so a child forked meanwhile would keep its lock.
void hold_registrations_for_fork() {
  const auto within_bound = [began = ticks()] { return ticks() - began < kBudget; };
  look_until([] { return !state.watchdog_starting.load(); }, within_bound);
  for (;;) {
    registrations.lock();
    const long begun = state.gpu_setups_begun.load();
    if (no_other_gpu_setup() || begun == state.setups_begun_when_fork_gave_up.load()) return;
    if (!within_bound()) return state.setups_begun_when_fork_gave_up.store(begun);
    registrations.unlock();
    look_until(no_other_gpu_setup, within_bound);
  }
}

// A child has the forking thread alone: the end's state stayed behind, but for what this thread does.
void reset_in_child() {
  registrations.unlock();
  kept.forked_after_gpu.store(kept.forked_after_gpu.load() || state.gpu_setups_begun.load() > 0);
  const int status = state.exit_status.load();
  const bool stopped_a_thread = state.watchdog_started.load();
  std::destroy_at(&state);
  std::construct_at(&state);
  marks = {};
  state.gpu_setups.store(work.own_gpu_setups, std::memory_order_relaxed);
  state.gpu_calls_running.store(work.gpu_call_depth > 0 ? 1 : 0, std::memory_order_relaxed);
  if (!work.ends_process) return;
  // A child of the exiting thread goes on with its end: with its status, and with what a thread that the
  // end stopped held, held here too, for which the child's own watchdog bounds its waits.
  state.exiting_thread.store(gettid(), std::memory_order_relaxed);
  state.exit_status.store(status, std::memory_order_relaxed);
  if (stopped_a_thread) start_watchdog();
}

// Closes the pool and stops GPU calls before the teardown of oneTBB and the driver, which would pull them
// from under a call: later calls run alone, or throw; those in progress get what is left of the budget.
void stop_calls_before_teardown() {
  enter_process_end();
  if (pool_stayed_in_parent()) end_process_now(state.exit_status.load());
  close_pool();
  stop_gpu_calls();
  const long own = work.gpu_call_depth > 0 ? 1 : 0;
  if (!wait_within_budget([own] { return pool_loops_ended() && state.gpu_calls_running.load() <= own; }))
    cut_end_short("a call on another thread went on past the end's budget of 5 s");
}

// The library's teardown: after the program's handlers, destructors and teardown, before its dependencies'.
__attribute__((destructor)) void stop_calls_before_dependencies() { stop_calls_before_teardown(); }

void stop_calls_at_exit(int status, void* /*unused*/) {
  begin_library_handler(status);
  stop_calls_before_teardown();
}

// The thread-local storage of every object loaded so far, each block at its alignment: at least what the C
// library takes from a thread's stack for the objects loaded at start, whose storage is static.
std::size_t thread_local_storage_bytes() {
  std::size_t bytes = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* sum) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& header = info->dlpi_phdr[i];
          if (header.p_type == PT_TLS) *static_cast<std::size_t*>(sum) += header.p_memsz + header.p_align;
        }
        return 0;
      },
      &bytes);
  return bytes;
}

// Registered as the library loads, after the handlers of the libraries it needs (oneTBB's), the handler
// closes the pool before those run; so are the fork handler and where `exit` lies, before any thread calls.
__attribute__((constructor)) void watch_process_end() {
  on_exit(stop_calls_at_exit, nullptr);
  pthread_atfork(
      hold_registrations_for_fork, [] { registrations.unlock(); }, reset_in_child);
  kept.static_tls_bytes = thread_local_storage_bytes();
  Dl_info info{};
  void* entry = nullptr;
  void* const address = dlsym(RTLD_DEFAULT, "exit");
  if (address != nullptr && dladdr1(address, &info, &entry, RTLD_DL_SYMENT) != 0 && entry != nullptr) {
    kept.exit_begins = reinterpret_cast<std::uintptr_t>(address);
    kept.exit_ends = kept.exit_begins + static_cast<const ElfW(Sym)*>(entry)->st_size;
  }
  arm_watch();
}

void release_gpu(int status, void* /*unused*/) {
  begin_library_handler(status);
  auto* release = kept.gpu_release.load();
  if (release != nullptr && !release())
    cut_end_short("a GPU call on another thread went on past the end's budget of 5 s");
}

}  // namespace

bool wait_within_end_budget(const std::function<bool()>& done) {
  EndClock::rep own_look = ticks();
  return look_until(done, [&own_look] { return spend_budget(own_look) < kBudget; });
}

bool wait_within_budget(const std::function<bool()>& done) {
  if (end_entered() || state.latest_look.load() != 0) return wait_within_end_budget(done);
  return look_until(done, [began = ticks()] { return ticks() - began < kBudget; });
}

void register_exit_handler(void (*handler)(int status, void* argument), void* argument) {
  const std::lock_guard lock(registrations);
  on_exit(handler, argument);
}

LibraryCall::LibraryCall() { arm_watch(); }

GpuCall::GpuCall() {
  if (work.gpu_call_depth++ > 0) return;
  state.gpu_calls_running.fetch_add(1);
  if (state.gpu_calls_stopped.load() && !marks.stopped_gpu_calls) {
    work.gpu_call_depth = 0;
    state.gpu_calls_running.fetch_sub(1);
    throw_released_at_exit(__FILE__, __LINE__);
  }
}

GpuCall::~GpuCall() {
  if (--work.gpu_call_depth == 0) state.gpu_calls_running.fetch_sub(1, std::memory_order_release);
}

void stop_gpu_calls() {
  marks.stopped_gpu_calls = true;
  state.gpu_calls_stopped.store(true);
}

bool gpu_calls_open() {
  return marks.stopped_gpu_calls || !state.gpu_calls_stopped.load(std::memory_order_relaxed);
}

void release_gpu_at_process_end(bool (*release)()) {
  kept.gpu_release.store(release);
  watch_gpu_release();
}

void watch_gpu_release() { register_exit_handler(release_gpu); }

bool begin_gpu_setup() {
  // Counted before the look at the exit, which counts set-ups after marking itself: one sees the other.
  const std::lock_guard lock(registrations);
  state.gpu_setups.fetch_add(1);
  if (end_entered()) {
    state.gpu_setups.fetch_sub(1);
    return false;
  }
  ++work.own_gpu_setups;
  state.gpu_setups_begun.fetch_add(1);
  return true;
}

void end_gpu_setup() {
  --work.own_gpu_setups;
  state.gpu_setups.fetch_sub(1);
}

bool forked_after_gpu_setup() { return kept.forked_after_gpu.load(std::memory_order_relaxed); }

void throw_released_at_exit(const char* file, int line, const std::string& message) {
  const ReleasedAtExit error(message, file, line);
  if (!stopped_by_end()) throw error;
  // Another thread ends the process: this one goes to a frame that handles the error, and ends at any
  // std::terminate after (whatever handler was set since); where none does, it ends once unwound.
  marks.raised_release_error = true;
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
