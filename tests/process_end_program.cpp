// The ends of a process while other threads compute, one per argument:
//   return-on-main       main writes "bye" and returns 10 while a detached thread loops small arithmetic
//   exit-on-worker       a thread writes "bye" and calls std::exit(5) while main loops products
//   fork                 a child forked after a loop writes to a global log and returns 3; its exit must run
//                        every exit handler and static destructor, whose lines the log's own destructor
//                        writes out
//   fork-nested-exit     a child forked after a loop returns 3, and an exit handler registered before the
//                        loop calls std::exit(8); main returns the child's status
//   handler              an exit handler registered before the first call uses the library while a detached
//                        thread loops products
//   past-the-bound       main returns 10 while a thread is inside one product far longer than the end waits
//                        for, on one CPU; an exit handler and a global log still write their lines
//   sigterm              main blocks SIGTERM before it starts threads and sends it to the process; a thread
//                        that waits for it writes "bye" and calls std::exit(7)
// and these, on the CPU, or on the GPU with a second argument "gpu":
//   joined-by-global     main writes "bye" and returns while a thread loops small steps; the destructor of
//                        a global made before main stops and joins it, and writes "joined"
//   lock-held-by-worker  as above, but the thread is detached and takes a mutex of the program around each
//                        step, which a global's destructor takes and writes "locked"
//   exit-at-once         main starts a thread that makes its first tensors and returns 10 at once
//   exit-at-first-calls  three threads make their first tensors while a fourth, which has made a CPU tensor,
//                        calls std::exit(7) at once
//   two-exits            two threads that have made a tensor call std::exit(4) and std::exit(6) at once
//                        while main loops products
//   exit-while-joined    as joined-by-global, but main returns 10 and the thread, stopped, calls std::exit(3)
//   uncaught-on-worker   as joined-by-global, but the thread's steps catch nothing: on the GPU the release
//                        error escapes its function
//   uncaught-in-lock     as lock-held-by-worker, but the thread's steps catch nothing, and main returns 10
//   uncaught-signal      as uncaught-in-lock, but an exit handler registered first waits for the thread's
//                        next step, which on the GPU never comes: the watchdog ends the process
//   main-in-lock         main loops steps inside the mutex, catching nothing, while a thread that has made a
//                        tensor calls std::exit(3); a global's destructor takes the mutex
//   exit-holding-lock    main returns 10; 300 ms after, a thread that has made a tensor takes the mutex and
//                        calls std::exit(3), and a global's destructor then takes the mutex
//   exit-holding-file    as exit-holding-lock, but the thread also holds the lock of an open file
//   no-watchdog          as exit-holding-lock, but no thread can be made once main has returned: the end
//                        says so on stderr, and the global's destructor then waits for good
//   pthread-exit         main makes 100 steps, starts a thread that makes 100 more, and ends with
//                        pthread_exit; pthread-exit-two-threads starts two such threads, and
//                        pthread-exit-worker-first makes none on main
//   join-during-setup    a thread that has called the library returns while a GPU set-up that never ends is
//                        in progress on another; main writes "joined at once" if its join took under a second
//   joins-during-setup   main returns 10 while a GPU set-up that never ends is in progress, and a global's
//                        destructor would stop and join three threads that have called the library
//   fork-during-registrations  children that call std::exit(3) are forked while four threads register the
//                        library's exit handlers; main returns 0 if each child ended so within its bound
// and on the GPU:
//   uncaught-on-main     a thread writes "bye" and calls std::exit(3) while main loops products and reads
//                        them back, catching nothing
//   exit-during-setup    a thread that has made a CPU tensor calls std::exit(7) 50 to 170 ms after main
//                        begins to make its first GPU tensor, within the GPU's set-up
//   exit-from-thread-local  as exit-during-setup, but the thread returns, and a thread_local that it made
//                        after its first call calls std::exit(7) from its destructor
//   fork-during-setup    a thread that has made a CPU tensor forks 30 ms into main's first GPU tensor; the
//                        child calls std::exit(3) at once, and main returns 0 if it ended so, the fork within
//                        its bound of 5 s and the child within 4 s
//   release-beside-loops an exit handler registered before the first GPU use writes how long after the
//                        release began it ran, while one thread loops CPU steps and two loop GPU steps
//   slow-handler         main returns 10 while a thread loops CPU products, and a global's destructor saves
//                        in twelve parts for six seconds in all after the GPU's release
//   save-<kind>          as uncaught-in-lock, while an exit handler registered before the first GPU use saves
//                        twelve parts of half a second each: sleeping, syncing (each writes and syncs 8 MiB)
//                        or on-thread (a thread of its own syncs them, which it joins)
//   uncaught-<frames>    as uncaught-in-lock, with an early handler that writes its line, and the thread's
//                        steps inside frames of one kind: noexcept, destructor, rethrow, unwind-rethrow,
//                        tasks (oneTBB's parallel_invoke), stolen-task (a oneTBB task that a worker runs,
//                        which passes the error on), no-tables (a frame without unwind tables),
//                        translated (a catch that throws a new error with the old one's text) or nested
//                        (std::throw_with_nested)
//   main-uncaught-<frames>  as main-in-lock, likewise
//   lock-above-noexcept  as uncaught-in-lock, but the thread takes the mutex once and steps inside a noexcept
//                        function below it, so that the mutex stays held: the watchdog ends the process
//   terminate-set-late   an early handler joins a stepping thread that the release stopped, sets a terminate
//                        handler of its own, and joins another that then steps inside a noexcept function
//   stdout-held-elsewhere  as uncaught-signal, while a thread that never called the library holds stdout's
//                        lock; stdout-held-by-worker as uncaught-signal, but the thread holds it around each
//                        step
// and on the CPU:
//   stdout-held-past-budget  main returns 10 while a GPU set-up that never ends is in progress and a thread
//                        that never called the library holds stdout's lock
//   exit-min-holding-lock  as exit-holding-lock, but main returns INT_MIN, which ends the process with 0
//   fork-past-setup      a fork waits out its bound for a GPU set-up on another thread, which then ends; main
//                        returns 10 as another set-up begins that ends 300 ms later
//   end-after-module-wait  main spends the end's budget as the Python module's wait can, then returns 10
//                        while a GPU set-up that never ends is in progress: the end is cut short at once
//   heartbeat-<period>   main returns 10; 300 ms after, a thread that has made a tensor calls std::exit(3),
//                        and the end stops it; an exit handler waits on a condition that the thread would
//                        signal while another thread wakes every period (10ms, 100ms, 1000ms) for 50 us:
//                        the watchdog ends the process
//   timed-waits-<period>, polling-sleeps-<period>  as heartbeat-<period>, but the handler waits in a loop of
//                        timed waits, or of sleeps, of the period, and no other thread wakes
//   timed-wait-pool-<count>  as heartbeat-<period>, but beside <count> threads that each wait in a loop of
//                        100 ms timed waits; idle-threads-<count>: beside <count> threads that wait for good
//   beside-idle-child    as heartbeat-<period>, but beside a child that sleeps until the process ends
//   notifier-<period>    as heartbeat-<period>, but the thread that wakes notifies the handler's condition
//   and
//                        changes nothing; alarm-<period>: beside a timer's signal every period, which wakes
//                        main, the exiting thread
//   idle-heartbeat-<period>  as heartbeat-<period>, but the thread that wakes does no work
//   idle-pool            as heartbeat-<period>, but beside the library's pool, idle once each of its threads
//                        has run a piece of a loop; idle-own-arena: beside an arena of the program's own of
//                        four threads, idle after it computed on the pool's threads; idle-pool-woken:
//                        beside the pool, woken by one small loop
//   lock-beside-<shape>  as exit-holding-lock, but an exit handler sets up one of the shapes above
//                        (heartbeat-10ms, idle-heartbeat-10ms, timed-wait-pool-32, idle-threads-150,
//                        idle-pool, idle-pool-woken, idle-own-arena) or idle-arena-8 (an arena of eight
//                        threads of the program's own, or as many as the process may run, idle after it
//                        computed on them, kept while the handler waits), and then takes the mutex that the
//                        stopped thread holds
//   save-printing-beside-heartbeat  as heartbeat-10ms, but the handler saves twelve parts of half a second
//                        each, printing a line a part
//   save-small-parts-on-thread  likewise, but a thread of the handler's own, which it joins, writes and syncs
//                        4 KiB a part, and prints the twelve lines only once all are saved
//   handler-computes     likewise, but the handler computes for 7 s and writes "computed"
//   handler-reads-pipe   likewise, but the handler reads a line from a child that writes it after 7 s
//   handler-computes-starved  likewise, but the handler computes for 8 s at nice 19 on one CPU beside a busy
//                        loop of a process that is not its child, and writes "computed"; join-starved: a
//                        thread of the handler's own computes so, which it joins
//   starved-<shape>      likewise, but the handler joins threads that work for 8 s on one CPU at nice 19
//                        beside three busy loops there at nice 0, of processes that are not its children,
//                        and writes "computed": token (two threads hand a token to each other, computing
//                        2 ms of CPU with it), yields (a thread yields after each 75 us of CPU), mutex
//                        (four threads take one mutex for 20 us of CPU, then compute 60 us beside it),
//                        bursts (a thread computes 2 s and sleeps 0.6 s in turn), preempted (a thread
//                        computes beside one busy loop and six processes that compute 20 us and sleep
//                        200 us in turn), token-4 and token-8 (four or eight threads hand a token round,
//                        computing 200 us with it; each hand-off wakes them all), timed-token-8 (likewise,
//                        each waiting for the token in 100 ms timed waits), queue (a producer hands items
//                        of 500 us of CPU to a consumer), yields-60 (as yields, after 60 us), sleeps (a
//                        thread computes 100 us and sleeps 500 us in turn), preempted-8 (as preempted,
//                        beside eight processes that compute 20 us and sleep 150 us), yields-5-beside-arena
//                        (as yields, after 5 us, beside an idle arena of eight threads of the program's own,
//                        as in lock-beside-idle-arena-8) or yields-40-reused-id (as yields, after 40 us, on a
//                        thread whose kernel id was that of one of the library's pool threads, which oneTBB
//                        ended), chain-8 (eight threads one after another, each computing for 1.5 s) or
//                        ring-4-then-one (as token-4 for 4 s, then one thread computes for 1 s)
//   threads-in-turn-<count>  likewise, but the handler starts <count> threads one after another, each
//                        computing 300 us (60) or 100 us (200) of its own CPU time, joins each, and writes
//                        "computed"; thread-rounds-30-of-4: 30 rounds of four at once, 300 us each;
//                        thread-every-300ms: a thread of 1 ms every 300 ms, 30 times; signalled-every-300ms:
//                        the same, started and joined by a thread of the handler's own, each signalling a
//                        condition on which the handler waits for the thirty
//   token, mutex         as starved-token and starved-mutex, but for 20 s on any CPU at the process's own
//                        nice, with 1 ms of CPU under the mutex and 1 ms beside it; token-8: as
//                        starved-token-8, for 20 s so; sleeps: as starved-sleeps, for 25 s so
//   lock-held-by-live-thread  likewise, but the handler takes a mutex that a thread of its own holds while it
//                        computes for 12 s, and writes "locked"
//   lock-of-successor-on-ended-id  as exit-holding-lock, but once the stopped thread has ended, the handler
//                        starts a thread on its kernel id (start_on_one_of); that one takes a mutex of its
//                        own and computes starved, as starved-<shape>, for 12 s; the handler takes that mutex
//                        and writes "locked"; lock-of-ended-thread-beside-successor: the thread on the id
//                        computes for 40 s while the handler takes the mutex that the stopped thread holds
//   join-of-a-lock-waiter  as exit-holding-lock, but the handler joins a thread of its own that takes the
//                        mutex; join-of-a-lock-waiter-with-the-watchdog-on-a-pointers-half: likewise, but the
//                        stopped thread first starts threads until the next kernel id is the high half of its
//                        descriptor's address, which the watchdog that the end starts then gets, and a thread
//                        writes "watchdog on a pointer's half" where it did, "missed" where not ("ids out of
//                        reach" where pid_max keeps them from it)
//   lock-cycle-2         as heartbeat-<period>, but the handler waits on a mutex of one of two threads of its
//                        own that each hold one and wait for good on the other's
//   lock-of-ended-main-beside-<shape>  a thread writes "bye" and calls std::exit(10); an exit handler sets up
//                        one of the shapes of lock-beside-<shape>, and takes the mutex that main took before
//                        it called std::exit(3) once the handler began, where the end ended main
//   lock-after-pthread-exit-beside-<shape>  likewise, but main has ended with pthread_exit, and another
//                        thread takes the mutex and calls std::exit(3)
//   stopped-while-computing  likewise, but the handler computes for 8 s and writes "computed" while a
//                        process that is not its child stops the whole process for 6 s, from 1.5 s on
//   child-polled         likewise, but the handler polls a child that computes for 8 s, with 50 ms sleeps,
//                        and writes "child ended"; child-joined: a thread of the handler's own waits for such
//                        a child, which the handler joins; child-timed-token-8: a thread of the handler's
//                        own waits for a child that runs starved-timed-token-8, and the handler writes "child
//                        computed"
//   forks-as-watchdogs-start  likewise, but the handler forks 50 children as a watchdog starts (see
//                        fork_as_watchdogs_start) and writes "children ended"
//   grandchild-computes  likewise, but the handler joins a thread whose `system` runs a shell that runs
//                        `timeout 8` of a shell's busy loop, and writes "grandchild computed"
//   shared-mapping       likewise, but the handler writes 12 MiB through a shared mapping of a file in the
//                        current folder, 1 MiB a part every half second, syncs them, and writes "mapped 12
//                        parts"
//   buffered-printing    likewise, but the handler prints "printed a line" every 200 ms for 8 s into
//                        stdout's buffer, which nothing flushes until the exit
//   unwritable-stream-cut-short  as exit-holding-lock, with a character in std::wcout's own buffer that the
//                        C locale can't convert; fork-unwritable-stream: a child forked after a product
//                        leaves such a character and returns 3, and main returns the child's status
//   handler-forks-beside-held-lock  as exit-holding-lock, with an exit handler that forks once the stopped
//                        thread has ended: the child's end waits on the mutex and is cut short, and the
//                        handler writes "child cut short with 10" where it ended with the exit's status
//   budget-after-handler-sleeps  main returns 10 alone; an exit handler waits 4 s within the end's budget,
//                        sleeps 6 s, and writes "the last wait had the budget's last second" where a wait
//                        that is never done then took about a second
//   fork-after-release-error  a thread that a global's destructor stops and joins catches the release's
//                        error, raised while the end cut it off, and forks a child that meets
//                        std::terminate; it writes "child aborted" if the child ended with SIGABRT
//   forks-during-hung-setup  main forks three children that call std::exit(3) while a GPU set-up hangs, and
//                        returns 10 if they all ended so within 8 s
// and on either device:
//   end-long-after-module-wait  the Python module's wait gives up, and main returns 10 6 s later, while a
//                        thread steps; an exit handler registered first writes "handler"
// On the GPU a step that meets the devices released at exit ends the thread's loop. Anything else returns 2.
// Linked with process_end/tls_scratch.cpp, as process_end_tls_program, it has 4 MiB of thread-locals, which
// the C library carves out of every thread's stack.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "end_watchdog.h"
#include "parallel.h"
#include "process_end.h"
#include "process_end/loop_without_unwind_tables.h"
#include "quorl/exception.h"
#include "quorl/quorl.h"
#include "support/child_wait.h"
#include "support/one_cpu.h"

