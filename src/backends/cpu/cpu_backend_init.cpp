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

  make_empty_tensor.implement(dispatcher, any, cpu::make_empty_tensor);
  make_tensor_from_blob.implement(dispatcher, any, cpu::make_tensor_from_blob);
  clone_tensor.implement(dispatcher, any, cpu::clone_tensor);
  make_tensor_from_shared_mem_file.implement(dispatcher, any, cpu::make_tensor_from_shared_mem_file);
  fill_zero_tensor.implement(dispatcher, any, cpu::fill_zero_tensor);
  fill_tensor.implement(dispatcher, any, cpu::fill_tensor);
  fill_uniform_tensor.implement(dispatcher, any, cpu::fill_uniform_tensor);
  fill_normal_tensor.implement(dispatcher, any, cpu::fill_normal_tensor);
}

}  // namespace quorl
