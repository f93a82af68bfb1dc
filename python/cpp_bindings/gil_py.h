#pragma once

// The module's own guards of the interpreter lock. The interpreter ends a thread that tries to take the lock
// back while it finalizes, in 3.11 with a forced unwind that would meet the `noexcept` destructor of a guard
// and abort the process. These guards instead park such a thread for good, as later interpreters do.

#include <Python.h>

namespace quorl::python {

/// Releases the interpreter lock for its lifetime, for a library call that touches no Python object. A thread
/// that finds the interpreter finalizing when it comes back never returns into it.
class GilRelease {
 public:
  GilRelease();
  ~GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

/// Holds the interpreter lock for its lifetime, also on a thread that runs library code without it (a
/// gradient hook). Parks the thread for good when the interpreter is finalizing.
class GilAcquire {
 public:
  GilAcquire();
  ~GilAcquire();
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_{};
  bool was_released_ = false;
};

/// Never returns: the end of a thread that the interpreter would end while it finalizes.
[[noreturn]] void park_for_good();

/// Runs `step`, which runs Python code inside a `GilAcquire` (a call, or a reference dropped). Python code
/// may give up the lock, and if the interpreter begins to finalize meanwhile it ends this thread when it
/// takes the lock back; the thread parks here instead, before the unwind reaches the guard or a `noexcept`
/// frame. The step makes calls of the interpreter's C interface, which throw nothing of their own, and owns
/// nothing: what it would destroy in that unwind would be destroyed without the lock.
template <class Step>
auto in_python(Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (...) {
    // The forced unwind, the one thing that can leave such a step; it has no object to bind a handler's
    // reference to.
    park_for_good();
  }
}

/// Waits until no thread runs a library call without the interpreter lock, within what is left of the
/// library's budget for the process's end; tells whether none does. Called where no call can start (at the
/// end of finalization, or holding the lock), so the count only falls.
bool wait_for_released_calls();

}  // namespace quorl::python
