#include "quorl/nn/optimizer.h"

#include "nn/param_states.h"

namespace quorl::detail {

void zero_grad(const std::vector<Variable>& params) {
  if (params.empty()) return;
  // An empty first handle fails with the variable's own message.
  static_cast<void>(params.front().data());
  for (const Variable& param : params) QUORL_CHECK(param.defined(), "zero grad got undefined parameter");

  // Resetting only marks the gradient as owed zeros, which the first contribution of the next pass replaces:
  // no tensor is made or written here, so a serial walk beats any fan-out, and GPU work stays on this thread.
  // A variable listed twice is simply marked twice.
  for (const Variable& param : params) Variable(param).zero_grad();
}

void fit_state_tensor(Tensor& tensor, const Tensor& data, const std::string& what) {
  QUORL_CHECK(tensor.defined(), "Tensor is not defined!");
  QUORL_CHECK(tensor.shape() == data.shape() && tensor.dtype() == data.dtype(), "Optimizer ", what, " (",
              tensor.properties(), ") does not fit its parameter (", data.properties(), ")");
  const TensorProperties& target = data.properties();
  // Always a copy: steps update the record in place, which whoever handed it over must not see.
  if (tensor.device() != target.device() || tensor.properties().device_id() != target.device_id())
    tensor = tensor.to(target.device(), target.device_id());
  else
    tensor = dense_copy(tensor);
}

}  // namespace quorl::detail
