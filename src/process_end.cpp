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
#include <climits>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <new>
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

// Everything here is constant-initialized: a thread may reach the end's code before, or after, any
// constructor of the library.

std::atomic<bool (*)()> gpu_release{nullptr};

// Outermost GPU calls in progress on all threads, and whether they were stopped, by which thread.
std::atomic<long> gpu_calls_running{0};
std::atomic<bool> gpu_calls_stopped{false};
thread_local int gpu_call_depth = 0;
thread_local bool stopped_gpu_calls = false;

// The status of the latest exit, once one of the library's exit handlers has run.
constexpr int kNoStatus = INT_MIN;
std::atomic<int> exit_status{kNoStatus};

// Whether an exit has begun, and how many GPU set-ups are in progress: each waits for the other.
std::atomic<bool> exit_begun{false};
std::atomic<int> gpu_setups{0};
thread_local int own_gpu_setups = 0;

// Whether a GPU set-up has begun in this process, and whether it is a child forked after that.
std::atomic<bool> gpu_setup_begun{false};
std::atomic<bool> forked_after_gpu{false};

// Whether some thread has entered the process's end, and whether it is this one, which keeps full use of
// the library to the end; and whether this thread's exit watch is armed.
std::atomic<bool> end_entered{false};
thread_local bool ends_process = false;
thread_local bool watch_armed = false;

constexpr EndClock::rep kBudget = std::chrono::duration_cast<EndClock::duration>(kEndWithin).count();

// What is left of the budget of the library's waits, in ticks of the clock.
std::atomic<EndClock::rep> budget_left{kBudget};

// Whether the watchdog has started, and whether a thread is cutting the end short.
std::atomic<bool> watchdog_started{false};
std::atomic<bool> cutting_short{false};

// The program's terminate handler, once the library's has taken its place.
std::atomic<std::terminate_handler> terminate_before{nullptr};

// Held around each exit-handler registration of the library, and across a fork: the C library's lock of
// its list is not reset in a child.
std::mutex registrations;

// Where the C library's `exit` lies, found as the library loads.
struct CodeRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};
CodeRange exit_code{};

bool cut_off() { return end_entered.load() && !ends_process; }

// The status to end with: the latest exit's, or 0 where none is known.
int status_to_end_with() {
  const int status = exit_status.load();
  return status == kNoStatus ? 0 : status;
}

// Writes out a standard stream, with the C++ streams over it, where its lock is free, and no other: a thread
// that the end stopped may hold one for good. The process ends next, so the lock is kept.
void flush_if_free(FILE* stream, std::initializer_list<std::ostream*> narrow,
                   std::initializer_list<std::wostream*> wide) {
  if (ftrylockfile(stream) != 0) return;
  for (std::ostream* over : narrow) over->flush();
  for (std::wostream* over : wide) over->flush();
  fflush_unlocked(stream);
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
  flush_if_free(stdout, {&std::cout}, {&std::wcout});
  flush_if_free(stderr, {&std::cerr, &std::clog}, {&std::wcerr, &std::wclog});
  _exit(status_to_end_with());
}

// Started when the end first stops a thread, which the program's handlers may still wait for: a join
// returns, but a lock in a frame that was not unwound stays held, and whatever else the thread would have
// done never comes. So the program's handlers get the budget's length from then on.
void* cut_short_at_bound(void* /*unused*/) {
  std::this_thread::sleep_for(kEndWithin);
  while (exit_status.load() == kNoStatus) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cut_end_short("its handlers still ran 5 s after it stopped a thread");
}

