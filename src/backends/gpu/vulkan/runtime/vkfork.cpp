#include "backends/gpu/vulkan/runtime/vkfork.h"

#include "process_end.h"
#include "quorl/exception.h"

namespace quorl::gpu::vulkan {
namespace {

// Registered in the parent once the GPU is set up, so that a child runs every exit handler registered after
// that, and none of the driver's: those would wait on locks and threads that stayed in the parent.
void end_child_before_driver(int status, void* /*unused*/) {
  if (forked_after_setup()) end_process_now(status);
}

}  // namespace

bool forked_after_setup() { return forked_after_gpu_setup(); }

void check_not_forked() {
  QUORL_CHECK(!forked_after_setup(), "The GPU can't be used in a process forked after the GPU was set up");
}

void end_forked_children_before_driver() { register_exit_handler(end_child_before_driver); }

}  // namespace quorl::gpu::vulkan
