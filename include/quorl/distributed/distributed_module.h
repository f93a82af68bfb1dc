#pragma once

#include <memory>
#include <vector>

#include "quorl/autograd/variable.h"
#include "quorl/distributed/process_group.h"
#include "quorl/nn/module.h"

namespace quorl::distributed {

/// A data-parallel replica of a module: every rank starts from the parameters of one rank and keeps its
/// gradients equal to the others'. It holds no communication state; while the process is not distributed
/// it changes nothing. A parameter that the module lists more than once is communicated once.
class DistributedModule {
 public:
  /// Shares `module` and broadcasts its parameters from `src_rank`. While distributed, with `auto_sync` and
  /// without `bucketed`, it appends to each parameter a gradient hook that averages the gradient as the
  /// backward pass completes it; the hooks stay with the parameters for their life. Throws for a null module.
  DistributedModule(std::shared_ptr<Module> module, long src_rank = 0, bool auto_sync = true,
                    bool bucketed = false);

  /// Reduces the defined gradients of the parameters that require one: one reduction per parameter, or
  /// with `bucketed` one per element type.
  void sync_gradients(ReduceOp op = ReduceOp::AVG);
  /// The wrapped module's parameters.
  std::vector<Variable> parameters() const;
  bool bucketed() const { return bucketed_; }

 private:
  std::shared_ptr<Module> module_;
  long src_rank_;
  bool bucketed_;
};

}  // namespace quorl::distributed
