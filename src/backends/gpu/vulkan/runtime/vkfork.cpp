#include "backends/gpu/vulkan/runtime/vkfork.h"

#include <pthread.h>
#include <stdlib.h>

#include <atomic>

#include "process_end.h"
#include "quorl/exception.h"

namespace quorl::gpu::vulkan {
namespace {

std::atomic<bool> forked{false};

// Sets only what it must: another thread of the parent may have held any lock at the fork.
void mark_child() { forked.store(true, std::memory_order_relaxed); }

// Registered in the parent once the GPU is set up, so that a child runs every exit handler registered after
// that, and none of the driver's: those would wait on locks and threads that stayed in the parent.
void end_child_before_driver(int status, void* /*unused*/) {
  if (forked_after_setup()) end_process_now(status);
}

}  // namespace

bool forked_after_setup() { return forked.load(std::memory_order_relaxed); }

void check_not_forked() {
  QUORL_CHECK(!forked_after_setup(), "The GPU can't be used in a process forked after the GPU was set up");
}

void watch_forks() { pthread_atfork(nullptr, nullptr, mark_child); }

void end_forked_children_before_driver() { on_exit(end_child_before_driver, nullptr); }

}  // namespace quorl::gpu::vulkan
