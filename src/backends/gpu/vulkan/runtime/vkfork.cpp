#include "backends/gpu/vulkan/runtime/vkfork.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "quorl/exception.h"

namespace quorl::gpu::vulkan {
namespace {

std::atomic<bool> forked{false};

// The earlier handlers are skipped, the C++ library's flush of its standard streams among them.
void end_before_earlier_handlers(int status, void* /*unused*/) {
  for (std::ostream* stream : {&std::cout, &std::cerr, &std::clog}) stream->flush();
  for (std::wostream* stream : {&std::wcout, &std::wcerr, &std::wclog}) stream->flush();
  std::fflush(nullptr);
  _exit(status);
}

// The parent's exit handlers, the driver's among them, would wait on locks and threads that stayed behind.
void mark_child() {
  forked.store(true, std::memory_order_relaxed);
  end_exit_before_earlier_handlers();
}

}  // namespace

bool forked_after_setup() { return forked.load(std::memory_order_relaxed); }

void check_not_forked() {
  QUORL_CHECK(!forked_after_setup(), "The GPU can't be used in a process forked after the GPU was set up");
}

void watch_forks() { pthread_atfork(nullptr, nullptr, mark_child); }

void end_exit_before_earlier_handlers() { on_exit(end_before_earlier_handlers, nullptr); }

}  // namespace quorl::gpu::vulkan