namespace {

using quorl::device_t;
using quorl::dtype_t;
using quorl::Shape;
using quorl::Tensor;
using quorl::TensorProperties;

// Writes a line at once, so that lines from main, handlers and destructors keep their order.
void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// The device of the modes that take one.
device_t device = device_t::CPU;

// One small step of a looping thread, read back on the GPU so that it waits for the device, after
// `before`. False once the GPU devices were released at exit, after which the thread stops.
template <class Before = void (*)()>
bool step(
    Tensor& a, const Before& before = [] {}) {
  try {
    before();
    a = a * 0.5f + 0.25f;
    if (device == device_t::GPU) a.cpu();
    return true;
  } catch (const quorl::Exception& error) {
    if (std::string(error.what()).find("The GPU devices were released at exit") == std::string::npos) throw;
    return false;
  }
}

Tensor small_square() { return Tensor::full(1.0f, TensorProperties(Shape{256, 256}, device)); }

// Set in the child of `fork` only, whose lines go to the log; the parent writes none.
bool in_child = false;

// Written out when its destructor runs, after every exit handler registered in main.
std::ofstream log_file("/dev/stdout");

struct LastWords {
  LastWords() = default;
  LastWords(const LastWords&) = delete;
  LastWords& operator=(const LastWords&) = delete;
  ~LastWords() {
    if (in_child) log_file << "static destructor\n";
  }
};
// Made after the log, so destroyed before it.
const LastWords last_words;

// A thread that loops steps until its owner, a global made before main, stops and joins it.
class JoinedWorker {
 public:
  JoinedWorker() = default;
  JoinedWorker(const JoinedWorker&) = delete;
  JoinedWorker& operator=(const JoinedWorker&) = delete;
  ~JoinedWorker() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    thread_.join();
    say("joined");
  }

  // Returns once the thread's first step has ended, and with it the GPU's set-up. Stopped, the thread calls
  // `exit_when_stopped`, where set.
  void start(std::optional<int> exit_when_stopped = std::nullopt) {
    std::atomic<bool> started{false};
    thread_ = std::thread([this, &started, exit_when_stopped] {
      Tensor a = small_square();
      step(a);
      started.store(true);
      while (!stop_.load() && step(a)) {
      }
      if (exit_when_stopped) std::exit(*exit_when_stopped);
    });
    while (!started.load()) std::this_thread::yield();
  }

  // Starts a thread that makes a tensor and, once stopped, inside the end, calls `when_stopped`.
  void start_when_stopped(std::function<void()> when_stopped) {
    thread_ = std::thread([this, when_stopped = std::move(when_stopped)] {
      const Tensor first = small_square();
      while (!stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      when_stopped();
    });
  }

  // As `start`, with steps that catch nothing.
  void start_uncaught() {
    std::atomic<bool> started{false};
    thread_ = std::thread([this, &started] {
      Tensor a = small_square();
      a = a * 0.5f + 0.25f;
      started.store(true);
      while (!stop_.load()) {
        a = a * 0.5f + 0.25f;
        if (device == device_t::GPU) a.cpu();
      }
    });
    while (!started.load()) std::this_thread::yield();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
JoinedWorker joined_worker;

// A mutex that a detached thread holds around each step, and a global's destructor takes.
std::mutex steps_mutex;
std::atomic<bool> steps_guarded{false};
// Set where the destructor must take the mutex only once another thread holds it.
std::atomic<bool> lock_late{false};
std::atomic<bool> held_elsewhere{false};
// The thread that exit_after_main_returns starts, which the end stops: 0 until it runs.
std::atomic<pid_t> thread_to_stop{0};

// Waits until the thread that the end stopped has ended.
void wait_for_the_stopped_thread_to_end() {
  while (thread_to_stop.load() == 0 || tgkill(getpid(), thread_to_stop.load(), 0) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Takes the mutex, where `lock_late` once another thread holds it, and says so.
void lock_the_steps() {
  for (int waited = 0; lock_late.load() && !held_elsewhere.load() && waited < 30'000; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The C library keeps the kernel id of a mutex's owner in it: where taken late, the thread that the end
  // stops, and no other, holds it.
  if (lock_late.load() && held_elsewhere.load() &&
      steps_mutex.native_handle()->__data.__owner != thread_to_stop.load())
    std::_Exit(2);
  const std::lock_guard lock(steps_mutex);
  say("locked");
}

struct LockAtExit {
  LockAtExit() = default;
  LockAtExit(const LockAtExit&) = delete;
  LockAtExit& operator=(const LockAtExit&) = delete;
  ~LockAtExit() {
    if (steps_guarded.load()) lock_the_steps();
  }
};
const LockAtExit lock_at_exit;

Tensor square(long size) { return Tensor::ones(TensorProperties(Shape{size, size})); }

[[noreturn]] void loop_products_for_good() {
  Tensor a = square(512);
  for (;;) a = (a.matmul(a) * 0.001f).exp();
}

int return_on_main() {
  std::thread([] {
    Tensor a = square(64);
    for (;;) a = a * 0.5f + 0.25f;
  }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::printf("bye\n");
  return 10;
}

// The exit comes at a different point of the loop in each process.
[[noreturn]] void exit_on_worker() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + getpid() % 400));
    std::printf("bye\n");
    std::exit(5);
  }).detach();
  loop_products_for_good();
}

int fork_after_a_loop() {
  std::atexit([] {
    if (in_child) log_file << "handler before\n";
  });
  const Tensor sum = square(512) + square(512);
  std::atexit([] {
    if (in_child) log_file << "handler after\n";
  });
  const pid_t child = fork();
  if (child == 0) {
    in_child = true;
    log_file << "child line\n";
    return 3;
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 1;
  return WEXITSTATUS(status) == 3 && sum.sum().item<float>() == 2 * 512 * 512 ? 0 : 1;
}

int fork_with_a_nested_exit() {
  std::atexit([] {
    if (in_child) std::exit(8);
  });
  const Tensor sum = square(512) + square(512);
  const pid_t child = fork();
  if (child == 0) {
    in_child = true;
    return 3;
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 1;
  return WEXITSTATUS(status);
}

int handler_uses_the_library() {
  std::atexit([] {
    const Tensor product = square(256).matmul(square(256));
    std::printf("handler %g\n", static_cast<double>(product.sum().item<float>()));
  });
  std::thread(loop_products_for_good).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return 0;
}

// CPU time that `thread` has run, in milliseconds.
long cpu_milliseconds(pthread_t thread) {
  clockid_t clock{};
  timespec time{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &time) != 0) return -1;
  return time.tv_sec * 1000 + time.tv_nsec / 1'000'000;
}

// The product takes seconds even on a fast core, and far longer than the end waits for on one. Main
// returns once the thread has run inside it for a while: on a loaded machine a wait of wall time alone
// may pass before the thread has even begun it.
int past_the_bound() {
  if (!quorl::test::keep_to_one_cpu()) return 1;
  std::atexit([] { say("handler"); });
  log_file << "log line\n";
  static std::atomic<bool> started{false};
  std::thread worker([] {
    const Tensor a = Tensor::ones(TensorProperties(Shape{8000, 8000}, device_t::CPU, dtype_t::Float64));
    started.store(true);
    const Tensor product = a.matmul(a);
    say("the product ended");
  });
  const pthread_t thread = worker.native_handle();
  worker.detach();
  while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const long begun = cpu_milliseconds(thread);
  if (begun < 0) return 1;
  while (cpu_milliseconds(thread) < begun + 300) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  say("bye");
  return 10;
}

// Threads that the BLAS or the pool started at load would not have the mask, and would take the signal.
[[noreturn]] void wait_for_sigterm() {
  sigset_t terminate{};
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &terminate, nullptr);
  std::thread([terminate] {
    int signal = 0;
    sigwait(&terminate, &signal);
    say("bye");
    std::exit(7);
  }).detach();
  const Tensor sum = square(512) + square(512);
  kill(getpid(), SIGTERM);
  for (;;) pause();
}

int joined_by_global() {
  joined_worker.start();
  say("bye");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return 0;
}

int exit_while_joined() {
  joined_worker.start(3);
  say("bye");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return 10;
}

int uncaught_on_worker() {
  joined_worker.start_uncaught();
  say("bye");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return 10;
}

// A watchdog's exit while main trains on the GPU.
[[noreturn]] void uncaught_on_main() {
  static std::atomic<long> steps{0};
  std::thread([] {
    while (steps.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(getpid() % 100));
    say("bye");
    std::exit(3);
  }).detach();
  const Tensor g = Tensor::full(0.01f, TensorProperties(Shape{256, 256}, device_t::GPU));
  Tensor x = g;
  for (;;) {
    x = (x.matmul(g) * 0.001f).exp();
    x.cpu();
    steps.fetch_add(1);
  }
}

// A thread_local of the program made after the thread's first call is destroyed before the library's watch
// of the thread, which then finds itself inside the exit.
struct ExitAtThreadEnd {
  ExitAtThreadEnd() = default;
  ExitAtThreadEnd(const ExitAtThreadEnd&) = delete;
  ExitAtThreadEnd& operator=(const ExitAtThreadEnd&) = delete;
  ~ExitAtThreadEnd() { std::exit(7); }
};

[[noreturn]] void exit_from_thread_local() {
  std::thread([] {
    const Tensor first = square(64);
    static thread_local const ExitAtThreadEnd exits;
    (void)exits;
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + getpid() % 120));
  }).detach();
  const Tensor ones = Tensor::ones(TensorProperties(Shape{4}, device_t::GPU));
  for (;;) pause();
}

