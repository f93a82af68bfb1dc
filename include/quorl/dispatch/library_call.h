#pragma once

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

}  // namespace quorl
