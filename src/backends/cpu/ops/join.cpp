// These operations are not written yet; each throws until its body lands here.
#pragma GCC diagnostic ignored "-Wunused-parameter"

#include "backends/cpu/kernels.h"
#include "quorl/backends/cpu/tensorimpl.h"

namespace quorl::cpu {

Tensor stack_tensors(const std::vector<Tensor>& tensors, long dim) {
  QUORL_THROW("stack_tensors is not implemented yet");
}

Tensor cat_tensors(const std::vector<Tensor>& tensors, long dim) {
  QUORL_THROW("cat_tensors is not implemented yet");
}

}  // namespace quorl::cpu