void start_watchdog() {
  if (watchdog_started.exchange(true)) return;
  pthread_t thread{};
  pthread_attr_t attributes{};
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (pthread_create(&thread, &attributes, cut_short_at_bound, nullptr) != 0) {
    say_on_stderr(
        {"quorl: no thread could be made to bound the end of the process: an exit handler that "
         "waits for a thread that the end stopped waits for good\n"});
  }
  pthread_attr_destroy(&attributes);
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

_Unwind_Reason_Code end_at_end_of_stack(int /*version*/, _Unwind_Action actions,
                                        _Unwind_Exception_Class /*kind*/, _Unwind_Exception* /*exception*/,
                                        _Unwind_Context* /*context*/, void* /*unused*/) {
  if ((actions & _UA_END_OF_STACK) != 0) end_thread();
  return _URC_NO_REASON;
}

// Unwinds every frame of the thread, as a thread's cancellation does, then ends it. Only where no frame
// handles an exception: a `catch (...)` or a `noexcept` frame would stop the unwinding there.
[[noreturn]] void unwind_and_end_thread() {
  ending_thread.exception_class = kEndingThread;
  // A catch of the unwinding that lets it go ends the thread all the same.
  ending_thread.exception_cleanup = [](_Unwind_Reason_Code /*reason*/, _Unwind_Exception* /*exception*/) {
    end_thread();
  };
#if defined(__SANITIZE_ADDRESS__)
  __asan_handle_no_return();
#endif
  _Unwind_ForcedUnwind(&ending_thread, end_at_end_of_stack, nullptr);
  end_thread();
}

// The C++ runtime's counts of the thread's exceptions, as the Itanium C++ ABI lays them out.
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
  // As `throw` sets them: one reference to the exception, that of the throw, and one more exception in
  // flight. The C++ library keeps the count first in the header before the object, which ends with the
  // unwinder's part.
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

bool release_error_in_flight() {
  const std::type_info* const type = abi::__cxa_current_exception_type();
  return type != nullptr && *type == typeid(ReleasedAtExit);
}

// Where a frame that handles the release's error ends in std::terminate (a `noexcept` frame, a rethrow), a
// thread that the end cut off ends instead.
void on_terminate() {
  if (cut_off() && release_error_in_flight()) end_thread();
  if (const std::terminate_handler before = terminate_before.load()) before();
  std::abort();
}

void watch_terminate() {
  if (terminate_before.load() != nullptr) return;
  const std::terminate_handler before = std::set_terminate(on_terminate);
  if (before != on_terminate) terminate_before.store(before);
}

// The C library does not serialize `exit`: a second thread that exits at once walks the same exit handlers,
// reaches the teardown of the driver or the pool while the first is in it, and frees the blocks of the list
// that the first is still walking. So the first thread to enter the end (its exit watch, one of the
// library's exit handlers, or its teardown) ends the process, and any other that enters it later ends.
void enter_process_end() {
  if (ends_process) return;
  if (end_entered.exchange(true)) end_thread();
  ends_process = true;
}

bool no_other_gpu_setup() { return gpu_setups.load() <= own_gpu_setups; }

void arm_watch();

// The beginning of each of the library's exit handlers, which know the exit's status. It arms the thread's
// exit watch again, for an exit that a later handler calls, and lets a GPU set-up in progress on another
// thread end first, and none begin.
void own_process_end(int status) {
  enter_process_end();
  exit_status.store(status);
  arm_watch();
  exit_begun.store(true);
  if (!wait_within_budget(no_other_gpu_setup))
    cut_end_short("a GPU set-up on another thread went on past the end's budget of 5 s");
}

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

// A thread's exit destroys its thread-locals before it walks any exit handler, so this watch, armed at the
// thread's first call (and on the thread that loads the library), acts first there: it stops a thread that
// exits while another ends the process; it lets a GPU set-up in progress on another thread end, whose
// driver registers exit handlers that the exit would run under it, and lets none begin; and it registers
// the handler that records the status to run first, which cuts the end short where the set-up went on.
void watch_thread_exit(void* /*unused*/) {
  watch_armed = false;
  if (!inside_exit()) return;
  enter_process_end();
  exit_begun.store(true);
  wait_within_budget(no_other_gpu_setup);
  register_exit_handler(begin_exit_handlers);
}

void arm_watch() {
  if (watch_armed) return;
  watch_armed = true;
  // The last argument names the library as the destructor's owner: any address within it does.
  abi::__cxa_thread_atexit(watch_thread_exit, nullptr, &exit_status);
}

// A child forked during another thread's GPU set-up would have the driver half made, and the exit handlers
// that it had registered so far, which would wait for the driver's threads that stayed behind. So a fork
// waits for a set-up in progress, within the budget, and none begins until the fork is made.
void hold_registrations_for_fork() {
  for (;;) {
    registrations.lock();
    if (no_other_gpu_setup()) return;
    registrations.unlock();
    if (!wait_within_budget(no_other_gpu_setup)) {
      registrations.lock();
      return;
    }
  }
}

void let_registrations_go() { registrations.unlock(); }

// A child has the forking thread alone: whatever the parent's other threads were doing stayed behind.
void reset_in_child() {
  registrations.unlock();
  if (gpu_setup_begun.load(std::memory_order_relaxed))
    forked_after_gpu.store(true, std::memory_order_relaxed);
  end_entered.store(ends_process, std::memory_order_relaxed);
  if (!ends_process) exit_begun.store(false, std::memory_order_relaxed);
  budget_left.store(kBudget, std::memory_order_relaxed);
  watchdog_started.store(false, std::memory_order_relaxed);
  cutting_short.store(false, std::memory_order_relaxed);
  gpu_setups.store(own_gpu_setups, std::memory_order_relaxed);
  gpu_calls_running.store(gpu_call_depth > 0 ? 1 : 0, std::memory_order_relaxed);
}

// Closes the pool and stops GPU calls before the teardown of oneTBB and the driver, which would pull them
// from under a call in progress: every call from then on runs on its calling thread alone, or throws on
// the GPU, so that no thread waits for good while code of the program may still wait for it, and the
// calls in progress get what is left of the budget.
void stop_calls_before_teardown() {
  enter_process_end();
  if (pool_stayed_in_parent()) end_process_now(status_to_end_with());
  close_pool();
  stop_gpu_calls();
  const long own_gpu_call = gpu_call_depth > 0 ? 1 : 0;
  if (!wait_within_budget(
          [own_gpu_call] { return pool_loops_ended() && gpu_calls_running.load() <= own_gpu_call; }))
    cut_end_short("a call on another thread went on past the end's budget of 5 s");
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
  pthread_atfork(hold_registrations_for_fork, let_registrations_go, reset_in_child);
  Dl_info info{};
  void* entry = nullptr;
  void* const address = dlsym(RTLD_DEFAULT, "exit");
  if (address != nullptr && dladdr1(address, &info, &entry, RTLD_DL_SYMENT) != 0 && entry != nullptr) {
    const auto begin = reinterpret_cast<std::uintptr_t>(address);
    exit_code = CodeRange{begin, begin + static_cast<const ElfW(Sym)*>(entry)->st_size};
  }
  arm_watch();
}

void release_gpu(int status, void* /*unused*/) {
  own_process_end(status);
  auto* release = gpu_release.load();
  if (release != nullptr && !release())
    cut_end_short("a GPU call on another thread went on past the end's budget of 5 s");
}

void end_with_status(int status, void* /*unused*/) { end_process_now(status); }

}  // namespace

