/*
 * Checks the module tree from the outside: how keys are built and searched, what registration and
 * replacement accept, how state is loaded and printed, and how a sequential container runs its
 * stages. The tests build small trees, mostly of Linear layers, and compare lists of keys. Where
 * it matters that a variable or tensor is the same one and not an equal copy, they compare impl()
 * pointers.
 */
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "quorl/quorl.h"
#include "support/errors.h"
#include "support/tensors.h"

namespace quorl::test {
namespace {

// The example tree: a module named Net with Linear children fc1 and fc2.
std::shared_ptr<Module> make_net() {
  auto net = std::make_shared<Module>("Net");
  // fc2 goes in before fc1, so a listing that puts fc1 first shows that keys come out sorted and
  // not in order of registration.
  net->register_module("fc2", std::make_shared<LinearImpl>(3, 2));
  net->register_module("fc1", std::make_shared<LinearImpl>(4, 3));
  return net;
}

std::vector<std::string> keys_of(const NamedParameters& named) {
  std::vector<std::string> keys;
  for (const auto& [key, parameter] : named) keys.push_back(key);
  return keys;
}

TEST(Module, KeysJoinPrefixNamesAndRegistrationNames) {
  const std::vector<std::string> net_keys = {"Net_fc1_Linear_bias", "Net_fc1_Linear_weight",
                                             "Net_fc2_Linear_bias", "Net_fc2_Linear_weight"};
  const auto net = make_net();
  EXPECT_EQ(keys_of(net->named_parameters()), net_keys);
  // An empty expression matches every key, so the search returns the whole list.
  EXPECT_EQ(keys_of(net->named_parameters_regex("")), net_keys);
  std::vector<std::string> dict_keys;
  for (const auto& [key, tensor] : net->state_dict()) dict_keys.push_back(key);
  EXPECT_EQ(dict_keys, net_keys);

  // An empty module name adds neither text nor an underscore, so the key starts at "fc1". The
  // layer is built without a bias, which leaves one key.
  Module unnamed("");
  unnamed.register_module("fc1", std::make_shared<LinearImpl>(2, 2, false));
  EXPECT_EQ(keys_of(unnamed.named_parameters()), (std::vector<std::string>{"fc1_Linear_weight"}));
  EXPECT_EQ(LinearImpl(2, 2).state_dict("pre").begin()->first, "pre_Linear_bias");

  // parameters() lists the same live variables in the same order.
  const std::vector<Variable> parameters = net->parameters();
  const NamedParameters named = net->named_parameters();
  ASSERT_EQ(parameters.size(), named.size());
  for (std::size_t i = 0; i < parameters.size(); ++i) EXPECT_EQ(parameters[i].impl(), named[i].second.impl());
}

TEST(Module, SearchesBySubstringAndExpression) {
  auto net = make_net();
  EXPECT_EQ(keys_of(net->named_parameters("weight")),
            (std::vector<std::string>{"Net_fc1_Linear_weight", "Net_fc2_Linear_weight"}));
  // The expression is searched for inside the key. It does not cover the leading "Net_", so a
  // match of the whole key would find nothing.
  EXPECT_EQ(keys_of(net->named_parameters_regex("fc2.*bias$")),
            (std::vector<std::string>{"Net_fc2_Linear_bias"}));
  // The dot tells the two searches apart: "a.b" occurs literally in the key of the first module,
  // but fits "axb" only when read as an expression.
  Module dotted("a.b");
  dotted.register_parameter("w", Variable(make_tensor(Shape({1}), {1}), true));
  Module plain("axb");
  plain.register_parameter("w", Variable(make_tensor(Shape({1}), {1}), true));
  EXPECT_EQ(dotted.named_parameters("a.b").size(), 1u);
  EXPECT_EQ(plain.named_parameters("a.b").size(), 0u);
  EXPECT_THROW(net->named_parameters_regex("("), std::regex_error);
}

TEST(Module, RegistrationKeepsTheFirstAndRefusesCycles) {
  auto parent = std::make_shared<Module>("Parent");
  auto child = std::make_shared<Module>("Child");
  auto first = std::make_shared<LinearImpl>(1, 1);
  child->register_module("layer", first);
  // The name is taken, so this layer is dropped without an error. The null module and the
  // undefined parameter below are passed over too, which leaves the two parameters of `first`.
  child->register_module("layer", std::make_shared<LinearImpl>(2, 2));
  child->register_module("none", nullptr);
  child->register_parameter("empty", Variable());
  parent->register_module("child", child);
  ASSERT_EQ(child->parameters().size(), 2u);
  // Index 1 is the weight, because "bias" sorts before "weight".
  EXPECT_EQ(child->parameters()[1].impl(), first->weights().impl());

  // The parent already holds the child, so this link would close a loop, and a walk down the tree
  // would never end.
  EXPECT_ERROR(child->register_module("parent", parent), "would make the module its own descendant");
  EXPECT_ERROR(child->register_module("self", child), "would make the module its own descendant");
  EXPECT_EQ(child->parameters().size(), 2u);
}

TEST(Module, ReplacementSwapsTheChildAndRefusesCycles) {
  auto parent = std::make_shared<Module>("Parent");
  auto second = std::make_shared<LinearImpl>(2, 2, false);
  // Replacing under an unused name simply adds the child. The null replacement below leaves
  // `second` in place, and as that layer has no bias, one parameter is expected where the first
  // layer had two.
  parent->replace_module("layer", std::make_shared<LinearImpl>(1, 1));
  parent->replace_module("layer", second);
  parent->replace_module("layer", nullptr);
  ASSERT_EQ(parent->parameters().size(), 1u);
  EXPECT_EQ(parent->parameters()[0].impl(), second->weights().impl());

  auto child = std::make_shared<Module>("Child");
  parent->replace_module("child", child);
  EXPECT_ERROR(child->replace_module("parent", parent), "would make the module its own descendant");
  EXPECT_ERROR(parent->replace_module("layer", parent), "would make the module its own descendant");
  EXPECT_EQ(parent->parameters().size(), 1u);
}

TEST(Module, LoadsStateInPlaceAndChecksEachEntry) {
  LinearImpl linear(2, 2);
  // This handle is taken before the load. Loading has to write into the same tensor, so that
  // others who hold it see the new values.
  const Tensor weight = linear.weights().data();
  std::map<std::string, Tensor> dict = {{"Linear_weight", make_tensor(Shape({2, 2}), {1, 2, 3, 4})},
                                        {"Linear_bias", make_tensor(Shape({2}), {5, 6})},
                                        {"extra", make_tensor(Shape({1}), {0})}};
  // The entry "extra" belongs to no parameter and is ignored, while a missing entry is an error.
  linear.load_state_dict(dict);
  EXPECT_EQ(linear.weights().data().impl(), weight.impl());
  EXPECT_TRUE(has_values(weight, {1, 2, 3, 4}));

  auto missing = dict;
  missing.erase("Linear_bias");
  EXPECT_ERROR(linear.load_state_dict(missing), "Missing key 'Linear_bias' in state_dict");
  auto reshaped = dict;
  // The element count still fits, 4 against 2 × 2, but the shapes themselves are compared.
  reshaped["Linear_weight"] = make_tensor(Shape({4}), {1, 2, 3, 4});
  EXPECT_ERROR(linear.load_state_dict(reshaped), "Shape mismatch for 'Linear_weight' in state_dict");
  auto retyped = dict;
  retyped["Linear_weight"] = make_tensor(Shape({2, 2}), {1, 2, 3, 4}, dtype_t::Float64);
  EXPECT_ERROR(linear.load_state_dict(retyped), "Dtype mismatch for 'Linear_weight' in state_dict");
}

TEST(Module, ModesDevicesAndText) {
  auto net = make_net();
  auto batch_norm = std::make_shared<BarchNorm2dImpl>(2);
  net->register_module("norm", batch_norm);
  net->eval();
  EXPECT_FALSE(batch_norm->training());
  EXPECT_ERROR(net->to(device_t(0)), "Module::to got unsuported device type!");
  EXPECT_ERROR(net->to(device_t(3)), "Module::to got unsuported device type!");

  std::ostringstream text;
  LinearImpl(3, 4).to_string(text);
  // A layer from 3 inputs to 4 outputs keeps its weight as [4, 3], outputs first.
  EXPECT_EQ(text.str(),
            "Linear: [\n"
            "\tbias: shape:[4], dtype:Float32, device:CPU, device_id:0\n"
            "\trequire grad:1\n"
            "\tweight: shape:[4, 3], dtype:Float32, device:CPU, device_id:0\n"
            "\trequire grad:1\n"
            "]\n");
  std::ostringstream nested;
  Module outer("Net");
  outer.register_module("norm", std::make_shared<BarchNorm2dImpl>(2));
  outer.to_string(nested);
  // Each level of nesting indents by one more tab. The running mean is listed with the parameters
  // but does not require a gradient.
  EXPECT_NE(nested.str().find("\tBatchNorm2d: [\n\t\tbias: shape:[2]"), std::string::npos);
  EXPECT_NE(nested.str().find(
                "\t\trunning_mean: shape:[2], dtype:Float32, device:CPU, device_id:0\n\t\trequire grad:0\n"),
            std::string::npos);
}

TEST(Sequential, AppliesItsStagesInOrderAndRegistersLayers) {
  SequentialImpl empty;
  const Variable x(make_tensor(Shape({1, 2}), {1, -2}), true);
  // With no stages the input itself comes back, not a copy.
  EXPECT_EQ(empty.forward(x).impl(), x.impl());

  SequentialImpl net;
  auto linear = std::make_shared<LinearImpl>(2, 2, false);
  // Identity weights without a bias pass {1, -2} through unchanged, and relu then turns it into
  // {1, 0}.
  linear->set_weights(make_tensor(Shape({2, 2}), {1, 0, 0, 1}));
  net.add(linear);
  net.add(relu);
  EXPECT_TRUE(has_values(net.forward(x).data(), {1, 0}));
  // The layer is registered under its position, 0. The relu stage has no parameters and adds no
  // key.
  EXPECT_EQ(keys_of(net.named_parameters()), (std::vector<std::string>{"Sequential_0_Linear_weight"}));
}

}  // namespace
}  // namespace quorl::test
