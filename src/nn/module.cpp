/*
 * Keeps a tree of named modules, each with its own parameters, and walks it depth first. Naming
 * lives in for_each_parameter, which listing, state dicts, saving and loading share, so a key
 * written by one is found by another given the same prefix and module names. Mode changes, device
 * moves and printing need no full names and recurse by themselves. The recursions end only because
 * registration refuses cycles.
 */
#include "quorl/nn/module.h"

// g++ 12 sees uninitialised members inside std::regex's own automaton when sanitizers are on; the code
// there is the standard library's.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#include <sstream>

#include "quorl/serialize/serialize.h"

namespace quorl {
namespace {

// a_b_c, leaving out the separator after an empty part.
std::string join_name(const std::string& a, const std::string& b, const std::string& c) {
  std::string key = a;
  if (!a.empty()) key += '_';
  key += b;
  if (!b.empty()) key += '_';
  key += c;
  return key;
}

}  // namespace

Module::Module(std::string name) : name_(std::move(name)) {}

Module::~Module() = default;

void Module::train() { set_training(true); }

void Module::eval() { set_training(false); }

// Reaches the children registered by now; one registered later keeps the mode it has until the
// next call.
void Module::set_training(bool training) {
  training_ = training;
  for (auto& [key, child] : children_) child->set_training(training);
}

// An undefined variable is skipped, so a layer may pass its optional bias without asking whether
// it has one. A name already taken keeps its first parameter, since emplace does not overwrite.
void Module::register_parameter(std::string name, Variable v) {
  if (!v.defined()) return;
  parameters_.emplace(std::move(name), std::move(v));
}

void Module::register_module(std::string name, std::shared_ptr<Module> m) {
  // A taken name keeps its first module and the new one is dropped without an error;
  // replace_module is the call that overwrites.
  if (!m || children_.contains(name)) return;
  // A cycle would make every walk of the tree endless and the modules immortal.
  QUORL_CHECK(!m->reaches(this), "Module::register_module: registering '", name,
              "' would make the module its own descendant");
  children_.emplace(std::move(name), std::move(m));
}

// Null leaves the present child in place rather than removing it. The cycle check comes before the
// map changes, so a refusal keeps the old child.
void Module::replace_module(std::string name, std::shared_ptr<Module> m) {
  if (!m) return;
  QUORL_CHECK(!m->reaches(this), "Module::register_module: registering '", name,
              "' would make the module its own descendant");
  children_.insert_or_assign(std::move(name), std::move(m));
}

// Depth-first search that counts the module itself as reached, so registering a module under
// itself is refused too.
bool Module::reaches(const Module* module) const {
  if (module == this) return true;
  for (const auto& [key, child] : children_)
    if (child->reaches(module)) return true;
  return false;
}

// Each level adds its own name and then the key. A module named Net holding a Linear under "fc"
// passes the prefix "Net_fc" down, and the child's weight is visited as "Net_fc_Linear_weight".
// Own parameters come before those of the children.
void Module::for_each_parameter(const std::string& prefix, const ParameterVisitor& visit) const {
  for (const auto& [key, parameter] : parameters_) {
    // The registry holds handles; visitors that change a parameter change the shared node.
    Variable handle = parameter;
    visit(join_name(prefix, name_, key), handle);
  }
  for (const auto& [key, child] : children_) child->for_each_parameter(join_name(prefix, name_, key), visit);
}

std::vector<Variable> Module::parameters() const {
  std::vector<Variable> result;
  for_each_parameter("", [&](const std::string&, Variable& parameter) { result.push_back(parameter); });
  return result;
}

// Keeps the keys that contain the filter as plain text; an empty filter is found in every key and
// so keeps them all.
NamedParameters Module::named_parameters(const std::string& filter) const {
  NamedParameters result;
  for_each_parameter("", [&](const std::string& key, Variable& parameter) {
    if (key.find(filter) != std::string::npos) result.emplace_back(key, parameter);
  });
  return result;
}

NamedParameters Module::named_parameters_regex(const std::string& pattern) const {
  if (pattern.empty()) return named_parameters();
  // Compiled before the walk, so a malformed pattern throws std::regex_error with nothing
  // collected. The search matches anywhere in the key: "weight$" finds "Linear_weight" without a
  // leading wildcard.
  const std::regex expression(pattern, std::regex::ECMAScript);
  NamedParameters result;
  for_each_parameter("", [&](const std::string& key, Variable& parameter) {
    if (std::regex_search(key, expression)) result.emplace_back(key, parameter);
  });
  return result;
}

std::map<std::string, Tensor> Module::state_dict(const std::string& prefix) const {
  std::map<std::string, Tensor> result;
  // The tensors are put in without a clone, so a caller who needs a snapshot that later in-place
  // updates leave alone must clone them. Of two equal keys the first visited stays.
  for_each_parameter(
      prefix, [&](const std::string& key, Variable& parameter) { result.emplace(key, parameter.data()); });
  return result;
}

// Each parameter must have an entry, while entries that match no parameter are ignored.
void Module::load_state_dict(const std::map<std::string, Tensor>& dict, const std::string& prefix) {
  for_each_parameter(prefix, [&](const std::string& key, Variable& parameter) {
    const auto entry = dict.find(key);
    QUORL_CHECK(entry != dict.end(), "Missing key '", key, "' in state_dict");
    Tensor& data = parameter.data();
    const TensorProperties& target = data.properties();
    Tensor value = entry->second;
    if (value.device() != target.device() || value.properties().device_id() != target.device_id())
      value = value.to(target.device(), target.device_id());
    QUORL_CHECK(value.shape() == target.shape(), "Shape mismatch for '", key, "' in state_dict");
    QUORL_CHECK(value.dtype() == target.dtype(), "Dtype mismatch for '", key, "' in state_dict");
    // Writes into the existing tensor instead of putting another in its place, so whoever else
    // holds that tensor sees the loaded values.
    data.copy_from(value);
  });
}

// Tensors go out as their CPU versions, so the writer does not meet the device they live on.
void Module::save(OutputSerializer& out, const std::string& prefix) const {
  for_each_parameter(
      prefix, [&](const std::string& key, Variable& parameter) { out.write(key, parameter.data().cpu()); });
}

void Module::load(InputSerializer& in, const std::string& prefix) {
  for_each_parameter(prefix,
                     [&](const std::string& key, Variable& parameter) { in.read(key, parameter.data()); });
}

void Module::move_parameters(device_t device, long device_id) {
  for (auto& [key, parameter] : parameters_) parameter.to(device, device_id);
  for (auto& [key, child] : children_) child->move_parameters(device, device_id);
}

void Module::cpu() { move_parameters(device_t::CPU, 0); }

void Module::gpu(long device_id) { move_parameters(device_t::GPU, device_id); }

// The CPU has one device here: a device_id given with it is ignored and 0 is used.
void Module::to(device_t device, long device_id) {
  if (device == device_t::CPU) return cpu();
  if (device == device_t::GPU) return gpu(device_id);
  QUORL_THROW("Module::to got unsuported device type!");
}

void Module::to_string(std::ostream& os) const { to_string_impl(os, ""); }

void Module::to_string_impl(std::ostream& os, const std::string& indent) const {
  os << indent << name_ << ": [\n";
  for (const auto& [key, parameter] : parameters_) {
    std::ostringstream props;
    props << parameter.data().properties();
    std::string text = props.str();
    // The printer may end its line itself; the tree holds exactly one line per parameter.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    os << indent << '\t' << key << ": " << text << '\n';
    os << indent << '\t' << "require grad:" << parameter.requires_grad() << '\n';
  }
  for (const auto& [key, child] : children_) child->to_string_impl(os, indent + '\t');
  os << indent << "]\n";
}

}  // namespace quorl
