#pragma once

#include <functional>

namespace quorl {

/// Marks a call into the library: the first one of a thread arms the library's watch of the thread's exit.
/// Every dispatched operation, outermost loop, product and GPU entry makes one.
class __attribute__((visibility("default"))) LibraryCall {
 public:
  LibraryCall();
  ~LibraryCall() = default;
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;
};

/// Waits until `done` answers true, and answers whether it did, within what is left of the five seconds
/// that the library's waits at the process's end share, whose count it begins: for a binding's wait for
/// its calls on other threads at its interpreter's end. What it spent before the process's end is forgiven
/// once five seconds pass with no such wait, so that an end long after it has the whole budget; inside the
/// end, never.
bool wait_within_end_budget(const std::function<bool()>& done);

}  // namespace quorl
