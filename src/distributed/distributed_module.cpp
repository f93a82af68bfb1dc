#include "quorl/distributed/distributed_module.h"

#include <unordered_set>
#include <utility>

#include "quorl/exception.h"

namespace quorl::distributed {
namespace {

// A layer registered twice lists its parameters twice; reducing one twice would multiply a sum by the world
// size, and hooking it twice would average it twice.
std::vector<Variable> distinct(std::vector<Variable> parameters) {
  std::unordered_set<const void*> seen;
  std::vector<Variable> result;
  result.reserve(parameters.size());
  for (Variable& parameter : parameters) {
    // An empty variable has no node to compare; its first use reports it.
    if (!parameter.defined() || seen.insert(parameter.impl().get()).second)
      result.push_back(std::move(parameter));
  }
  return result;
}

void average_gradient(Tensor& gradient) { all_reduce(gradient, ReduceOp::AVG); }

}  // namespace

DistributedModule::DistributedModule(std::shared_ptr<Module> module, long src_rank, bool auto_sync,
                                     bool bucketed)
    : module_(std::move(module)), src_rank_(src_rank), bucketed_(bucketed) {
  QUORL_CHECK(module_ != nullptr, "DistributedModule got no module");
  broadcast_parameters(*module_, src_rank_);
  if (!auto_sync || bucketed_ || !is_distributed()) return;
  for (Variable& parameter : distinct(module_->parameters())) parameter.register_hook(average_gradient);
}

void DistributedModule::sync_gradients(ReduceOp op) {
  if (!is_distributed()) return;
  const std::vector<Variable> parameters = distinct(module_->parameters());
  if (!bucketed_) {
    for (Variable parameter : parameters) {
      if (parameter.requires_grad() && parameter.grad().defined()) all_reduce(parameter.grad(), op);
    }
    return;
  }
  std::vector<Tensor> gradients;
  gradients.reserve(parameters.size());
  for (Variable parameter : parameters) {
    if (parameter.requires_grad() && parameter.grad().defined()) gradients.push_back(parameter.grad());
  }
  all_reduce_coalesced(gradients, op);
}

std::vector<Variable> DistributedModule::parameters() const { return module_->parameters(); }

}  // namespace quorl::distributed