// Nothing of the parent's other threads is in progress in the child, so its exit waits for none of it.
int fork_during_setup() {
  static std::atomic<int> child_status{-1};
  static std::atomic<bool> setup_begins{false};
  const Tensor warm = square(64);
  std::thread forking([] {
    const Tensor first = square(64);
    while (!setup_begins.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto began = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) std::exit(3);
    const auto forked = std::chrono::steady_clock::now();
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return;
    // The fork waits for the set-up, which a busy machine can make take seconds, within a bound of its own;
    // the child's exit must not wait out the end's budget for a set-up that it doesn't have.
    constexpr auto kBound = std::chrono::seconds(5);
    const bool quick = forked - began < kBound &&
                       std::chrono::steady_clock::now() - forked < kBound - std::chrono::seconds(1);
    child_status.store(quick ? WEXITSTATUS(status) : 100 + WEXITSTATUS(status));
  });
  setup_begins.store(true);
  const Tensor ones = Tensor::ones(TensorProperties(Shape{4}, device_t::GPU));
  forking.join();
  return child_status.load() == 3 ? 0 : 1;
}

// The release waits for the one GPU call in progress, not for the calls that other threads keep starting.
int release_beside_loops() {
  using Clock = std::chrono::steady_clock;
  static std::atomic<Clock::rep> release_began{0};
  std::atexit([] {
    const auto waited = Clock::now() - Clock::time_point(Clock::duration(release_began.load()));
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
    // A release that waited for every call would spend the end's whole budget; one call may take a
    // while on a busy machine.
    const auto bound =
        std::chrono::duration_cast<std::chrono::milliseconds>(quorl::kEndWithin).count() - 1000;
    std::printf("%s\n", milliseconds < bound ? "early handler" : "early handler late");
    std::fflush(stdout);
  });
  std::thread(loop_products_for_good).detach();
  static std::atomic<int> looping{0};
  for (int i = 0; i < 2; ++i) {
    std::thread([] {
      Tensor a = Tensor::full(1.0f, TensorProperties(Shape{64, 64}, device_t::GPU));
      looping.fetch_add(1);
      while (step(a)) {
      }
    }).detach();
  }
  while (looping.load() < 2) std::this_thread::yield();
  // Registered after the first GPU use, so it runs just before the release.
  std::atexit([] { release_began.store(Clock::now().time_since_epoch().count()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100 + getpid() % 200));
  return 0;
}

[[noreturn]] void exit_during_setup() {
  std::thread([] {
    const Tensor first = square(64);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + getpid() % 120));
    std::exit(7);
  }).detach();
  const Tensor ones = Tensor::ones(TensorProperties(Shape{4}, device_t::GPU));
  for (;;) pause();
}

