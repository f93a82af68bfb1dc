#pragma once

namespace quorl {

class Dispatcher;

/// All that the dispatcher knows of the back ends: each registers itself and its kernels.
void cpu_init(Dispatcher& dispatcher);
void vulkan_init(Dispatcher& dispatcher);

}  // namespace quorl
