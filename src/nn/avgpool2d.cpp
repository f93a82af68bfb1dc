/*
 * Averages over 2D windows, with the window options checked once at construction and the same
 * options used for the forward and backward kernels.
 */
#include "quorl/nn/avgpool2d.h"

#include "quorl/operations.h"
#include "quorl/output_size.h"

namespace quorl {

AvgPool2dImpl::AvgPool2dImpl(AvgPool2dOptions options) : Module("AvgPool2d"), options_(options) {
  check_pool_window(options_.kernel, options_.stride, options_.padding, Size2d(1));
}

Variable AvgPool2dImpl::forward(const Variable& x) {
  // Copied so that the backward function does not refer to the module, which may be gone by then.
  const AvgPool2dOptions o = options_;
  const Tensor y = avg_pool2d_fwd(x.data(), o.kernel, o.stride, o.padding);
  return make_result("avgpool2d", y, {x}, [x, o](const Tensor& g) {
    if (!x.requires_grad()) return;
    x.add_grad(avg_pool2d_bwd(g, x.data().shape(), o.kernel, o.stride, o.padding));
  });
}

}  // namespace quorl
