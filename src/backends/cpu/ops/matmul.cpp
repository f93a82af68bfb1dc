// These operations are not written yet; each throws until its body lands here.
#pragma GCC diagnostic ignored "-Wunused-parameter"

#include "quorl/backends/cpu/tensorimpl.h"

namespace quorl::cpu {

using Ptr = DeviceTensor::Ptr;

Ptr TensorImpl::matmul(const DeviceTensor& other) const {
  QUORL_THROW("TensorImpl::matmul is not implemented yet");
}

}  // namespace quorl::cpu
