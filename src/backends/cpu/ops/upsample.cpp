// These operations are not written yet; each throws until its body lands here.
#pragma GCC diagnostic ignored "-Wunused-parameter"

#include "backends/cpu/kernels.h"
#include "quorl/backends/cpu/tensorimpl.h"

namespace quorl::cpu {

Tensor upsample_fwd(const Tensor& input, long in_h, long in_w, long out_h, long out_w, UpsampleMode mode,
                    bool align_corners) {
  QUORL_THROW("upsample_fwd is not implemented yet");
}

Tensor upsample_bwd(const Tensor& grad, const Shape& input_shape, long out_h, long out_w, UpsampleMode mode,
                    bool align_corners) {
  QUORL_THROW("upsample_bwd is not implemented yet");
}

}  // namespace quorl::cpu
