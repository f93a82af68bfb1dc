#pragma once

#include <chrono>

#include "quorl/dispatch/library_call.h"

// The end of a process while other threads may still compute. A handler that runs before those of the thread
// pool, BLAS and the GPU driver marks the process as ending, waits for the library calls in progress,
// releases the GPU, and lets the rest of the exit run with no other thread inside the library.
namespace quorl {

/// How long the end of a process waits for calls in progress on other threads, the GPU's among them: one
/// call on the software GPU device can take this long.
inline constexpr std::chrono::milliseconds kCallsEndWithin{5000};

/// Registers the process's end handler again, so that it runs before every exit handler registered until
/// now. Called at the library's first call, and by a back end after its dependencies have registered
/// handlers of their own.
void watch_process_end();

/// The status that the process's exit was called with, once its end handler has run; 0 before.
int status_of_exit();

/// What the end of the process calls to release the GPU: it gets what is left of the wait, and answers false
/// when a call held on past it, so that the devices had to be abandoned. At most one; set by the GPU back
/// end.
void release_gpu_at_process_end(bool (*release)(std::chrono::milliseconds limit));

/// Stops the calling thread for good, for a thread that must not go on while the process ends.
[[noreturn]] void park_for_good();

/// Flushes the C and C++ standard streams and ends the process with `status`, as `_exit` does.
[[noreturn]] void end_process_now(int status);

/// Makes the process's exit end as `end_process_now` does, before every exit handler registered until now.
/// Handlers registered later still run first.
void end_exit_before_earlier_handlers();

}  // namespace quorl
