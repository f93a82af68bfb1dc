#include "backends/gpu/vulkan/runtime/vkfork.h"

#include <pthread.h>

#include <atomic>

#include "parallel.h"
#include "quorl/exception.h"

namespace quorl::gpu::vulkan {
namespace {

std::atomic<bool> forked{false};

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

}  // namespace quorl::gpu::vulkan
