#pragma once

#include <chrono>

#include "quorl/dispatch/library_call.h"

// The end of a process while other threads may still compute. Other threads' calls go on while the
// program's own exit handlers and static destructors run, so that those can stop and join the threads; the
// GPU is released before the driver's exit handlers run; and where oneTBB is about to be torn down, the pool
// closes: the loops in progress on it are waited for, and every call from then on runs on its own thread.
namespace quorl {

/// How long the end of a process waits for calls in progress on other threads, the GPU's among them: one
/// call on the software GPU device can take this long.
inline constexpr std::chrono::milliseconds kCallsEndWithin{5000};

/// Sets what releases the GPU at the process's end, and registers an exit handler that calls it, so that it
/// runs before every exit handler registered until now. `release` gets how long it may wait for a call in
/// progress, and answers false when a call held on past that, so that the devices had to be abandoned; the
/// process then ends at once with its status. At most one; set by the GPU back end.
void release_gpu_at_process_end(bool (*release)(std::chrono::milliseconds limit));

/// Registers the GPU's release again, to run before the exit handlers that the driver registered since.
void watch_gpu_release();

/// Marks the GPU's set-up as begun, during which the driver registers exit handlers of its own, which an exit
/// would run first, under the set-up: an exit that begins meanwhile on the main thread, or runs the
/// library's first handler, waits for `end_gpu_setup` before it goes on. False, marking nothing, once the
/// exit has begun: the set-up must not start then.
bool begin_gpu_setup();
void end_gpu_setup();

/// Counts the calling thread inside the GPU back end for its lifetime. The library's teardown comes after the
/// driver's exit handlers and with the driver's own teardown: it waits a short bound for the GPU calls in
/// progress, and a GPU call that another thread starts from then on waits for good, as the driver cannot
/// serve it. Nested, it only counts.
class GpuCall {
 public:
  GpuCall();
  ~GpuCall();
  GpuCall(const GpuCall&) = delete;
  GpuCall& operator=(const GpuCall&) = delete;

 private:
  LibraryCall in_library_;
};

/// What a GPU call throws once the devices were released at the process's end.
inline constexpr const char* kGpuReleasedAtExit = "The GPU devices were released at exit";

/// Stops the calling thread for good, for a thread that must not go on while the process ends.
[[noreturn]] void park_for_good();

/// Ends the calling thread at once, as its return from its function would for a join, without unwinding
/// it: for a thread that must not go on while another ends the process, but that the other may join.
[[noreturn]] void end_thread_alone();

/// Flushes the C and C++ standard streams and ends the process with `status`, as `_exit` does.
[[noreturn]] void end_process_now(int status);

/// Makes the process's exit end as `end_process_now` does, before every exit handler registered until now.
/// Handlers registered later still run first.
void end_exit_before_earlier_handlers();

}  // namespace quorl
