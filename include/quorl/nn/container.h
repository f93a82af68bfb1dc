#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorl/nn/module.h"

namespace quorl {

/// Applies its stages in order. Its module name is "Sequential"; a module stage is registered as a child
/// under its position among the stages.
class SequentialImpl : public Module {
 public:
  using Stage = std::function<Variable(const Variable&)>;

  /// No stages.
  SequentialImpl();

  /// Appends a function, such as an activation.
  void add(Stage stage);
  /// Appends a layer, called through its `forward`.
  template <class Layer>
  void add(std::shared_ptr<Layer> layer) {
    register_module(std::to_string(stages_.size()), layer);
    stages_.push_back([layer](const Variable& x) { return layer->forward(x); });
  }

  /// x through every stage; x itself when there is none.
  Variable forward(const Variable& x);

 private:
  std::vector<Stage> stages_;
};

}  // namespace quorl
