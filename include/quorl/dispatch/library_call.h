#pragma once

namespace quorl {

/// Counts the calling thread inside the library for its lifetime: where the process's exit is about to tear
/// down what calls use (the thread pool, BLAS), it waits a short bound for the calls in progress, and a call
/// that another thread starts from then on waits for good. Every dispatched operation, outermost loop,
/// product and GPU entry makes one; nested, it only counts.
class __attribute__((visibility("default"))) LibraryCall {
 public:
  LibraryCall();
  ~LibraryCall();
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;
};

}  // namespace quorl
