#include "gil_py.h"

#include <pthread.h>
#include <unistd.h>

#include <cxxabi.h>
#include <atomic>
#include <thread>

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

[[noreturn]] void park_for_good() {
  for (;;) pause();
}

void park_if_finalizing() {
  if (finalizing()) park_for_good();
}

}  // namespace

GilRelease::GilRelease() : state_(PyEval_SaveThread()) {
  ++released_here;
  released_calls.fetch_add(1, std::memory_order_acq_rel);
}

GilRelease::~GilRelease() {
  --released_here;
  released_calls.fetch_sub(1, std::memory_order_acq_rel);
  park_if_finalizing();
  // Finalization may begin while this thread waits for the lock: the interpreter then ends the thread with
  // a forced unwind, which stops here instead of leaving this destructor.
  try {
    PyEval_RestoreThread(state_);
  } catch (abi::__forced_unwind&) {
    park_for_good();
  }
}

// Back in Python, this thread no longer counts as inside a call.
GilAcquire::GilAcquire() : was_released_(released_here > 0 && PyGILState_Check() == 0) {
  if (was_released_) {
    released_calls.fetch_sub(1, std::memory_order_acq_rel);
    park_if_finalizing();
  }
  try {
    state_ = PyGILState_Ensure();
  } catch (abi::__forced_unwind&) {
    park_for_good();
  }
}

GilAcquire::~GilAcquire() {
  PyGILState_Release(state_);
  if (was_released_) released_calls.fetch_add(1, std::memory_order_acq_rel);
}

bool wait_for_released_calls(std::chrono::milliseconds limit) {
  constexpr std::chrono::milliseconds kPoll{1};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (released_calls.load(std::memory_order_acquire) > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

}  // namespace quorl::python
