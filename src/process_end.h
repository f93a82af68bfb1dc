#pragma once

#include <chrono>
#include <string>

#include "quorl/dispatch/library_call.h"
#include "quorl/exception.h"

// The end of a process while other threads may still compute. Other threads' calls go on while the
// program's own exit handlers and static destructors run, so that those can stop and join the threads; the
// GPU is released before the driver's exit handlers run; and where oneTBB is about to be torn down, the pool
// closes: the loops in progress on it are waited for, and every call from then on runs on its own thread.
// All that the end waits for on other threads together has one bound; past it the process ends with its
// exit's status, saying so on stderr (docs/architecture.md, "The end of a process").
namespace quorl {

using EndClock = std::chrono::steady_clock;

/// The end's one bound: one call on the software GPU device can take this long.
inline constexpr std::chrono::milliseconds kEndWithin{5000};

/// Sets what releases the GPU at the process's end, and registers an exit handler that calls it, so that it
/// runs before every exit handler registered until now. `release` waits until `deadline` at most for a call
/// in progress, and answers false when that call held on past it, so that the devices had to be abandoned;
/// the process then ends at once with its status. At most one; set by the GPU back end.
void release_gpu_at_process_end(bool (*release)(EndClock::time_point deadline));

/// Registers the GPU's release again, to run before the exit handlers that the driver registered since.
void watch_gpu_release();

/// Marks the GPU's set-up as begun, during which the driver registers exit handlers of its own, which an exit
/// would run first, under the set-up: a thread that has called the library waits for `end_gpu_setup` as it
/// ends or exits. False, marking nothing, once an exit has begun: the set-up must not start then.
bool begin_gpu_setup();
void end_gpu_setup();

/// Whether this process is a child forked after a GPU set-up began in its parent. The driver's threads
/// stayed behind there, so the child must neither use, wait on nor destroy the driver state that it
/// inherited. Known from the fork handler that the library registers as it loads.
bool forked_after_gpu_setup();

/// Counts the calling thread inside the GPU back end for its lifetime. Once GPU calls are stopped it throws
/// the release's error instead, on every thread but the one that stopped them. Nested, it only counts.
class GpuCall {
 public:
  GpuCall();
  ~GpuCall();
  GpuCall(const GpuCall&) = delete;
  GpuCall& operator=(const GpuCall&) = delete;

 private:
  LibraryCall in_library_;
};

/// Stops GPU calls for good, for their release or the driver's teardown: every one that another thread
/// begins from now on throws the release's error. The calling thread goes on.
void stop_gpu_calls();

/// Whether the calling thread may still make GPU calls: one that waits for the GPU lock gives up once it
/// may not.
bool gpu_calls_open();

/// Counts a thread other than `main` that uses the GPU, from its first GPU call to its end. Once `main` has
/// ended without ending the process (`pthread_exit`), the last such thread to end releases the GPU as the
/// process's end would: the driver's threads would otherwise keep the process alive for good.
void gpu_thread_begins();
void gpu_thread_ends();

/// What a GPU call throws once the devices were released, or are being released, at the process's end.
inline constexpr const char* kGpuReleasedAtExit = "The GPU devices were released at exit";

/// The error of a GPU call after the release.
class ReleasedAtExit : public Exception {
 public:
  using Exception::Exception;
};

/// Throws `ReleasedAtExit` from `file` and `line`. While another thread ends the process, a thread on
/// which no code would catch it ends instead, as a return from its function would, its frames unwound.
[[noreturn]] void throw_released_at_exit(const char* file, int line,
                                         const std::string& message = kGpuReleasedAtExit);

/// Stops the calling thread for good, for a thread that must not go on while the process ends.
[[noreturn]] void park_for_good();

/// Flushes the C and C++ standard streams and ends the process with `status`, as `_exit` does.
[[noreturn]] void end_process_now(int status);

/// Makes the process's exit end as `end_process_now` does, before every exit handler registered until now:
/// for the devices' abandon, which the program asked for. Handlers registered later still run first.
void end_exit_before_earlier_handlers();

}  // namespace quorl