int lock_held_by_worker() {
  steps_guarded.store(true);
  static std::atomic<bool> started{false};
  std::thread([] {
    Tensor a = small_square();
    for (bool live = true; live;) {
      const std::lock_guard lock(steps_mutex);
      live = step(a);
      started.store(true);
    }
  }).detach();
  while (!started.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  say("bye");
  return 0;
}

// A thread that takes the mutex around each step and catches nothing, counting its steps for a waiter.
// Never destroyed: the thread may still signal it after main has returned.
std::condition_variable& step_done = *new std::condition_variable;
long steps_made = 0;

// Whether the thread's steps also hold stdout's lock, which nothing lets go where the thread is stopped.
bool steps_hold_stdout = false;

void start_uncaught_in_lock() {
  steps_guarded.store(true);
  static std::atomic<bool> started{false};
  std::thread([] {
    Tensor a = small_square();
    for (;;) {
      if (steps_hold_stdout) flockfile(stdout);
      {
        const std::lock_guard lock(steps_mutex);
        a = a * 0.5f + 0.25f;
        if (device == device_t::GPU) a.cpu();
        ++steps_made;
        step_done.notify_all();
      }
      if (steps_hold_stdout) funlockfile(stdout);
      started.store(true);
    }
  }).detach();
  while (!started.load()) std::this_thread::yield();
}

int uncaught_in_lock(void (*after_bye)() = [] {}) {
  start_uncaught_in_lock();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  say("bye");
  after_bye();
  return 10;
}

// Holds stdout's lock for good on a thread that never calls the library.
void hold_stdout_for_good() {
  static std::atomic<bool> held{false};
  std::thread([] {
    flockfile(stdout);
    held.store(true);
    for (;;) pause();
  }).detach();
  while (!held.load()) std::this_thread::yield();
}

int uncaught_signal(void (*after_bye)() = [] {}) {
  // Registered before the first call, so it runs after the GPU's release.
  std::atexit([] {
    std::unique_lock lock(steps_mutex);
    const long seen = steps_made;
    step_done.wait(lock, [seen] { return steps_made > seen; });
    say("stepped");
  });
  return uncaught_in_lock(after_bye);
}

int stdout_held_by_worker() {
  steps_hold_stdout = true;
  return uncaught_signal();
}

// A GPU set-up on another thread that never ends.
void begin_endless_gpu_setup() {
  std::thread([] {
    if (!quorl::begin_gpu_setup()) std::_Exit(2);
  }).join();
}

// A fake GPU set-up in progress on a thread of its own until `ended` answers true.
std::thread gpu_setup_until(std::function<bool()> ended) {
  std::atomic<bool> begun{false};
  std::thread setup([&begun, ended = std::move(ended)] {
    if (!quorl::begin_gpu_setup()) std::_Exit(2);
    begun.store(true);
    while (!ended()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    quorl::end_gpu_setup();
  });
  while (!begun.load()) std::this_thread::yield();
  return setup;
}

// The fork's wait for a set-up is no part of the end: the end that follows has its whole budget for a
// set-up that goes on for 300 ms after main returns.
int fork_past_setup() {
  const Tensor warm = square(64);
  std::atomic<bool> forked{false};
  std::thread setup = gpu_setup_until([&forked] { return forked.load(); });
  const pid_t child = fork();
  if (child == 0) std::exit(3);
  forked.store(true);
  setup.join();
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 3) return 1;
  const auto began = std::chrono::steady_clock::now();
  gpu_setup_until([began] {
    return std::chrono::steady_clock::now() - began > std::chrono::milliseconds(300);
  }).detach();
  return 10;
}

// The Python module's wait at its interpreter's end comes before the exit's own waits, and spends their
// budget: the exit's wait for a set-up in progress is cut short at once.
int end_after_module_wait() {
  begin_endless_gpu_setup();
  return quorl::wait_within_end_budget([] { return false; }) ? 1 : 10;
}

// One step under the mutex, catching nothing, counted for the thread that exits while main steps.
std::atomic<long> locked_steps{0};

void locked_step(Tensor& a) {
  const std::lock_guard lock(steps_mutex);
  a = a * 0.5f + 0.25f;
  if (device == device_t::GPU) a.cpu();
  locked_steps.fetch_add(1);
}

// The frames around a thread's steps, none of which catches the release's error for good.
enum class Frames {
  Plain,
  Noexcept,
  Destructor,
  Rethrow,
  UnwindRethrow,
  Tasks,
  StolenTask,
  NoTables,
  Translated,
  Nested
};

void steps_noexcept(Tensor& a) noexcept {
  for (;;) locked_step(a);
}

// The C++ library gives a catch of forced unwinding no object to bind its reference to.
[[noreturn]] __attribute__((no_sanitize("null"))) void steps_rethrowing_unwinding(Tensor& a) {
  try {
    for (;;) locked_step(a);
  } catch (abi::__forced_unwind&) {
    throw;
  }
}

struct StepsInDestructor {
  explicit StepsInDestructor(Tensor& steps_on) : a(steps_on) {}
  StepsInDestructor(const StepsInDestructor&) = delete;
  StepsInDestructor& operator=(const StepsInDestructor&) = delete;
  ~StepsInDestructor() {
    for (;;) locked_step(a);
  }
  Tensor& a;
};

[[noreturn]] void loop_locked_steps(Frames frames, Tensor& a) {
  switch (frames) {
    case Frames::Plain: break;
    case Frames::Noexcept: steps_noexcept(a); break;
    case Frames::Destructor: {
      const StepsInDestructor steps(a);
      break;
    }
    case Frames::Rethrow:
      try {
        for (;;) locked_step(a);
      } catch (...) {
        throw;
      }
    case Frames::UnwindRethrow: steps_rethrowing_unwinding(a);
    case Frames::StolenTask: {
      // Waited for only once a worker of oneTBB runs it, which meets the release and passes the error on;
      // an arena of two has a worker also under a mask of one CPU.
      const tbb::global_control workers(tbb::global_control::max_allowed_parallelism,
                                        std::max(2, tbb::this_task_arena::max_concurrency()));
      tbb::task_arena arena(2);
      arena.execute([&a] {
        tbb::task_group steps;
        std::atomic<bool> taken{false};
        steps.run([&a, &taken] {
          taken.store(true);
          for (;;) locked_step(a);
        });
        while (!taken.load()) std::this_thread::yield();
        steps.wait();
      });
      break;
    }
    case Frames::Tasks:
      tbb::parallel_invoke(
          [&a] {
            for (;;) locked_step(a);
          },
          [] {});
      break;
    case Frames::NoTables:
      loop_without_unwind_tables([](void* a) { locked_step(*static_cast<Tensor*>(a)); }, &a);
    case Frames::Translated:
      for (;;) {
        try {
          locked_step(a);
        } catch (const std::exception& error) {
          throw std::runtime_error(std::string("step: ") + error.what());
        }
      }
    case Frames::Nested:
      for (;;) {
        try {
          locked_step(a);
        } catch (...) {
          std::throw_with_nested(std::runtime_error("step failed"));
        }
      }
  }
  for (;;) locked_step(a);
}

void steps_holding_nothing(Tensor& a) noexcept {
  for (;;) {
    a = a * 0.5f + 0.25f;
    if (device == device_t::GPU) a.cpu();
  }
}

int lock_above_noexcept() {
  steps_guarded.store(true);
  static std::atomic<bool> started{false};
  std::thread([] {
    Tensor a = small_square();
    const std::lock_guard lock(steps_mutex);
    started.store(true);
    steps_holding_nothing(a);
  }).detach();
  while (!started.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  say("bye");
  return 10;
}

// Set by an exit handler for a thread that waits for it.
std::atomic<bool> go_on{false};

// Threads that the release stops, which an early handler joins: the first is stopped at once, the second
// only once the handler has set a terminate handler of the program's, at its first GPU call since.
std::thread first_stopped;
std::thread stopped_later;

int terminate_set_late() {
  // Registered before the first GPU use, so it runs after the release.
  std::atexit([] {
    first_stopped.join();
    std::set_terminate([] {
      say("the program's terminate handler");
      std::abort();
    });
    go_on.store(true);
    stopped_later.join();
    say("joined");
  });
  static std::atomic<int> started{0};
  first_stopped = std::thread([] {
    Tensor a = small_square();
    started.fetch_add(1);
    for (;;) {
      a = a * 0.5f + 0.25f;
      a.cpu();
    }
  });
  stopped_later = std::thread([] {
    Tensor a = small_square();
    started.fetch_add(1);
    while (!go_on.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    steps_holding_nothing(a);
  });
  while (started.load() < 2) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  say("bye");
  return 10;
}

// Writes its line after the GPU's release, before the global's destructor takes the mutex.
void register_early_handler() {
  std::atexit([] { say("early handler"); });
}

int uncaught_in_frames(Frames frames) {
  steps_guarded.store(true);
  register_early_handler();
  static std::atomic<bool> started{false};
  std::thread([frames] {
    Tensor a = small_square();
    locked_step(a);
    started.store(true);
    loop_locked_steps(frames, a);
  }).detach();
  while (!started.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  say("bye");
  return 10;
}

[[noreturn]] void main_uncaught_in_frames(Frames frames, bool early_handler) {
  steps_guarded.store(true);
  if (early_handler) register_early_handler();
  std::thread([] {
    const Tensor warm = Tensor::full(1.0f, TensorProperties(Shape{1}));
    while (locked_steps.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    say("bye");
    std::exit(3);
  }).detach();
  Tensor a = small_square();
  loop_locked_steps(frames, a);
}

// The kinds of frames by the names of the modes.
std::optional<Frames> frames_named(std::string_view name) {
  constexpr std::pair<std::string_view, Frames> kNames[] = {
      {"noexcept", Frames::Noexcept},  {"destructor", Frames::Destructor},
      {"rethrow", Frames::Rethrow},    {"unwind-rethrow", Frames::UnwindRethrow},
      {"tasks", Frames::Tasks},        {"stolen-task", Frames::StolenTask},
      {"no-tables", Frames::NoTables}, {"translated", Frames::Translated},
      {"nested", Frames::Nested}};
  for (const auto& [named, frames] : kNames) {
    if (name == named) return frames;
  }
  return std::nullopt;
}

// Main returns `status`; 300 ms after, a thread that has made a tensor calls `before_exit` and
// std::exit(3), where the end stops it.
int exit_after_main_returns(std::function<void()> before_exit, int status = 10) {
  static std::atomic<bool> warm{false};
  static std::atomic<bool> returned{false};
  std::thread([before_exit = std::move(before_exit)] {
    thread_to_stop.store(gettid());
    const Tensor first = small_square();
    warm.store(true);
    while (!returned.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    before_exit();
    std::exit(3);
  }).detach();
  // Set as main's end begins: its thread-locals go first.
  static thread_local const struct Returned {
    Returned() = default;
    Returned(const Returned&) = delete;
    Returned& operator=(const Returned&) = delete;
    ~Returned() { returned.store(true); }
  } on_return;
  (void)on_return;
  while (!warm.load()) std::this_thread::yield();
  say("bye");
  return status;
}

// Takes the mutex before the exit of the thread that the end stops, which never lets it go.
void hold_the_steps() {
  steps_mutex.lock();
  held_elsewhere.store(true);
}

int exit_holding_lock(
    void (*while_held)() = [] {}, int status = 10) {
  steps_guarded.store(true);
  lock_late.store(true);
  return exit_after_main_returns(
      [while_held] {
        hold_the_steps();
        while_held();
      },
      status);
}

// A file whose lock the exiting thread keeps, with a line in its buffer.
void hold_a_file() {
  FILE* const file = std::fopen("/dev/null", "w");
  if (file == nullptr) std::_Exit(2);
  std::fputs("unwritten", file);
  flockfile(file);
}

// Leaves the address space no room for one more thread's stack: 64 KiB, less than the watchdog's frames
// alone take.
void leave_no_room_for_a_thread() {
  long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  const rlim_t bytes = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (64 << 10);
  const rlimit limit{bytes, bytes};
  if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
}

int join_during_setup() {
  const Tensor warm = square(64);
  begin_endless_gpu_setup();
  std::atomic<std::chrono::steady_clock::rep> returned{0};
  std::thread worker([&returned] {
    const Tensor first = square(64);
    returned.store(std::chrono::steady_clock::now().time_since_epoch().count());
  });
  worker.join();
  const auto joined = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto waited = std::chrono::steady_clock::duration(joined - returned.load());
  if (waited < std::chrono::seconds(1)) say("joined at once");
  return 0;
}

// Threads that have called the library, which globals' destructors stop and join one at a time.
JoinedWorker joined_workers[3];

int joins_during_setup() {
  for (JoinedWorker& worker : joined_workers) worker.start();
  begin_endless_gpu_setup();
  return 10;
}

int stdout_held_past_budget() {
  const Tensor warm = square(64);
  begin_endless_gpu_setup();
  say("bye");
  hold_stdout_for_good();
  return 10;
}

// What an exit handler waits for of the thread that the end stops: a flag that it never sets.
std::mutex& done_mutex = *new std::mutex;
std::condition_variable& done_signal = *new std::condition_variable;
std::atomic<bool> stopped_thread_done{false};

// Computes on the calling thread until it has used `cpu_time` of CPU.
void compute_cpu_for(std::chrono::nanoseconds cpu_time) {
  const auto thread_cpu = [] {
    timespec time{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
  };
  const auto until = thread_cpu() + cpu_time;
  while (thread_cpu() < until) {
  }
}

// The period that ends a mode's name, "...-100ms".
std::chrono::milliseconds period_of(std::string_view mode) {
  return std::chrono::milliseconds(std::atol(mode.substr(mode.rfind('-') + 1).data()));
}

// A thread that wakes every `period` and works for about `work`, as a heartbeat, a timer or a log flusher.
void start_heartbeat(std::chrono::milliseconds period,
                     std::chrono::microseconds work = std::chrono::microseconds(50)) {
  std::thread([period, work] {
    for (;;) {
      std::this_thread::sleep_for(period);
      const auto until = std::chrono::steady_clock::now() + work;
      while (std::chrono::steady_clock::now() < until) {
      }
    }
  }).detach();
}

// The names of the process's threads in /proc/self/task.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    names.push_back(entry.path().filename().string());
  return names;
}

// Computes on the library's pool until each of its threads has run a piece of a loop.
void compute_on_every_pool_thread() {
  const long workers = tbb::this_task_arena::max_concurrency() - 1;
  for (int round = 0; round < 100; ++round) {
    const Tensor a = Tensor::ones(TensorProperties(Shape{1024, 1024}));
    const Tensor b = (a * 2.0f).exp() + a;
    long known = 0;
    for (const std::string& name : thread_names())
      known += quorl::pool_thread(std::atol(name.c_str())) != quorl::PoolThread::None ? 1 : 0;
    if (known >= workers) return;
  }
  std::_Exit(2);
}

// Points the standard streams of a child at /dev/null, so that it holds no pipe of the process's, whose
// reader would wait for it.
void leave_the_standard_streams() {
  const int null = open("/dev/null", O_RDWR);
  for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(null, stream);
}

// Computes a little on each thread of `arena`.
void compute_on(tbb::task_arena& arena) {
  arena.execute([] { tbb::parallel_for(0, 64, [](int) { compute_cpu_for(std::chrono::milliseconds(1)); }); });
}

// An arena of eight threads of the program's own, idle once it computed on them, kept to the end; of as many
// as the process may run where that is fewer, for which oneTBB would warn on stderr.
void compute_on_an_arena_of_8() {
  static tbb::task_arena& arena = *new tbb::task_arena(std::min(8, tbb::info::default_concurrency()));
  compute_on(arena);
}

// What an exit handler sets up beside the stopped thread before it waits for good, by the names of the
// shapes.
std::optional<std::function<void()>> beside_named(std::string_view shape) {
  const std::chrono::milliseconds period = period_of(shape);
  if (shape.rfind("heartbeat-", 0) == 0) return [period] { start_heartbeat(period); };
  if (shape.rfind("idle-heartbeat-", 0) == 0)
    return [period] { start_heartbeat(period, std::chrono::microseconds(0)); };
  // The library's pool, woken by one small loop, of which oneTBB's threads may have run nothing.
  if (shape == "idle-pool-woken") {
    return [] {
      const Tensor a = Tensor::ones(TensorProperties(Shape{1 << 16}));
      const Tensor b = a + a;
    };
  }
  // The library's pool, idle after it computed, or an arena of the program's own, idle after it computed on
  // the pool's threads, or on threads that the library never knew.
  if (shape == "idle-pool") return compute_on_every_pool_thread;
  if (shape == "idle-own-arena") {
    return [] {
      compute_on_every_pool_thread();
      tbb::task_arena arena(4);
      compute_on(arena);
    };
  }
  if (shape == "idle-arena-8") return compute_on_an_arena_of_8;
  // Threads that wait for good: each waking every 100 ms from a timed wait of its own, as a pool's idle
  // workers do, or in one wait, as a large program's idle threads do.
  const bool wakes = shape.rfind("timed-wait-pool-", 0) == 0;
  if (wakes || shape.rfind("idle-threads-", 0) == 0) {
    return [threads = std::atoi(shape.substr(shape.rfind('-') + 1).data()), wakes] {
      for (int i = 0; i < threads; ++i) {
        std::thread([wakes] {
          std::mutex idle;
          std::condition_variable never;
          std::unique_lock lock(idle);
          for (;;) {
            if (wakes) {
              never.wait_for(lock, std::chrono::milliseconds(100));
            } else {
              never.wait(lock);
            }
          }
        }).detach();
      }
    };
  }
  // Threads and processes that come and go: every period a thread starts a new thread that ends at once, or
  // forks a child that ends at once, which it reaps. Each is runnable as it waits for its first turn.
  if (shape.rfind("new-threads-", 0) == 0) {
    return [period] {
      std::thread([period] {
        for (;;) {
          std::this_thread::sleep_for(period);
          std::thread([] {}).detach();
        }
      }).detach();
    };
  }
  if (shape.rfind("new-children-", 0) == 0) {
    return [period] {
      std::thread([period] {
        wait_for_the_stopped_thread_to_end();
        for (;;) {
          std::this_thread::sleep_for(period);
          const pid_t child = fork();
          if (child == 0) _exit(0);
          if (child < 0 || waitpid(child, nullptr, 0) != child) std::_Exit(2);
        }
      }).detach();
    };
  }
  // A timer's signal every period, which the kernel gives the exiting thread, main, and wakes it.
  if (shape.rfind("alarm-", 0) == 0) {
    return [period] {
      signal(SIGALRM, [](int) {});
      const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(period).count();
      const timeval every{microseconds / 1'000'000, microseconds % 1'000'000};
      const itimerval timer{every, every};
      if (setitimer(ITIMER_REAL, &timer, nullptr) != 0) std::_Exit(2);
    };
  }
  // A thread that notifies the handler's condition every period and changes nothing, so that the handler
  // wakes, finds nothing done and waits again.
  if (shape.rfind("notifier-", 0) == 0) {
    return [period] {
      std::thread([period] {
        for (;;) {
          std::this_thread::sleep_for(period);
          done_signal.notify_all();
        }
      }).detach();
    };
  }
  // A child that sleeps until the process ends.
  if (shape == "beside-idle-child") {
    return [] {
      const pid_t parent = getpid();
      const pid_t child = fork();
      if (child < 0) std::_Exit(2);
      if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        leave_the_standard_streams();
        for (;;) pause();
      }
    };
  }
  return std::nullopt;
}

// Ways in which an exit handler waits for good for the stopped thread, by the names of the modes: on a
// condition beside a shape, or in timed waits or sleeps of its own.
std::optional<std::function<void()>> wait_named(std::string_view mode) {
  const std::chrono::milliseconds period = period_of(mode);
  const auto done = [] { return stopped_thread_done.load(); };
  if (const auto beside = beside_named(mode)) {
    return [beside = *beside, done] {
      beside();
      std::unique_lock lock(done_mutex);
      done_signal.wait(lock, done);
    };
  }
  if (mode.rfind("timed-waits-", 0) == 0) {
    return [period, done] {
      std::unique_lock lock(done_mutex);
      while (!done_signal.wait_for(lock, period, done)) {
      }
    };
  }
  if (mode.rfind("polling-sleeps-", 0) == 0) {
    return [period, done] {
      while (!done()) std::this_thread::sleep_for(period);
    };
  }
  return std::nullopt;
}

// The bytes of a part of the saves beside a stopped thread on the GPU.
constexpr std::size_t kSavedPart = std::size_t{8} << 20;

// Saves twelve parts of half a second each, each of `part_bytes` written and synced first where it has any,
// and says so after each part where `say_each`, else only once all are saved.
void save_in_parts(std::size_t part_bytes, bool say_each = true) {
  const std::vector<char> part(part_bytes, 'p');
  std::string name = (std::filesystem::temp_directory_path() / "quorl_save_XXXXXX").string();
  const int file = mkstemp(name.data());
  if (file < 0 || unlink(name.c_str()) != 0) std::_Exit(2);
  for (int i = 0; i < 12; ++i) {
    const auto part_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    if (part_bytes > 0 &&
        (pwrite(file, part.data(), part.size(), 0) != static_cast<ssize_t>(part.size()) || fsync(file) != 0))
      std::_Exit(2);
    std::this_thread::sleep_until(part_end);
    if (say_each) say("saved a part");
  }
  close(file);
  for (int i = 0; !say_each && i < 12; ++i) say("saved a part");
}

// Reads a line from a child that writes it after 7 s.
void read_from_a_slow_child() {
  std::array<int, 2> pipe_ends{};
  if (pipe(pipe_ends.data()) != 0) std::_Exit(2);
  const pid_t child = fork();
  if (child == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(7));
    _exit(write(pipe_ends[1], "filled\n", 7) == 7 ? 0 : 1);
  }
  close(pipe_ends[1]);
  std::array<char, 8> line{};
  if (read(pipe_ends[0], line.data(), 7) != 7 || waitpid(child, nullptr, 0) != child) std::_Exit(2);
  say("read the child's line");
}

// Computes on the calling thread until `duration` of wall time has passed.
void compute_for(std::chrono::steady_clock::duration duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Runs `body` in a process that is not a child of this one, so that none of its CPU time is the process's:
// a middle child forks it, hands its pid over a pipe and ends. It writes to no pipe of the process's, whose
// reader would wait for it. Answers a descriptor of it (a pidfd), opened before it begins `body` and so
// before it can end: once it has ended, its pid may name any other process, this one's threads too.
int start_outside(const std::function<void()>& body) {
  std::array<int, 2> pid_pipe{};
  std::array<int, 2> go_pipe{};
  if (pipe(pid_pipe.data()) != 0 || pipe(go_pipe.data()) != 0) std::_Exit(2);
  const pid_t middle = fork();
  if (middle < 0) std::_Exit(2);
  if (middle == 0) {
    const pid_t outside = fork();
    if (outside == 0) {
      leave_the_standard_streams();
      char go = 0;
      if (read(go_pipe[0], &go, 1) != 1) _exit(1);
      body();
      _exit(0);
    }
    _exit(outside > 0 && write(pid_pipe[1], &outside, sizeof outside) == sizeof outside ? 0 : 1);
  }
  close(pid_pipe[1]);
  close(go_pipe[0]);
  pid_t outside = 0;
  int status = -1;
  if (read(pid_pipe[0], &outside, sizeof outside) != sizeof outside ||
      waitpid(middle, &status, 0) != middle || status != 0)
    std::_Exit(2);
  const int descriptor = static_cast<int>(syscall(SYS_pidfd_open, outside, 0));
  constexpr char kGo = 'g';
  if (descriptor < 0 || write(go_pipe[1], &kGo, 1) != 1) std::_Exit(2);
  close(pid_pipe[0]);
  close(go_pipe[1]);
  return descriptor;
}

// Keeps the calling thread to `cpu`.
bool keep_to_cpu(int cpu) {
  cpu_set_t one{};
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(0, sizeof one, &one) == 0;
}

// One of the CPUs that the process may run on, chosen by its pid so that runs side by side spread out.
int a_cpu_of_the_process() {
  cpu_set_t allowed{};
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) == 0) std::_Exit(2);
  int left = getpid() % CPU_COUNT(&allowed);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed) && left-- == 0) return cpu;
  }
  std::_Exit(2);
}

