#include "gil_py.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "quorl/dispatch/library_call.h"

namespace quorl::python {
namespace {

// Library calls running without the interpreter lock, over all threads and on this one.
std::atomic<long> released_calls{0};
thread_local long released_here = 0;

// Only the forking thread lives on in a child.
[[maybe_unused]] const int reset_in_child =
    pthread_atfork(nullptr, nullptr, [] { released_calls.store(0, std::memory_order_relaxed); });

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

void park_if_finalizing() {
  if (finalizing()) park_for_good();
}

}  // namespace

void park_for_good() {
  for (;;) pause();
}

// Counted while the lock is still held: the exit's wait must never see no call while this one starts.
GilRelease::GilRelease() {
  ++released_here;
  released_calls.fetch_add(1, std::memory_order_acq_rel);
  state_ = PyEval_SaveThread();
}

GilRelease::~GilRelease() {
  --released_here;
  released_calls.fetch_sub(1, std::memory_order_acq_rel);
  park_if_finalizing();
  // Finalization may begin while this thread waits for the lock.
  in_python([this] { PyEval_RestoreThread(state_); });
}

// Back in Python, this thread no longer counts as inside a call. One that holds the lock already is the
// thread that finalizes, or is in Python code: it goes on.
GilAcquire::GilAcquire() {
  const bool holds_lock = PyGILState_Check() != 0;
  was_released_ = released_here > 0 && !holds_lock;
  if (was_released_) released_calls.fetch_sub(1, std::memory_order_acq_rel);
  if (!holds_lock) park_if_finalizing();
  state_ = in_python([] { return PyGILState_Ensure(); });
}

// Counted again before the lock goes: the library call resumes the moment it does.
GilAcquire::~GilAcquire() {
  if (was_released_) released_calls.fetch_add(1, std::memory_order_acq_rel);
  PyGILState_Release(state_);
}

bool wait_for_released_calls() {
  return wait_within_end_budget([] { return released_calls.load(std::memory_order_acquire) == 0; });
}

}  // namespace quorl::python
