// These operations are not written yet; each throws until its body lands here.
#pragma GCC diagnostic ignored "-Wunused-parameter"

#include "backends/cpu/kernels.h"
#include "quorl/backends/cpu/tensorimpl.h"

namespace quorl::cpu {

Tensor arange_fwd(const Scalar& start, const Scalar& end, const Scalar& step, const TensorProperties& props) {
  QUORL_THROW("arange_fwd is not implemented yet");
}

}  // namespace quorl::cpu
