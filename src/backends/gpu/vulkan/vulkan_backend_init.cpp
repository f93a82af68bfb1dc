#include "backends/backend_init.h"
#include "backends/gpu/vulkan/kernels.h"

namespace quorl {

void vulkan_init(Dispatcher& dispatcher) {
  dispatcher.register_backend(device_t::GPU, backend_t::Vulkan);

  constexpr dispatch_key_t any{device_t::GPU, backend_t::Vulkan, dispatch_mode_t::Any};
  constexpr dispatch_key_t inference{device_t::GPU, backend_t::Vulkan, dispatch_mode_t::GradDisabled};

#define REGISTER(name) name.implement(dispatcher, any, gpu::vulkan::name);
  QUORL_COMMON_OPERATIONS(REGISTER)
  QUORL_VULKAN_OPERATIONS(REGISTER)
#undef REGISTER
  conv2d_fwd.implement(dispatcher, inference, gpu::vulkan::conv2d_fwd_winograd);
}

}  // namespace quorl
