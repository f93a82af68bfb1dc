#pragma once

// The module's own guards of the interpreter lock. The interpreter ends a thread that tries to take the lock
// back while it finalizes, in 3.11 with a forced unwind that would meet the `noexcept` destructor of a guard
// and abort the process. These guards instead park such a thread for good, as later interpreters do.

#include <Python.h>

#include <chrono>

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
  PyGILState_STATE state_;
  bool was_released_;
};

/// Waits, holding the interpreter lock, until no thread runs a library call without it, for at most
/// `limit`; tells whether none does. No call can start meanwhile, so the count only falls.
bool wait_for_released_calls(std::chrono::milliseconds limit);

}  // namespace quorl::python
