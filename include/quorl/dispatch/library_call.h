#pragma once

namespace quorl {

/// Counts the calling thread inside the library for its lifetime: the end of the process waits a short bound
/// for the calls in progress before its exit handlers tear down what they use (the thread pool, BLAS, the GPU
/// driver), and once the process is ending, a call that any other thread starts waits for good. Every
/// dispatched operation, outermost loop, product and GPU entry makes one; nested, it only counts.
class __attribute__((visibility("default"))) LibraryCall {
 public:
  LibraryCall();
  ~LibraryCall();
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;
};

}  // namespace quorl
