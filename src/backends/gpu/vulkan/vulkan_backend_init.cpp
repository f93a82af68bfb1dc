/*
 * Registers the Vulkan back end and its operations with the dispatcher. Most functions are wrapped
 * at compile time in a function that holds the GPU lock for the whole call, while the process
 * services are registered bare. The macros run over operation lists from the included headers, so
 * an operation added to such a list is registered here without further code.
 */
#include <type_traits>
#include <utility>

#include "backends/backend_init.h"
#include "backends/gpu/vulkan/ops/activation.h"
#include "backends/gpu/vulkan/ops/batchnorm.h"
#include "backends/gpu/vulkan/ops/clamp.h"
#include "backends/gpu/vulkan/ops/conv.h"
#include "backends/gpu/vulkan/ops/conv_transpose.h"
#include "backends/gpu/vulkan/ops/create.h"
#include "backends/gpu/vulkan/ops/gpu_services.h"
#include "backends/gpu/vulkan/ops/join.h"
#include "backends/gpu/vulkan/ops/loss.h"
#include "backends/gpu/vulkan/ops/pool.h"
#include "backends/gpu/vulkan/ops/select.h"
#include "backends/gpu/vulkan/ops/softmax.h"
#include "backends/gpu/vulkan/ops/upsample.h"
#include "backends/gpu/vulkan/ops/winograd.h"
#include "backends/gpu/vulkan/runtime/vklock.h"
#include "quorl/dispatch/dispatcher.h"

namespace quorl {
namespace {

// An operation run whole under the GPU lock: every dispatched GPU call comes through here.
template <auto Function, class Signature>
struct Locked;

// The specialisation splits the signature into result and parameters, so that `call` has exactly
// the operation's type. The wrapped function is a template argument, which leaves `call` a plain
// function pointer without state.
template <auto Function, class R, class... Args>
struct Locked<Function, R(Args...)> {
  static R call(Args... args) {
    // Released after the result has been constructed, and also when the function throws.
    const gpu::vulkan::VkLock lock;
    return Function(std::forward<Args>(args)...);
  }
};

// decltype of an operation may carry const or a reference, which must go before its member type
// can be named.
template <class Operation>
using SignatureOf = typename std::remove_cvref_t<Operation>::Signature;

}  // namespace

// Touches no GPU: the Vulkan runtime comes up on the first GPU call.
void vulkan_init(Dispatcher& dispatcher) {
  dispatcher.register_backend(device_t::GPU, backend_t::Vulkan);
  constexpr dispatch_key_t any{device_t::GPU, backend_t::Vulkan, dispatch_mode_t::Any};
#define REGISTER_UNLOCKED(name) name.implement(dispatcher, any, gpu::vulkan::name);
// `name` alone is the operation object and `gpu::vulkan::name` the function behind it. The cast to
// the operation's signature picks the matching overload and fails to compile when there is none.
#define REGISTER(name)                                                                 \
  name.implement(dispatcher, any,                                                      \
                 &Locked<static_cast<SignatureOf<decltype(name)>*>(gpu::vulkan::name), \
                         SignatureOf<decltype(name)>>::call);
  // These run without the GPU lock, unlike the lists below.
  QUORL_VULKAN_PROCESS_SERVICES(REGISTER_UNLOCKED)
  QUORL_VULKAN_SERVICES(REGISTER)
  QUORL_VULKAN_CREATE_OPERATIONS(REGISTER)
  QUORL_VULKAN_ACTIVATION_OPERATIONS(REGISTER)
  QUORL_VULKAN_CLAMP_OPERATIONS(REGISTER)
  QUORL_VULKAN_BATCHNORM_OPERATIONS(REGISTER)
  QUORL_VULKAN_SOFTMAX_OPERATIONS(REGISTER)
  QUORL_VULKAN_LOSS_OPERATIONS(REGISTER)
  QUORL_VULKAN_SELECT_OPERATIONS(REGISTER)
  QUORL_VULKAN_JOIN_OPERATIONS(REGISTER)
  QUORL_VULKAN_POOL_OPERATIONS(REGISTER)
  QUORL_VULKAN_UPSAMPLE_OPERATIONS(REGISTER)
  QUORL_VULKAN_CONV_TRANSPOSE_OPERATIONS(REGISTER)
  QUORL_VULKAN_CONV_OPERATIONS(REGISTER)
  // Autograd off takes the faster forward where it applies.
  conv2d_fwd.implement(dispatcher, {device_t::GPU, backend_t::Vulkan, dispatch_mode_t::GradDisabled},
                       &Locked<gpu::vulkan::conv2d_fwd_winograd, SignatureOf<decltype(conv2d_fwd)>>::call);
#undef REGISTER
#undef REGISTER_UNLOCKED
}

}  // namespace quorl
