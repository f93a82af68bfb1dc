#include <cblas.h>

#include "backends/backend_init.h"
#include "backends/cpu/kernels.h"
#include "parallel.h"

namespace quorl {

void cpu_init(Dispatcher& dispatcher) {
  // A large product is no faster on all cores than on half of them.
  openblas_set_num_threads(default_concurrency() / 2);
  dispatcher.register_backend(device_t::CPU, backend_t::SIMD);

  constexpr dispatch_key_t any{device_t::CPU, backend_t::SIMD, dispatch_mode_t::Any};
  constexpr dispatch_key_t training{device_t::CPU, backend_t::SIMD, dispatch_mode_t::GradEnabled};
  constexpr dispatch_key_t inference{device_t::CPU, backend_t::SIMD, dispatch_mode_t::GradDisabled};

#define REGISTER(name) name.implement(dispatcher, any, cpu::name);
  QUORL_COMMON_OPERATIONS(REGISTER)
  REGISTER(make_tensor_from_shared_mem_file)
#undef REGISTER
  conv2d_fwd.implement(dispatcher, training, cpu::conv2d_fwd);
  conv2d_fwd.implement(dispatcher, inference, cpu::conv2d_fwd_winograd);
  conv2d_bwd.implement(dispatcher, training, cpu::conv2d_bwd);
}

}  // namespace quorl