// Processes that are not children of this one, each keeping to `cpu` and running `body` there, until the
// object is gone; where nothing kills them, each ends by itself after 12 s.
class OutsideOnCpu {
 public:
  OutsideOnCpu(int cpu, int count, void (*body)()) {
    for (int i = 0; i < count; ++i) {
      processes_.push_back(start_outside([cpu, body] {
        if (keep_to_cpu(cpu)) body();
      }));
    }
  }
  ~OutsideOnCpu() {
    for (const int process : processes_) {
      syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0);
      close(process);
    }
  }
  OutsideOnCpu(const OutsideOnCpu&) = delete;
  OutsideOnCpu& operator=(const OutsideOnCpu&) = delete;

 private:
  // Descriptors of the processes, which name them however their ids are reused once they end.
  std::vector<int> processes_;
};

void busy_loop() { compute_for(std::chrono::seconds(12)); }

// Keeps the calling thread to `cpu` at nice 19.
void starve_on(int cpu) {
  if (!keep_to_cpu(cpu) || setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19) != 0) std::_Exit(2);
}

// Computes for 8 s at nice 19 on one CPU beside a busy loop there at nice 0, of a process that is not a
// child of this one, and writes "computed": the thread waits to run nearly all along, and runs for less CPU
// time than a heartbeat uses.
void compute_starved() {
  const int cpu = a_cpu_of_the_process();
  const OutsideOnCpu loop(cpu, 1, busy_loop);
  starve_on(cpu);
  compute_for(std::chrono::seconds(8));
  say("computed");
}

// How long the shapes of starved work take, in wall time; where the whole process runs at nice 19 on a
// busy machine, longer than the watchdog's 100 looks take there.
constexpr auto kStarvedWork = std::chrono::seconds(8);
constexpr auto kWorkAtNice19 = std::chrono::seconds(20);

// `threads` threads hand a token round for `duration`, each computing `piece` of CPU while it holds it;
// each hand-off wakes them all. Each waits for the token in timed waits of `wait_at_most`, where not zero.
void hand_a_token(int threads, std::chrono::nanoseconds piece, std::chrono::seconds duration,
                  const std::function<void()>& set_up,
                  std::chrono::milliseconds wait_at_most = std::chrono::milliseconds(0)) {
  std::mutex token;
  std::condition_variable handed;
  int holder = 0;
  bool over = false;
  const auto until = std::chrono::steady_clock::now() + duration;
  const auto play = [&](int self) {
    set_up();
    std::unique_lock lock(token);
    for (;;) {
      const auto handed_on = [&] { return holder == self || over; };
      if (wait_at_most.count() == 0) {
        handed.wait(lock, handed_on);
      } else {
        while (!handed.wait_for(lock, wait_at_most, handed_on)) {
        }
      }
      if (over) return;
      lock.unlock();
      compute_cpu_for(piece);
      lock.lock();
      over = std::chrono::steady_clock::now() >= until;
      holder = (self + 1) % threads;
      handed.notify_all();
    }
  };
  std::vector<std::thread> players;
  for (int self = 0; self < threads; ++self) players.emplace_back(play, self);
  for (std::thread& player : players) player.join();
}

// A producer hands items to a consumer through a queue for `duration`; each computes `item` of CPU for
// each item.
void produce_and_consume(std::chrono::nanoseconds item, std::chrono::seconds duration,
                         const std::function<void()>& set_up) {
  std::mutex queue;
  std::condition_variable filled;
  int items = 0;
  bool over = false;
  const auto until = std::chrono::steady_clock::now() + duration;
  std::thread producer([&] {
    set_up();
    while (std::chrono::steady_clock::now() < until) {
      compute_cpu_for(item);
      const std::lock_guard lock(queue);
      ++items;
      filled.notify_one();
    }
    const std::lock_guard lock(queue);
    over = true;
    filled.notify_one();
  });
  std::thread consumer([&] {
    set_up();
    std::unique_lock lock(queue);
    for (;;) {
      filled.wait(lock, [&] { return items > 0 || over; });
      if (items == 0) return;
      --items;
      lock.unlock();
      compute_cpu_for(item);
      lock.lock();
    }
  });
  producer.join();
  consumer.join();
}

