#pragma once

namespace quorl {

/// Marks a call into the library: the first one of the process registers how the library hears of the
/// process's end (its status, a fork). Every dispatched operation, outermost loop, product and GPU entry
/// makes one.
class __attribute__((visibility("default"))) LibraryCall {
 public:
  LibraryCall();
  ~LibraryCall() = default;
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;
};

}  // namespace quorl
