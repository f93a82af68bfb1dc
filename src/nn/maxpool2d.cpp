/*
 * Max pooling that keeps the tensor of positions from one forward call to the next, so that the
 * backward closure can send each gradient element back to where its maximum came from.
 */
#include "quorl/nn/maxpool2d.h"

#include "quorl/operations.h"
#include "quorl/output_size.h"

namespace quorl {

MaxPool2dImpl::MaxPool2dImpl(MaxPool2dOptions options) : Module("MaxPool2d"), options_(options) {
  check_pool_window(options_.kernel, options_.stride, options_.padding, options_.dilation);
}

Variable MaxPool2dImpl::forward(const Variable& x) {
  const MaxPool2dOptions o = options_;
  const Tensor& input = x.data();
  // A closure of an earlier call may still hold the positions: they must stay as that call left them.
  if (indices_.defined() && indices_.impl().use_count() > 1) indices_ = Tensor();
  if (indices_.defined() && (indices_.device() != input.device() ||
                             indices_.properties().device_id() != input.properties().device_id()))
    indices_ = indices_.to(input.device(), input.properties().device_id());
  const Tensor y = max_pool2d_fwd(input, indices_, o.kernel, o.stride, o.padding, o.dilation);
  // The closure holds its own options and a handle on the positions, so it never reads the module,
  // which may have run again since. That handle is also what lifts the use count tested above.
  return make_result("maxpool2d", y, {x}, [x, o, indices = indices_](const Tensor& g) {
    if (!x.requires_grad()) return;
    x.add_grad(max_pool2d_bwd(g, indices, x.data().shape(), o.kernel, o.stride, o.padding, o.dilation));
  });
}

}  // namespace quorl
