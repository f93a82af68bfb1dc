#include "backends/backend_init.h"
#include "quorl/dispatch/dispatcher.h"

namespace quorl {

// The GPU kernels register here as they are written; until then a GPU call finds no implementation.
void vulkan_init(Dispatcher& dispatcher) { dispatcher.register_backend(device_t::GPU, backend_t::Vulkan); }

}  // namespace quorl
