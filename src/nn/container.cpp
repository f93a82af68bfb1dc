/*
 * Runs stages in the order they were added, each taking the previous output; with no stages,
 * forward returns its input.
 */
#include "quorl/nn/container.h"

namespace quorl {

SequentialImpl::SequentialImpl() : Module("Sequential") {}

void SequentialImpl::add(Stage stage) { stages_.push_back(std::move(stage)); }

Variable SequentialImpl::forward(const Variable& x) {
  Variable out = x;
  for (const Stage& stage : stages_) out = stage(out);
  return out;
}

}  // namespace quorl