bool wait_within_budget(const std::function<bool()>& done) {
  if (done()) return true;
  const EndClock::time_point began = EndClock::now();
  const EndClock::time_point deadline =
      began + EndClock::duration(std::max<EndClock::rep>(0, budget_left.load()));
  bool held = false;
  while (!(held = done()) && EndClock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  budget_left.fetch_sub((EndClock::now() - began).count());
  return held;
}

void register_exit_handler(void (*handler)(int status, void* argument), void* argument) {
  const std::lock_guard lock(registrations);
  on_exit(handler, argument);
}

LibraryCall::LibraryCall() { arm_watch(); }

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
  if (exit_begun.load()) {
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
  // Another thread ends the process, and this one must not go on unless its code lets it: where a frame
  // handles the error it goes there, and ends where that frame ends in std::terminate; where none does,
  // its frames are unwound, so that the locks they hold are let go, and it ends.
  watch_terminate();
  throw_where_handled(error);
  unwind_and_end_thread();
}

void end_process_now(int status) {
  // The exit handlers skipped include the C++ library's flush of its standard streams.
  for (std::ostream* stream : {&std::cout, &std::cerr, &std::clog}) stream->flush();
  for (std::wostream* stream : {&std::wcout, &std::wcerr, &std::wclog}) stream->flush();
  std::fflush(nullptr);
  _exit(status);
}

void end_exit_before_earlier_handlers() { register_exit_handler(end_with_status); }

}  // namespace quorl