// Four threads take one mutex for `duration` to compute `inside` of CPU, then compute `outside` of CPU
// beside it.
void share_a_mutex(std::chrono::nanoseconds inside, std::chrono::nanoseconds outside,
                   std::chrono::seconds duration, const std::function<void()>& set_up) {
  std::mutex shared;
  const auto until = std::chrono::steady_clock::now() + duration;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      set_up();
      while (std::chrono::steady_clock::now() < until) {
        {
          const std::lock_guard lock(shared);
          compute_cpu_for(inside);
        }
        compute_cpu_for(outside);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// A process's share of a CPU that it is kept to, beside the thread that computes there: it computes 20 us
// and sleeps the given microseconds, and so wakes into the thread's turns.
template <int kSleepMicroseconds>
void wake_and_compute() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(12);
  while (std::chrono::steady_clock::now() < until) {
    compute_cpu_for(std::chrono::microseconds(20));
    std::this_thread::sleep_for(std::chrono::microseconds(kSleepMicroseconds));
  }
}

// Yields after each `cpu` of CPU until `until`.
template <int kCpuMicroseconds>
void compute_and_yield(std::chrono::steady_clock::time_point until) {
  while (std::chrono::steady_clock::now() < until) {
    compute_cpu_for(std::chrono::microseconds(kCpuMicroseconds));
    sched_yield();
  }
}

// Computes 100 us of CPU and sleeps 500 us in turn until `until`, and so waits on a timer as a heartbeat
// does.
void compute_and_sleep(std::chrono::steady_clock::time_point until) {
  while (std::chrono::steady_clock::now() < until) {
    compute_cpu_for(std::chrono::microseconds(100));
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

// The kernel ids of the library's pool threads, which oneTBB has ended: each ran a piece of a loop, so that
// the pool knew it. oneTBB ends them only where no other live thread has used it.
std::vector<long> end_the_pool_threads() {
  compute_on_every_pool_thread();
  std::vector<long> pool;
  for (const std::string& name : thread_names()) {
    const long thread = std::atol(name.c_str());
    if (quorl::pool_thread(thread) != quorl::PoolThread::None) pool.push_back(thread);
  }
  tbb::task_scheduler_handle scheduler(tbb::attach{});
  if (pool.empty() || !tbb::finalize(scheduler, std::nothrow)) std::_Exit(2);
  for (const std::string& name : thread_names()) {
    if (std::find(pool.begin(), pool.end(), std::atol(name.c_str())) != pool.end()) std::_Exit(2);
  }
  return pool;
}

// The pool's threads that end_the_pool_threads ended.
std::vector<long> ended_pool_threads;

// The kernel's latest id, of a process or thread of any process.
long last_id() {
  long last = -1;
  std::ifstream("/proc/sys/kernel/ns_last_pid") >> last;
  return last;
}

// Sets the kernel's latest id, where the process may (as root), so that the next new thread of any process
// gets the first free id after it.
bool set_last_id(long id) {
  return static_cast<bool>(std::ofstream("/proc/sys/kernel/ns_last_pid") << id << std::flush);
}

// Runs `body` on a thread that has one of the kernel ids `ids`, each of a thread that has ended. Where the
// process may set the kernel's latest id, each try sets it below one of them and starts one thread; else
// short detached threads start until one gets such an id, as the kernel gives ids again once they wrap at
// pid_max. Other processes take ids meanwhile, some of `ids` among them. Answers once that thread has begun.
void start_on_one_of(const std::vector<long>& ids, void (*body)()) {
  static std::vector<long> wanted;
  static std::atomic<void (*)()> run{nullptr};
  static std::atomic<bool> reused{false};
  static std::atomic<int> alive{0};
  wanted = ids;
  run.store(body);
  const auto start_a_thread = [] {
    alive.fetch_add(1);
    std::thread([] {
      if (std::find(wanted.begin(), wanted.end(), gettid()) != wanted.end() && !reused.exchange(true))
        run.load()();
      alive.fetch_sub(1);
    }).detach();
  };
  for (std::size_t attempt = 0;
       attempt < 1000 && !ids.empty() && !reused.load() && set_last_id(ids[attempt % ids.size()] - 1);
       ++attempt) {
    start_a_thread();
    while (alive.load() > 0 && !reused.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  long pid_max = 32768;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  // On a busy machine a thread waits long for its first turn: many are kept alive at once.
  constexpr int kMostAlive = 256;
  for (long attempt = 0; attempt < 4 * pid_max && !reused.load(); ++attempt) {
    while (alive.load() >= kMostAlive && !reused.load())
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    start_a_thread();
  }
  if (!reused.load()) std::_Exit(2);
}

// Brings the kernel's latest id to one below `id`, so that the next thread that the process starts gets `id`,
// where no other process takes it first: it sets it where it may, else it starts short threads, in batches
// while far from it, then one at a time. Other processes take ids meanwhile, so the ids may pass it and come
// round again. False where they can't come round to it within a few passes of `pid_max`.
bool bring_ids_next_to(long id) {
  long pid_max = 32768;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  constexpr long kMostIds = 4 * 32768;
  if (id >= pid_max) return false;
  // Where the process may set the kernel's latest id (as root), that is all; elsewhere it starts threads.
  if (set_last_id(id - 1)) return true;
  if (pid_max > kMostIds) return false;
  static std::atomic<int> alive{0};
  for (long started = 0; started < 4 * pid_max;) {
    const long last = last_id();
    if (last < 0) return false;
    if (last == id - 1) return true;
    const long distance = (id - 1 - last + pid_max) % pid_max;
    constexpr long kOneAtATime = 64;
    const long batch = distance > 2 * kOneAtATime ? std::min(distance - kOneAtATime, 256L) : 1;
    for (long i = 0; i < batch; ++i) {
      alive.fetch_add(1);
      std::thread([] { alive.fetch_sub(1); }).detach();
    }
    started += batch;
    while (alive.load() > 0) std::this_thread::yield();
  }
  return false;
}

// Holds the steps' mutex, then brings the ids next to the high half of the calling thread's descriptor's
// address, which the watchdog's descriptor shares, so that the watchdog that the end starts as it ends the
// calling thread gets it for its id: its descriptor then holds its id in the pointers' halves too. A thread
// started before then writes "watchdog on a pointer's half" once the calling thread has ended where the
// watchdog got it, else "missed"; where the ids can't come round to it, the calling thread writes "ids out of
// reach" first.
void hold_the_steps_before_the_watchdog_gets_a_pointers_half() {
  const long half = static_cast<long>(static_cast<unsigned long>(pthread_self()) >> 32);
  hold_the_steps();
  std::thread([half] {
    wait_for_the_stopped_thread_to_end();
    // The end starts the watchdog before the stopped thread's end, which it takes a little while to begin.
    for (int waited = 0; waited < 1000 && tgkill(getpid(), static_cast<pid_t>(half), 0) != 0; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    say(tgkill(getpid(), static_cast<pid_t>(half), 0) == 0 ? "watchdog on a pointer's half" : "missed");
  }).detach();
  if (!bring_ids_next_to(half)) say("ids out of reach");
}

// Runs `body` on a thread whose kernel id one of the ended pool threads had, and waits until it is done.
void on_an_ended_pool_threads_id(void (*body)()) {
  static std::atomic<void (*)()> work{nullptr};
  static std::atomic<bool> done{false};
  work.store(body);
  start_on_one_of(ended_pool_threads, [] {
    work.load()();
    done.store(true);
  });
  while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Shapes of work that a handler joins, each on one CPU at nice 19 beside three busy loops there at nice 0 in
// processes that are not children of this one, so starved of CPU: the threads are runnable at some looks or
// all, and run their turns, short ones too, out. Each writes "computed" once done.
std::optional<void (*)()> starved_work_named(std::string_view shape) {
  using Clock = std::chrono::steady_clock;
  static int cpu = -1;
  static const std::function<void()> starve = [] { starve_on(cpu); };
  // Runs `work` until its end, on a thread of its own that it starves, which it joins.
  static const auto on_a_thread_starved = [](void (*work)(Clock::time_point until)) {
    std::thread([work] {
      starve();
      work(Clock::now() + kStarvedWork);
    }).join();
  };
  // Runs `work` beside the loops on one CPU of the process's.
  static const auto beside_loops = [](int loops, void (*work)()) {
    cpu = a_cpu_of_the_process();
    const OutsideOnCpu around(cpu, loops, busy_loop);
    work();
    say("computed");
  };
  if (shape == "token") {
    return
        [] { beside_loops(3, [] { hand_a_token(2, std::chrono::milliseconds(2), kStarvedWork, starve); }); };
  }
  // Rings in which each hand-off wakes every thread for a few us, which pulls their turns' average down.
  if (shape == "token-4") {
    return [] {
      beside_loops(3, [] { hand_a_token(4, std::chrono::microseconds(200), kStarvedWork, starve); });
    };
  }
  if (shape == "token-8") {
    return [] {
      beside_loops(3, [] { hand_a_token(8, std::chrono::microseconds(200), kStarvedWork, starve); });
    };
  }
  if (shape == "timed-token-8") {
    return [] {
      beside_loops(3, [] {
        hand_a_token(8, std::chrono::microseconds(200), kStarvedWork, starve, std::chrono::milliseconds(100));
      });
    };
  }
  if (shape == "queue") {
    return [] {
      beside_loops(3, [] { produce_and_consume(std::chrono::microseconds(500), kStarvedWork, starve); });
    };
  }
  if (shape == "yields") return [] { beside_loops(3, [] { on_a_thread_starved(compute_and_yield<75>); }); };
  if (shape == "yields-60")
    return [] { beside_loops(3, [] { on_a_thread_starved(compute_and_yield<60>); }); };
  // Yields after little CPU beside oneTBB's threads idle in an arena of the program's own, which spin on
  // `sched_yield` as they go idle.
  if (shape == "yields-5-beside-arena") {
    return [] {
      compute_on_an_arena_of_8();
      beside_loops(3, [] { on_a_thread_starved(compute_and_yield<5>); });
    };
  }
  // On a kernel id that one of the library's pool threads had, idle when it ended.
  if (shape == "yields-40-reused-id") {
    return [] {
      on_an_ended_pool_threads_id([] {
        beside_loops(3, [] {
          starve();
          compute_and_yield<40>(Clock::now() + kStarvedWork);
        });
      });
    };
  }
  if (shape == "sleeps") return [] { beside_loops(3, [] { on_a_thread_starved(compute_and_sleep); }); };
  // Threads one after another, each living fewer looks than a third of the watchdog's count, and a ring
  // whose threads end before the one that computes after it.
  if (shape == "chain-8") {
    return [] {
      beside_loops(3, [] {
        for (int link = 0; link < 8; ++link)
          on_a_thread_starved([](Clock::time_point) { compute_for(std::chrono::milliseconds(1500)); });
      });
    };
  }
  // Thirty threads of 200 ms each, each starting the next as it ends, for which the handler waits.
  if (shape == "chain-30") {
    return [] {
      beside_loops(3, [] {
        static std::mutex chain;
        static std::condition_variable ended;
        static bool last_ended = false;
        static void (*link)(int) = [](int left) {
          starve();
          compute_for(std::chrono::milliseconds(200));
          if (left > 1) {
            std::thread(link, left - 1).detach();
            return;
          }
          const std::lock_guard lock(chain);
          last_ended = true;
          ended.notify_all();
        };
        std::thread(link, 30).detach();
        std::unique_lock lock(chain);
        ended.wait(lock, [] { return last_ended; });
      });
    };
  }
  if (shape == "ring-4-then-one") {
    return [] {
      beside_loops(3, [] {
        hand_a_token(4, std::chrono::microseconds(200), std::chrono::seconds(4), starve);
        on_a_thread_starved([](Clock::time_point) { compute_for(std::chrono::seconds(1)); });
      });
    };
  }
  if (shape == "mutex") {
    return [] {
      beside_loops(3, [] {
        share_a_mutex(std::chrono::microseconds(20), std::chrono::microseconds(60), kStarvedWork, starve);
      });
    };
  }
  if (shape == "bursts") {
    return [] {
      beside_loops(3, [] {
        on_a_thread_starved([](Clock::time_point until) {
          for (auto now = Clock::now(); now < until; now = Clock::now()) {
            compute_for(std::min<Clock::duration>(std::chrono::seconds(2), until - now));
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
          }
        });
      });
    };
  }
  // Beside one busy loop and six processes that wake into its turns.
  if (shape == "preempted") {
    return [] {
      beside_loops(1, [] {
        const OutsideOnCpu wakers(cpu, 6, wake_and_compute<200>);
        on_a_thread_starved([](Clock::time_point until) { compute_for(until - Clock::now()); });
      });
    };
  }
  // Beside one busy loop and eight processes that wake into its turns more often: the turns are shortest.
  if (shape == "preempted-8") {
    return [] {
      beside_loops(1, [] {
        const OutsideOnCpu wakers(cpu, 8, wake_and_compute<150>);
        on_a_thread_starved([](Clock::time_point until) { compute_for(until - Clock::now()); });
      });
    };
  }
  return std::nullopt;
}

// Stops the whole process for 6 s, 1.5 s from now, from a process that is not a child of this one: the
// watchdog's next look comes late, and nothing of the process ran meanwhile.
void stop_the_process_for_a_while() {
  const pid_t process = getpid();
  close(start_outside([process] {
    // Opened as this one begins, which the process has just let it do: it names that process alone.
    const int target = static_cast<int>(syscall(SYS_pidfd_open, process, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    syscall(SYS_pidfd_send_signal, target, SIGSTOP, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::seconds(6));
    syscall(SYS_pidfd_send_signal, target, SIGCONT, nullptr, 0);
  }));
}

// A child that runs `work` and ends with 0, writing to no pipe of the process's; its CPU time is not the
// process's own. Forked once the thread that the end stops has ended: as it ends it frees memory, and a child
// forked meanwhile could keep an allocator's lock that has no fork handler (the address sanitizer's).
pid_t fork_a_child(void (*work)()) {
  wait_for_the_stopped_thread_to_end();
  const pid_t child = fork();
  if (child < 0) std::_Exit(2);
  if (child == 0) {
    leave_the_standard_streams();
    work();
    _exit(0);
  }
  return child;
}

void compute_for_8_s() { compute_for(std::chrono::seconds(8)); }

// The status of a child that runs `work`, which a thread of the caller's own waits for and the caller joins.
int join_a_wait_for_a_child(void (*work)()) {
  int status = -1;
  std::thread([&status, work] {
    const pid_t child = fork_a_child(work);
    if (waitpid(child, &status, 0) != child) status = -1;
  }).join();
  return status;
}

void say_how_the_child_ended(int status, const char* ended = "child ended") {
  say(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ended : "child failed");
}

// Runs `rounds` rounds of `threads` threads at once, each computing `piece` of its own CPU time, and joins
// each round, sleeping `between` before each; then writes "computed".
void work_in_rounds(int rounds, int threads, std::chrono::nanoseconds piece,
                    std::chrono::milliseconds between = std::chrono::milliseconds(0)) {
  std::vector<std::thread> round;
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(between);
    for (int j = 0; j < threads; ++j) round.emplace_back(compute_cpu_for, piece);
    for (std::thread& thread : round) thread.join();
    round.clear();
  }
  say("computed");
}

// A thread of its own starts a thread every 300 ms, 30 times, that computes 1 ms of CPU and signals a
// condition, and joins it; the handler waits on the condition for the thirty signals, then writes
// "computed".
void wait_for_signals_of_short_threads() {
  constexpr int kSignals = 30;
  static std::mutex counted;
  static std::condition_variable signalled;
  static int signals = 0;
  std::thread starter([] {
    for (int i = 0; i < kSignals; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::thread([] {
        compute_cpu_for(std::chrono::milliseconds(1));
        const std::lock_guard lock(counted);
        ++signals;
        signalled.notify_one();
      }).join();
    }
  });
  {
    std::unique_lock lock(counted);
    signalled.wait(lock, [] { return signals == kSignals; });
  }
  starter.join();
  say("computed");
}

// Starts eight threads that each allocate a little, and joins them.
void allocate_on_threads() {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      std::vector<std::vector<int>> blocks;
      for (int block = 1; block <= 100; ++block) blocks.emplace_back(64 * block);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// Forks children right as a watchdog starts, the first once the thread that the end stops has ended, which
// starts it: each child of the exiting thread starts one of its own as it is forked, and forks at once a
// grandchild that allocates on threads and ends. Writes "children ended" where each did so within 10 s; a
// child kills a grandchild that hangs before its own parent gives up on it.
void fork_as_watchdogs_start() {
  constexpr int kChildren = 50;
  const auto ended_within = [](pid_t child, std::chrono::seconds bound) {
    const std::optional<int> status =
        quorl::test::wait_for_child(child, std::chrono::steady_clock::now() + bound);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  };
  wait_for_the_stopped_thread_to_end();
  int failed = 0;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      const pid_t grandchild = fork();
      if (grandchild == 0) {
        allocate_on_threads();
        _exit(0);
      }
      _exit(grandchild > 0 && ended_within(grandchild, std::chrono::seconds(10)) ? 0 : 1);
    }
    failed += static_cast<int>(child < 0 || !ended_within(child, std::chrono::seconds(20)));
  }
  if (failed == 0) return say("children ended");
  std::printf("%d of %d children failed\n", failed, kChildren);
}

// Takes a mutex that a thread of its own holds while it computes for 12 s.
void lock_held_by_a_live_thread() {
  std::mutex computing;
  std::atomic<bool> held{false};
  std::thread holder([&computing, &held] {
    const std::lock_guard lock(computing);
    held.store(true);
    compute_for(std::chrono::seconds(12));
  });
  while (!held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  { const std::lock_guard lock(computing); }
  say("locked");
  holder.join();
}

// Writes 12 MiB through a shared mapping of a file in the current folder, 1 MiB a part every half second,
// and syncs them once all are written. No call reads or writes a byte, and the thread sleeps between the
// parts: only the pages that it dirties count as written, on a disk's file system (not on a tmpfs).
void write_through_a_mapping() {
  constexpr std::size_t kPart = std::size_t{1} << 20;
  constexpr int kParts = 12;
  std::string name = "quorl_mapping_XXXXXX";
  const int file = mkstemp(name.data());
  if (file < 0 || unlink(name.c_str()) != 0 || ftruncate(file, kPart * kParts) != 0) std::_Exit(2);
  void* const mapping = mmap(nullptr, kPart * kParts, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
  close(file);
  if (mapping == MAP_FAILED) std::_Exit(2);
  for (int part = 0; part < kParts; ++part) {
    const auto part_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    std::memset(static_cast<char*>(mapping) + part * kPart, 'm', kPart);
    std::this_thread::sleep_until(part_end);
  }
  if (msync(mapping, kPart * kParts, MS_SYNC) != 0) std::_Exit(2);
  munmap(mapping, kPart * kParts);
  say("mapped 12 parts");
}

// Prints a line every 200 ms for 8 s into stdout's buffer (a pipe's, which stdio fills before it writes),
// and flushes none of them: only the buffer shows them until the exit writes it out.
void print_into_the_buffer() {
  const auto began = std::chrono::steady_clock::now();
  for (int line = 1; line <= 40; ++line) {
    std::this_thread::sleep_until(began + line * std::chrono::milliseconds(200));
    std::printf("printed a line\n");
  }
}

// The status of `timeout` that ended its command at its time.
constexpr int kTimedOut = 124;

// Exit handlers that take long but are at work all along, none of which the end may cut short.
std::optional<void (*)()> work_named(std::string_view mode) {
  if (mode == "save-printing-beside-heartbeat") {
    return [] {
      start_heartbeat(std::chrono::milliseconds(10));
      save_in_parts(0);
    };
  }
  // A thread of the handler's own writes and syncs 4 KiB a part, and says nothing until all are saved.
  if (mode == "save-small-parts-on-thread") return [] { std::thread(save_in_parts, 4096, false).join(); };
  if (mode == "handler-computes") {
    return [] {
      compute_for(std::chrono::seconds(7));
      say("computed");
    };
  }
  if (mode == "handler-reads-pipe") return read_from_a_slow_child;
  if (mode.rfind("starved-", 0) == 0) return starved_work_named(mode.substr(8));
  // Shapes that starve only where the whole process runs at nice 19 on a busy machine.
  if (mode == "token") {
    return [] {
      hand_a_token(2, std::chrono::milliseconds(2), kWorkAtNice19, [] {});
      say("computed");
    };
  }
  if (mode == "token-8") {
    return [] {
      hand_a_token(8, std::chrono::microseconds(200), kWorkAtNice19, [] {});
      say("computed");
    };
  }
  if (mode == "mutex") {
    return [] {
      share_a_mutex(std::chrono::milliseconds(1), std::chrono::milliseconds(1), kWorkAtNice19, [] {});
      say("computed");
    };
  }
  // Work that the handler hands to short threads, which live a few looks at most, waiting for their first
  // turn: one after another, a few at once, or between sleeps, each joined; or it waits on a condition that
  // each signals.
  if (mode == "threads-in-turn-60") return [] { work_in_rounds(60, 1, std::chrono::microseconds(300)); };
  if (mode == "threads-in-turn-200") return [] { work_in_rounds(200, 1, std::chrono::microseconds(100)); };
  if (mode == "thread-rounds-30-of-4") return [] { work_in_rounds(30, 4, std::chrono::microseconds(300)); };
  if (mode == "thread-every-300ms") {
    return [] { work_in_rounds(30, 1, std::chrono::milliseconds(1), std::chrono::milliseconds(300)); };
  }
  if (mode == "signalled-every-300ms") return wait_for_signals_of_short_threads;
  // Longer, since a thread that sleeps most of the time wakes into few of the looks there.
  if (mode == "sleeps") {
    return [] {
      std::thread([] {
        compute_and_sleep(std::chrono::steady_clock::now() + std::chrono::seconds(25));
      }).join();
      say("computed");
    };
  }
  // Waits on a lock of a thread that is at work, not of one that the end ended.
  if (mode == "lock-held-by-live-thread") return lock_held_by_a_live_thread;
  // Starved of CPU, the work shows as a thread that is runnable at nearly every look and runs out its turns.
  if (mode == "handler-computes-starved") return compute_starved;
  if (mode == "join-starved") return [] { std::thread(compute_starved).join(); };
  if (mode == "stopped-while-computing") {
    return [] {
      stop_the_process_for_a_while();
      compute_for(std::chrono::seconds(8));
      say("computed");
    };
  }
  // A child's CPU time is work of the process's too.
  if (mode == "child-polled") {
    return [] {
      const pid_t child = fork_a_child(compute_for_8_s);
      int status = -1;
      pid_t ended = 0;
      while ((ended = waitpid(child, &status, WNOHANG)) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      say_how_the_child_ended(ended == child ? status : -1);
    };
  }
  if (mode == "child-joined")
    return [] { say_how_the_child_ended(join_a_wait_for_a_child(compute_for_8_s)); };
  // Starved work in a child whose threads wait for the token in timed waits.
  if (mode == "child-timed-token-8") {
    return [] {
      say_how_the_child_ended(join_a_wait_for_a_child([] { (*starved_work_named("timed-token-8"))(); }),
                              "child computed");
    };
  }
  // The work is a grandchild's: the shell runs `timeout`, which runs the loop, and then ends it.
  if (mode == "grandchild-computes") {
    return [] {
      int status = -1;
      std::thread([&status] { status = std::system("timeout 8 sh -c 'while :; do :; done'"); }).join();
      say(WIFEXITED(status) && WEXITSTATUS(status) == kTimedOut ? "grandchild computed"
                                                                : "grandchild failed");
    };
  }
  if (mode == "forks-as-watchdogs-start") return fork_as_watchdogs_start;
  if (mode == "shared-mapping") return write_through_a_mapping;
  if (mode == "buffered-printing") return print_into_the_buffer;
  return std::nullopt;
}

// The exit handler `handler` runs while the end has stopped a thread, which calls `before_exit` first.
int handler_beside_a_stopped_thread(
    std::function<void()> handler, std::function<void()> before_exit = [] {}) {
  static std::function<void()> registered;
  registered = std::move(handler);
  std::atexit([] { registered(); });
  return exit_after_main_returns(std::move(before_exit));
}

// The exit handler `handler` runs while the stopped thread holds the steps' mutex, which it never lets go.
int beside_the_held_steps(std::function<void()> handler) {
  lock_late.store(true);
  return handler_beside_a_stopped_thread(std::move(handler), hold_the_steps);
}

// The handler sets up `beside`, and then takes the mutex that the stopped thread took before its exit: it
// waits for good on a lock of a thread that the end ended.
int lock_beside(std::function<void()> beside) {
  return beside_the_held_steps([beside = std::move(beside)] {
    beside();
    lock_the_steps();
  });
}

// A thread of the handler's own waits for good on the mutex that the stopped thread holds; the handler waits
// with `std::atomic::wait` on a word that holds that thread's kernel id, until a third thread computes for
// 10 s and then puts its own id there: a word that holds a thread's id, but no join of it.
void atomic_wait_on_a_lock_waiters_id() {
  static std::atomic<int> word{0};
  std::thread([] {
    word.store(gettid());
    word.notify_all();
    lock_the_steps();
  }).detach();
  word.wait(0);
  const int waiter = word.load();
  std::thread([] {
    compute_for(std::chrono::seconds(10));
    word.store(gettid());
    word.notify_all();
  }).detach();
  while (word.load() == waiter) word.wait(waiter);
  say("computed");
}

// Joins a thread of the handler's own that waits for good on the mutex that the stopped thread holds.
void join_a_lock_waiter() { std::thread(lock_the_steps).join(); }

// Set as the first exit's handler begins, after which the end ends any other thread that calls std::exit.
std::atomic<bool> exit_begun{false};

// Takes the steps' mutex once another thread's exit has begun and calls std::exit(3): the end ends the
// calling thread, main or another, with the mutex held.
[[noreturn]] void hold_the_steps_and_exit() {
  while (!exit_begun.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  thread_to_stop.store(gettid());
  hold_the_steps();
  std::exit(3);
}

// Registers an exit handler that sets up `beside` and then takes the steps' mutex, which the thread that
// hold_the_steps_and_exit ended holds.
void register_lock_beside(std::function<void()> beside) {
  static std::function<void()> registered;
  registered = std::move(beside);
  lock_late.store(true);
  std::atexit([] {
    exit_begun.store(true);
    registered();
    lock_the_steps();
  });
}

// Whether the process's first thread has ended, which the task folder lists as a zombie until the process
// ends.
bool main_thread_ended() {
  std::ifstream stat("/proc/self/task/" + std::to_string(getpid()) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  return quorl::shows_ended(text.c_str());
}

// A thread writes "bye" and calls std::exit(10); main then takes the mutex and calls std::exit, and the end
// ends it holding the mutex, on which the handler waits beside `beside`.
[[noreturn]] void lock_of_ended_main(std::function<void()> beside) {
  register_lock_beside(std::move(beside));
  std::thread([] {
    const Tensor first = small_square();
    say("bye");
    std::exit(10);
  }).detach();
  hold_the_steps_and_exit();
}

// Main ends with pthread_exit; then a thread writes "bye" and calls std::exit(10), and the end ends another
// that takes the mutex and calls std::exit, on which the handler waits beside `beside`.
[[noreturn]] void lock_after_pthread_exit(std::function<void()> beside) {
  register_lock_beside(std::move(beside));
  std::thread([] {
    const Tensor first = small_square();
    hold_the_steps_and_exit();
  }).detach();
  std::thread([] {
    const Tensor first = small_square();
    while (!main_thread_ended()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    say("bye");
    std::exit(10);
  }).detach();
  pthread_exit(nullptr);
}

// The handler waits until the thread that the end stopped has ended holding the steps' mutex, then runs
// `successor` on a thread that has its kernel id, and `then`.
int beside_a_successor(void (*successor)(), void (*then)()) {
  lock_late.store(true);
  return handler_beside_a_stopped_thread(
      [successor, then] {
        wait_for_the_stopped_thread_to_end();
        start_on_one_of({thread_to_stop.load()}, successor);
        then();
      },
      hold_the_steps);
}

// A mutex that the successor on an ended thread's id holds while it computes starved for 12 s.
std::mutex& successors_mutex = *new std::mutex;
std::atomic<bool> successor_holds{false};

void hold_a_lock_of_its_own_starved() {
  const int cpu = a_cpu_of_the_process();
  const OutsideOnCpu loops(cpu, 3, busy_loop);
  starve_on(cpu);
  const std::lock_guard lock(successors_mutex);
  successor_holds.store(true);
  compute_for(std::chrono::seconds(12));
}

void take_the_successors_lock() {
  while (!successor_holds.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  { const std::lock_guard lock(successors_mutex); }
  say("locked");
}

// Two threads of the handler's own each take a mutex and then wait for good on the other's; the handler
// then waits on the first's.
void wait_on_a_cycle_of_two() {
  static std::mutex& first = *new std::mutex;
  static std::mutex& second = *new std::mutex;
  static std::atomic<int> holding{0};
  const auto take = [](std::mutex* own, std::mutex* other) {
    own->lock();
    holding.fetch_add(1);
    while (holding.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    other->lock();
  };
  std::thread(take, &first, &second).detach();
  std::thread(take, &second, &first).detach();
  while (holding.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  { const std::lock_guard lock(first); }
  say("locked");
}

// Waits until a thread that is not among `known` sleeps: the watchdog, which the end starts as it stops a
// thread, between its looks. A child forked while it starts, and allocates there, would wait for good on
// the lock of an allocator without fork handlers (the address sanitizer's) as its own watchdog starts.
void wait_for_a_new_thread_to_sleep(const std::vector<std::string>& known) {
  for (;;) {
    for (const std::string& name : thread_names()) {
      if (std::find(known.begin(), known.end(), name) != known.end()) continue;
      std::ifstream call("/proc/self/task/" + name + "/syscall");
      long number = -1;
      if (call >> number && (number == SYS_nanosleep || number == SYS_clock_nanosleep)) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Once the thread that the end stopped has ended, with the mutex held, forks a child that goes on with the
// end from here: it waits on the mutex for good, which only a watchdog of the child's own can cut short,
// with the exit's status. The parent's blocking wait for it is no wait on the process itself.
void fork_beside_a_held_lock() {
  const std::vector<std::string> known = thread_names();
  wait_for_the_stopped_thread_to_end();
  wait_for_a_new_thread_to_sleep(known);
  const pid_t child = fork();
  if (child < 0) std::_Exit(2);
  if (child == 0) {
    dup2(open("/dev/null", O_WRONLY), STDERR_FILENO);
    // A child whose end nothing cuts short dies of the alarm rather than live on.
    alarm(20);
    return;
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) std::_Exit(2);
  // The child can't end by itself with the exit's status: its end would write "locked" first.
  std::string line = "child ended otherwise";
  if (WIFEXITED(status)) {
    line = WEXITSTATUS(status) == 10 ? "child cut short with 10"
                                     : "child ended with " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) line = "child ended by signal " + std::to_string(WTERMSIG(status));
  say(line.c_str());
}

// The end's waits share one budget however far apart they are: a wait of 4 s, then, after a sleep of 6 s,
// a wait that is never done, which has the budget's last second.
int budget_after_handler_sleeps() {
  std::atexit([] {
    using std::chrono::steady_clock;
    const auto began = steady_clock::now();
    if (!quorl::wait_within_end_budget(
            [began] { return steady_clock::now() - began >= std::chrono::seconds(4); }))
      std::_Exit(2);
    std::this_thread::sleep_for(std::chrono::seconds(6));
    const auto last_began = steady_clock::now();
    if (quorl::wait_within_end_budget([] { return false; })) std::_Exit(2);
    const std::chrono::duration<double> took = steady_clock::now() - last_began;
    if (took > std::chrono::milliseconds(500) && took < std::chrono::seconds(2)) {
      say("the last wait had the budget's last second");
    } else {
      std::printf("the last wait took %.1f s\n", took.count());
    }
  });
  return 10;
}

// Leaves a character in std::wcout's own buffer that the C locale can't convert, so that its sync throws.
void leave_an_unwritable_wide_line() {
  std::ios::sync_with_stdio(false);
  std::wcout << L"\u00e9\n";
}

// A child forked after a product ends with a line that std::wcout can't write.
int fork_with_an_unwritable_stream() {
  const Tensor product = square(256).matmul(square(256));
  const pid_t child = fork();
  if (child == 0) {
    leave_an_unwritable_wide_line();
    return 3;
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 1;
  return WEXITSTATUS(status);
}

// The Python module's wait gives up long before the end, whose release then waits for a step in progress
// on another thread: the end has its whole budget.
int end_long_after_module_wait() {
  std::atexit([] { say("handler"); });
  std::thread([] {
    Tensor a = small_square();
    while (step(a)) {
    }
  }).detach();
  if (quorl::wait_within_end_budget([] { return false; })) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(6));
  say("bye");
  return 10;
}

// A thread that catches the release's error, raised while the end has cut it off, forks a child that
// meets std::terminate: the child has none of the end's marks, and aborts.
int fork_after_release_error() {
  joined_worker.start_when_stopped([] {
    try {
      quorl::throw_released_at_exit(__FILE__, __LINE__);
    } catch (const quorl::Exception&) {
      const pid_t child = fork();
      if (child == 0) {
        dup2(open("/dev/null", O_WRONLY), STDERR_FILENO);
        std::terminate();
      }
      int status = 0;
      if (waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT)
        say("child aborted");
    }
  });
  say("bye");
  return 10;
}

// Three forks while a set-up hangs: the first waits out its bound, the others not again.
int forks_during_hung_setup() {
  std::atomic<bool> forked{false};
  std::thread setup = gpu_setup_until([&forked] { return forked.load(); });
  const auto began = std::chrono::steady_clock::now();
  int children_ended = 0;
  for (int i = 0; i < 3; ++i) {
    const pid_t child = fork();
    if (child == 0) std::exit(3);
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 3)
      ++children_ended;
  }
  const auto took = std::chrono::steady_clock::now() - began;
  forked.store(true);
  setup.join();
  return children_ended == 3 && took < std::chrono::seconds(8) ? 10 : 1;
}

// Forks children that exit while four threads register the library's exit handlers, as a GPU program does
// after each batch that ran new pipelines.
int fork_during_registrations() {
  const Tensor warm = square(64);
  std::atomic<bool> stop{false};
  constexpr int kRegistering = 4;
  std::vector<std::thread> registering;
  registering.reserve(kRegistering);
  for (int i = 0; i < kRegistering; ++i) {
    registering.emplace_back([&stop] {
      while (!stop.load()) {
        quorl::watch_gpu_release();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  int ended = 0;
  constexpr int kChildren = 200;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t child = fork();
    if (child == 0) std::exit(3);
    const std::optional<int> status =
        quorl::test::wait_for_child(child, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 3) ++ended;
  }
  stop.store(true);
  for (std::thread& thread : registering) thread.join();
  return ended == kChildren ? 0 : 1;
}

// A global's destructor that saves in parts for longer than the library's budget, after the GPU's release.
std::atomic<bool> slow_save{false};
struct SlowSave {
  SlowSave() = default;
  SlowSave(const SlowSave&) = delete;
  SlowSave& operator=(const SlowSave&) = delete;
  ~SlowSave() {
    if (!slow_save.load()) return;
    for (int part = 0; part < 12; ++part) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      say("saved a part");
    }
  }
};
const SlowSave slow_saves;

// The kinds of save by the names of the modes.
std::optional<void (*)()> save_named(std::string_view name) {
  if (name == "sleeping") return [] { save_in_parts(0); };
  if (name == "syncing") return [] { save_in_parts(kSavedPart); };
  if (name == "on-thread") return [] { std::thread(save_in_parts, kSavedPart, true).join(); };
  return std::nullopt;
}

// An exit handler registered before the first GPU use saves after the release, which stops the thread.
int save_at_exit(void (*save)()) {
  std::atexit(save);
  return uncaught_in_lock();
}

int slow_handler() {
  slow_save.store(true);
  const Tensor first = small_square();
  std::thread([] {
    Tensor a = square(256);
    for (;;) a = (a.matmul(a) * 0.001f).exp();
  }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  say("bye");
  return 10;
}

void hundred_steps() {
  Tensor a = small_square();
  for (int i = 0; i < 100; ++i) step(a);
}

[[noreturn]] void pthread_exit_from_main(int threads, bool main_first) {
  if (main_first) hundred_steps();
  for (int i = 0; i < threads; ++i) std::thread(hundred_steps).detach();
  pthread_exit(nullptr);
}

// Tensors of 64 KiB to 8 MiB, each used once: the first calls set up the pool, or the GPU.
void make_first_tensors() {
  for (long side = 128; side <= 1024; side *= 2) {
    Tensor a;
    if (!step(a, [&a, side] { a = Tensor::full(1.0f, TensorProperties(Shape{side, side}, device)); })) return;
  }
}

int exit_at_once() {
  std::thread(make_first_tensors).detach();
  return 10;
}

[[noreturn]] void exit_at_first_calls() {
  for (int i = 0; i < 3; ++i) std::thread(make_first_tensors).detach();
  // A thread that has never called the library has no watch of it in its exit, which the GPU's set-up on
  // another thread needs (docs/architecture.md, "The driver's handlers").
  std::thread([] {
    const Tensor warm = Tensor::full(1.0f, TensorProperties(Shape{1}));
    std::exit(7);
  }).detach();
  for (;;) pause();
}

// Products long enough that both exits come while one runs. The exiting threads have called the library,
// whose watch stops the second before the C library's walk of the handlers, which two threads can't share.
[[noreturn]] void two_exits() {
  static std::atomic<int> ready{0};
  for (const int status : {4, 6}) {
    std::thread([status] {
      const Tensor warm = square(64);
      ready.fetch_add(1);
      while (ready.load() < 3) {
      }
      std::exit(status);
    }).detach();
  }
  const long side = device == device_t::GPU ? 256 : 3000;
  const Tensor a = Tensor::full(0.001f, TensorProperties(Shape{side, side}, device));
  Tensor b = small_square();
  ready.fetch_add(1);
  while (step(b, [&a] { a.matmul(a); })) {
  }
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (argc > 2 && std::string_view(argv[2]) == "gpu") device = device_t::GPU;
  if (mode == "return-on-main") return return_on_main();
  if (mode == "exit-on-worker") exit_on_worker();
  if (mode == "fork") return fork_after_a_loop();
  if (mode == "fork-nested-exit") return fork_with_a_nested_exit();
  if (mode == "handler") return handler_uses_the_library();
  if (mode == "past-the-bound") return past_the_bound();
  if (mode == "sigterm") wait_for_sigterm();
  if (mode == "joined-by-global") return joined_by_global();
  if (mode == "lock-held-by-worker") return lock_held_by_worker();
  if (mode == "exit-while-joined") return exit_while_joined();
  if (mode == "uncaught-on-worker") return uncaught_on_worker();
  if (mode == "uncaught-on-main") uncaught_on_main();
  if (mode == "exit-during-setup") exit_during_setup();
  if (mode == "exit-from-thread-local") exit_from_thread_local();
  if (mode == "fork-during-setup") return fork_during_setup();
  if (mode == "release-beside-loops") return release_beside_loops();
  if (mode == "uncaught-in-lock") return uncaught_in_lock();
  if (mode == "uncaught-signal") return uncaught_signal();
  if (mode == "stdout-held-elsewhere") return uncaught_signal(hold_stdout_for_good);
  if (mode == "stdout-held-by-worker") return stdout_held_by_worker();
  if (mode == "stdout-held-past-budget") return stdout_held_past_budget();
  if (mode == "lock-above-noexcept") return lock_above_noexcept();
  if (mode == "terminate-set-late") return terminate_set_late();
  if (mode.rfind("save-", 0) == 0) {
    if (const auto save = save_named(mode.substr(5))) return save_at_exit(*save);
  }
  if (mode == "main-in-lock") main_uncaught_in_frames(Frames::Plain, false);
  if (mode.rfind("main-uncaught-", 0) == 0) {
    if (const auto frames = frames_named(mode.substr(14))) main_uncaught_in_frames(*frames, true);
  }
  if (mode.rfind("uncaught-", 0) == 0) {
    if (const auto frames = frames_named(mode.substr(9))) return uncaught_in_frames(*frames);
  }
  if (mode == "exit-holding-lock") return exit_holding_lock();
  if (mode == "exit-holding-file") return exit_holding_lock(hold_a_file);
  if (mode == "no-watchdog") return exit_holding_lock(leave_no_room_for_a_thread);
  if (mode == "exit-min-holding-lock") return exit_holding_lock([] {}, INT_MIN);
  if (mode == "fork-past-setup") return fork_past_setup();
  if (mode.rfind("lock-of-ended-main-beside-", 0) == 0) {
    if (const auto beside = beside_named(mode.substr(26))) lock_of_ended_main(*beside);
  }
  if (mode.rfind("lock-after-pthread-exit-beside-", 0) == 0) {
    if (const auto beside = beside_named(mode.substr(31))) lock_after_pthread_exit(*beside);
  }
  if (mode == "lock-of-successor-on-ended-id")
    return beside_a_successor(hold_a_lock_of_its_own_starved, take_the_successors_lock);
  if (mode == "lock-of-ended-thread-beside-successor")
    return beside_a_successor([] { compute_for(std::chrono::seconds(40)); }, lock_the_steps);
  if (mode == "lock-cycle-2") return handler_beside_a_stopped_thread(wait_on_a_cycle_of_two);
  if (mode == "atomic-wait-on-a-lock-waiters-id")
    return beside_the_held_steps(atomic_wait_on_a_lock_waiters_id);
  if (mode == "join-of-a-lock-waiter") return beside_the_held_steps(join_a_lock_waiter);
  if (mode == "join-of-a-lock-waiter-with-the-watchdog-on-a-pointers-half") {
    lock_late.store(true);
    return handler_beside_a_stopped_thread(join_a_lock_waiter,
                                           hold_the_steps_before_the_watchdog_gets_a_pointers_half);
  }
  if (const auto wait = wait_named(mode)) return handler_beside_a_stopped_thread(*wait);
  if (mode.rfind("lock-beside-", 0) == 0) {
    if (const auto beside = beside_named(mode.substr(12))) return lock_beside(*beside);
  }
  // Before the thread that the end stops makes its tensor, which would keep oneTBB's threads.
  if (mode == "starved-yields-40-reused-id") ended_pool_threads = end_the_pool_threads();
  if (const auto work = work_named(mode)) return handler_beside_a_stopped_thread(*work);
  if (mode == "unwritable-stream-cut-short") {
    leave_an_unwritable_wide_line();
    return exit_holding_lock();
  }
  if (mode == "fork-unwritable-stream") return fork_with_an_unwritable_stream();
  if (mode == "end-long-after-module-wait") return end_long_after_module_wait();
  if (mode == "fork-after-release-error") return fork_after_release_error();
  if (mode == "handler-forks-beside-held-lock") {
    std::atexit(fork_beside_a_held_lock);
    return exit_holding_lock();
  }
  if (mode == "budget-after-handler-sleeps") return budget_after_handler_sleeps();
  if (mode == "forks-during-hung-setup") return forks_during_hung_setup();
  if (mode == "end-after-module-wait") return end_after_module_wait();
  if (mode == "join-during-setup") return join_during_setup();
  if (mode == "joins-during-setup") return joins_during_setup();
  if (mode == "fork-during-registrations") return fork_during_registrations();
  if (mode == "slow-handler") return slow_handler();
  if (mode == "pthread-exit") pthread_exit_from_main(1, true);
  if (mode == "pthread-exit-two-threads") pthread_exit_from_main(2, true);
  if (mode == "pthread-exit-worker-first") pthread_exit_from_main(1, false);
  if (mode == "exit-at-once") return exit_at_once();
  if (mode == "exit-at-first-calls") exit_at_first_calls();
  if (mode == "two-exits") two_exits();
  return 2;
}
