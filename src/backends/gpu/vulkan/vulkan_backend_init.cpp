#include "backends/backend_init.h"
#include "backends/gpu/vulkan/ops/create.h"
#include "backends/gpu/vulkan/ops/gpu_services.h"
#include "quorl/dispatch/dispatcher.h"

namespace quorl {

// Touches no GPU: the Vulkan runtime comes up on the first GPU call. The tensor kernels register here as they
// are written.
void vulkan_init(Dispatcher& dispatcher) {
  dispatcher.register_backend(device_t::GPU, backend_t::Vulkan);
  constexpr dispatch_key_t any{device_t::GPU, backend_t::Vulkan, dispatch_mode_t::Any};
#define REGISTER(name) name.implement(dispatcher, any, gpu::vulkan::name);
  QUORL_VULKAN_SERVICES(REGISTER)
  QUORL_VULKAN_CREATE_OPERATIONS(REGISTER)
#undef REGISTER
}

}  // namespace quorl
