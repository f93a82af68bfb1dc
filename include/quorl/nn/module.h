#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "quorl/autograd/variable.h"
#include "quorl/tensor.h"

namespace quorl {

class OutputSerializer;
class InputSerializer;

/// A list of parameters with their full keys.
using NamedParameters = std::vector<std::pair<std::string, Variable>>;

/// The base of every layer: a registry of named parameters and child modules, in ascending key order.
///
/// A parameter's full key joins the top prefix, each module's own name, each child's registration name and
/// the parameter's name with "_", leaving out empty parts: a Linear child "fc1" of a module "Net" gives
/// Net_fc1_Linear_weight. Every operation that walks the tree visits a module's own parameters first, then
/// its children, each in key order.
class Module {
 public:
  /// An empty module in training mode.
  explicit Module(std::string name);
  virtual ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  /// The module's own name, which takes part in every key below it.
  const std::string& name() const { return name_; }
  /// Whether the module is in training mode; `train` and `eval` set it for the whole subtree.
  bool training() const { return training_; }
  void train();
  void eval();

  /// Adds `v` under `name`, unless `v` is empty or the name is taken: then nothing changes.
  void register_parameter(std::string name, Variable v);
  /// The same for a child; throws when `m` is this module or would make it its own descendant.
  void register_module(std::string name, std::shared_ptr<Module> m);
  /// Puts `m` under `name`, replacing a child already there; ignores an empty `m` and throws, changing
  /// nothing, as `register_module` does for a cycle.
  void replace_module(std::string name, std::shared_ptr<Module> m);

  /// The live parameters of the subtree, own ones first, then each child's in key order.
  std::vector<Variable> parameters() const;
  /// The parameters whose full key contains `filter`, in the order of `parameters`; all for "".
  NamedParameters named_parameters(const std::string& filter = "") const;
  /// The parameters whose full key contains a match of the ECMAScript expression `pattern`; all for "".
  /// A malformed pattern throws std::regex_error.
  NamedParameters named_parameters_regex(const std::string& pattern) const;

  /// Full key to each parameter's live data tensor; the first of repeated keys wins.
  std::map<std::string, Tensor> state_dict(const std::string& prefix = "") const;
  /// Copies the entries of `dict` into the parameters' data in place, moving them to the parameter's device
  /// first. Throws for a missing key or a shape or element type that differs; extra keys are ignored, and
  /// parameters loaded before a failure keep their new values.
  void load_state_dict(const std::map<std::string, Tensor>& dict, const std::string& prefix = "");

  /// Writes the CPU form of every parameter's data under its full key.
  void save(OutputSerializer& out, const std::string& prefix = "") const;
  /// Reads every parameter's data in place under its full key.
  void load(InputSerializer& in, const std::string& prefix = "");

  /// Moves every parameter's data and gradient to a device; a tensor already there stays the same tensor.
  void cpu();
  void gpu(long device_id = 0);
  /// Throws "Module::to got unsuported device type!" for a device other than CPU and GPU.
  void to(device_t device, long device_id = 0);

  /// Writes the tree: each module's name, its parameters' properties and flags, and its children indented.
  void to_string(std::ostream& os) const;

 private:
  using ParameterVisitor = std::function<void(const std::string& key, Variable& parameter)>;

  /// Calls `visit` for every parameter of the subtree in traversal order, with its full key.
  void for_each_parameter(const std::string& prefix, const ParameterVisitor& visit) const;
  /// Whether `module` is this module or lies below it.
  bool reaches(const Module* module) const;
  void set_training(bool training);
  void move_parameters(device_t device, long device_id);
  void to_string_impl(std::ostream& os, const std::string& indent) const;

  bool training_ = true;
  std::string name_;
  std::map<std::string, std::shared_ptr<Module>> children_;
  std::map<std::string, Variable> parameters_;
};

}  // namespace quorl
