#pragma once

namespace quorl::gpu::vulkan {

/// Whether this process is a child forked after the GPU's set-up began: see `forked_after_gpu_setup`.
bool forked_after_setup();

/// Throws "The GPU can't be used in a process forked after the GPU was set up" in such a child.
void check_not_forked();

/// Makes the exit of a marked child end before the exit handlers registered until now, the driver's among
/// them, which would wait on locks and threads that stayed in the parent; called once, at the end of the
/// set-up.
void end_forked_children_before_driver();

}  // namespace quorl::gpu::vulkan
