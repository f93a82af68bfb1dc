#include "backends/gpu/vulkan/runtime/vkfork.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "quorl/exception.h"

namespace quorl::gpu::vulkan {
namespace {

std::atomic<bool> forked{false};

// Runs before every exit handler registered in the parent, the driver's among them: those would wait on
// locks and threads that stayed behind. Handlers that the child registers itself still run before this one.
void end_without_inherited_handlers(int status, void* /*unused*/) {
  std::fflush(nullptr);
  _exit(status);
}

void mark_child() {
  forked.store(true, std::memory_order_relaxed);
  on_exit(end_without_inherited_handlers, nullptr);
}

}  // namespace

bool forked_after_setup() { return forked.load(std::memory_order_relaxed); }

void check_not_forked() {
  QUORL_CHECK(!forked_after_setup(), "The GPU can't be used in a process forked after the GPU was set up");
}

void watch_forks() { pthread_atfork(nullptr, nullptr, mark_child); }

}  // namespace quorl::gpu::vulkan
