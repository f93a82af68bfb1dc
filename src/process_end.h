#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "quorl/dispatch/library_call.h"
#include "quorl/exception.h"

// The end of a process while other threads may still compute, whose calls go on through the program's exit
// handlers (docs/architecture.md, "The end of a process").
namespace quorl {

/// The budget of the library's waits: one call on the software GPU device can take this long.
inline constexpr std::chrono::milliseconds kEndWithin{5000};

/// Looks at `done` until it holds, and answers whether it did, for a wait of the library on other threads:
/// within the end's budget of `kEndWithin`, which all such waits share, and before the end within its own.
bool wait_within_budget(const std::function<bool()>& done);

/// Registers an exit handler, as `on_exit` does, so that no child forked meanwhile finds the C library's
/// list of handlers locked for good.
void register_exit_handler(void (*handler)(int status, void* argument), void* argument = nullptr);

/// Sets what releases the GPU at the process's end (once, by the GPU back end), and registers it to run
/// before every exit handler registered until now. It answers false where a call held on past the budget and
/// the devices were abandoned: the process then ends at once.
void release_gpu_at_process_end(bool (*release)());

/// Registers the GPU's release again, to run before the exit handlers that the driver registered since.
void watch_gpu_release();

/// Marks the GPU's set-up as begun, whose driver registers exit handlers that an exit would run under it:
/// an exit, and a fork, wait for `end_gpu_setup` first. False, marking nothing, once the end has begun.
bool begin_gpu_setup();
void end_gpu_setup();

/// Whether this process is a child forked after a GPU set-up began in its parent, where the driver's
/// threads stayed: the child must neither use, wait on nor destroy the driver state that it inherited.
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
/// begins from now on throws the release's error.
void stop_gpu_calls();

/// Whether the calling thread may still make GPU calls: one that waits for the GPU lock gives up if not.
bool gpu_calls_open();

/// What a GPU call throws once the devices were released, or are being released, at the process's end.
inline constexpr const char* kGpuReleasedAtExit = "The GPU devices were released at exit";

/// The error of a GPU call after the release.
class ReleasedAtExit : public Exception {
 public:
  using Exception::Exception;
};

/// Throws `ReleasedAtExit` from `file` and `line`. While another thread ends the process, a thread that no
/// code of its own lets go on ends instead: where no frame handles the error, once its frames are unwound.
[[noreturn]] void throw_released_at_exit(const char* file, int line,
                                         const std::string& message = kGpuReleasedAtExit);

/// Writes out the C and C++ standard streams and ends the process with `status`, as `_exit` does.
[[noreturn]] void end_process_now(int status);

/// Makes the process's exit end as `end_process_now` does, before every exit handler registered until now:
/// for the devices' abandon, which the program asked for. Handlers registered later still run first.
void end_exit_before_earlier_handlers();

}  // namespace quorl
