/*
 * Checks layers, activations and losses: their gradients, results worked out by hand, what they
 * refuse and how their parameters start. One table of cases builds each layer for a chosen device
 * and element type; the parameterized test crosses it with input layouts and placements, and the
 * test of frozen parameters walks it again. The CPU in double precision is compared with central
 * differences, the other placements with a double precision twin holding the same leaf values.
 * Throughout, a copied `Variable` is a handle: it shares data and gradient with the leaf that the
 * layer holds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nn/gradient_check.h"
#include "quorl/quorl.h"
#include "support/errors.h"
#include "support/tensors.h"

namespace quorl::test {
namespace {

constexpr dtype_t kF64 = dtype_t::Float64;

// Where a layer case runs, and in which element type.
struct Where {
  device_t device;
  dtype_t dtype;

  Tensor tensor(const Shape& shape, const Values& values) const {
    return make_tensor(shape, values, dtype, device);
  }
};

// A layer under test: its forward function and the leaves that it owns.
struct Built {
  std::function<Variable(const Variable&)> forward;
  // The order matters: a parameter is paired with its twin's by position.
  std::vector<Variable> parameters;
};

// `input` is the shape that `forward` sees in every layout. `build` may run twice in one test, for
// the layer and for its twin, and must give the same parameters in number, order and shape both
// times.
struct LayerCase {
  const char* name;
  Shape input;
  std::function<Built(const Where&)> build;
};

// The closure holds the shared pointer, so the layer lives as long as the `Built`. Parameters that
// require no gradient are left out, as there is nothing to compare for them.
template <class Layer>
Built built(std::shared_ptr<Layer> layer) {
  std::vector<Variable> trainable;
  for (const Variable& parameter : layer->parameters())
    if (parameter.requires_grad()) trainable.push_back(parameter);
  return {[layer](const Variable& x) { return layer->forward(x); }, trainable};
}

Built function(Variable (*f)(const Variable&)) { return {f, {}}; }

// A Linear layer from 4 to `out` features with a bias of `bias` shape, or none.
Built linear(const Where& w, long out, std::optional<Shape> bias) {
  auto layer = std::make_shared<LinearImpl>(4, out, bias.has_value(), w.device, w.dtype);
  // The constructor is told only whether there is a bias; the shape under test comes in here. A
  // bias of [3, 2] against an output of [2, 3, 2], for example, is used once per outer index, so
  // each element's gradient must sum two outputs.
  if (bias) layer->set_bias(w.tensor(*bias, random_values(bias->numel())));
  return built(layer);
}

// Batch normalization of 3 channels with parameters and running statistics of `parameters` shape.
Built batch_norm(const Where& w, const Shape& parameters, bool training) {
  // The numbers are fixed, so a twin built later starts from the same statistics. Training
  // normalizes by the batch and merely updates the running statistics, so repeated evaluations for
  // the differences still give the same loss; evaluation mode reads them and leaves them alone.
  auto layer = std::make_shared<BarchNorm2dImpl>(3, 1e-5f, 0.1f, w.device, w.dtype);
  layer->set_weights(w.tensor(parameters, {1.5, -0.5, 2.0}));
  layer->set_bias(w.tensor(parameters, {0.25, 0, -1}));
  layer->set_running_mean(w.tensor(parameters, {0.5, -0.25, 0.1}));
  layer->set_running_var(w.tensor(parameters, {2.0, 0.5, 1.5}));
  if (!training) layer->eval();
  return built(layer);
}

// Every shape of parameter that forward accepts: a bias broadcast to the output or of its very shape.
const LayerCase kLayerCases[] = {
    {"Linear", Shape({5, 4}), [](const Where& w) { return linear(w, 3, Shape({3})); }},
    {"LinearWithoutBias", Shape({5, 4}), [](const Where& w) { return linear(w, 3, std::nullopt); }},
    {"LinearBiasOfOneValue", Shape({5, 4}), [](const Where& w) { return linear(w, 3, Shape({1})); }},
    {"LinearBiasRow", Shape({5, 4}),
     [](const Where& w) {
       return linear(w, 3, Shape({1, 3}));
     }},
    {"LinearBiasOfOutputShape", Shape({5, 4}),
     [](const Where& w) {
       return linear(w, 3, Shape({5, 3}));
     }},
    {"LinearOneRowBiasRow", Shape({1, 4}),
     [](const Where& w) {
       return linear(w, 3, Shape({1, 3}));
     }},
    {"LinearRank3", Shape({2, 3, 4}), [](const Where& w) { return linear(w, 2, Shape({2})); }},
    {"LinearRank3BiasOfOneValue", Shape({2, 3, 4}), [](const Where& w) { return linear(w, 2, Shape({1})); }},
    {"LinearRank3BiasPerRow", Shape({2, 3, 4}),
     [](const Where& w) {
       return linear(w, 2, Shape({3, 2}));
     }},
    {"LinearRank3BiasOfOutputShape", Shape({2, 3, 4}),
     [](const Where& w) {
       return linear(w, 2, Shape({2, 3, 2}));
     }},
    {"Conv2d", Shape({2, 2, 5, 6}),
     [](const Where& w) {
       // Kernel, stride, padding and dilation all differ between the axes, so mixing up height and
       // width would show. The 5×6 input gives (5 + 2 - 2 - 1) / 2 + 1 = 3 rows and (6 - 2 - 1) /
       // 1 + 1 = 4 columns.
       return built(std::make_shared<Conv2dImpl>(Conv2dOptions{2, 3, {3, 2}, {2, 1}, {1, 0}, {1, 2}, true, 1},
                                                 w.device, w.dtype));
     }},
    {"Conv2dBiasVector", Shape({2, 2, 4, 4}),
     [](const Where& w) {
       auto layer = std::make_shared<Conv2dImpl>(Conv2dOptions{2, 3, 3, 1, 1, 1, true, 1}, w.device, w.dtype);
       // Replaces the [1, 3] bias of the constructor with a plain vector.
       layer->set_bias(w.tensor(Shape({3}), random_values(3)));
       return built(layer);
     }},
    {"Conv2dGroups", Shape({2, 4, 4, 4}),
     [](const Where& w) {
       return built(
           std::make_shared<Conv2dImpl>(Conv2dOptions{4, 2, 3, 1, 1, 1, false, 2}, w.device, w.dtype));
     }},
    {"ConvTranspose2d", Shape({2, 2, 3, 3}),
     [](const Where& w) {
       // Two groups, each turning one input channel into two. Each side grows from 3 to (3 - 1) ·
       // 2 - 2 + 2 + 1 + 1 = 6, where the last 1 is the output padding.
       return built(std::make_shared<ConvTranspose2dImpl>(
           ConvTranspose2dOptions{2, 4, 3, 2, 1, 1, 1, true, 2}, w.device, w.dtype));
     }},
    {"ConvTranspose2dBiasVector", Shape({2, 2, 3, 3}),
     [](const Where& w) {
       auto layer = std::make_shared<ConvTranspose2dImpl>(
           ConvTranspose2dOptions{2, 3, 3, 1, 0, 0, 1, true, 1}, w.device, w.dtype);
       layer->set_bias(w.tensor(Shape({3}), random_values(3)));
       return built(layer);
     }},
    {"AvgPool2d", Shape({2, 2, 5, 5}),
     [](const Where&) {
       return built(std::make_shared<AvgPool2dImpl>(AvgPool2dOptions{3, 2, 1}));
     }},
    {"MaxPool2d", Shape({2, 2, 5, 5}),
     [](const Where&) {
       return built(std::make_shared<MaxPool2dImpl>(MaxPool2dOptions{3, 2, 1, 1}));
     }},
    {"MaxPool2dDilated", Shape({2, 2, 5, 5}),
     [](const Where&) {
       // With dilation 2 a kernel of 2 spans three cells but reads only the outer ones, so a 5×5
       // image gives 3×3 overlapping windows and one input element can win several of them.
       return built(std::make_shared<MaxPool2dImpl>(MaxPool2dOptions{2, 1, 0, 2}));
     }},
    {"UpsampleNearest", Shape({2, 2, 3, 3}),
     [](const Where&) {
       // One axis scales by 1.5, and 3 · 1.5 = 4.5 is no whole size, so not every input element
       // can be repeated equally often.
       return built(std::make_shared<UpsampleImpl>(
           UpsampleOptions{std::nullopt, ParamArray<2, double>(2.0, 1.5), UpsampleMode::nearest, false}));
     }},
    {"UpsampleBilinear", Shape({2, 2, 3, 3}),
     [](const Where&) {
       return built(std::make_shared<UpsampleImpl>(
           UpsampleOptions{Size2d(5, 7), std::nullopt, UpsampleMode::bilinear, false}));
     }},
    {"UpsampleBilinearCorners", Shape({2, 2, 3, 3}),
     [](const Where&) {
       return built(std::make_shared<UpsampleImpl>(
           UpsampleOptions{Size2d(4, 5), std::nullopt, UpsampleMode::bilinear, true}));
     }},
    {"BatchNorm2dTraining", Shape({2, 3, 3, 3}),
     [](const Where& w) { return batch_norm(w, Shape({3}), true); }},
    {"BatchNorm2dTrainingParametersAsRow", Shape({2, 3, 3, 3}),
     [](const Where& w) {
       return batch_norm(w, Shape({1, 3}), true);
     }},
    {"BatchNorm2dTrainingParametersAsColumn", Shape({2, 3, 3, 3}),
     [](const Where& w) {
       return batch_norm(w, Shape({3, 1}), true);
     }},
    {"BatchNorm2dEvaluation", Shape({2, 3, 3, 3}),
     [](const Where& w) { return batch_norm(w, Shape({3}), false); }},
    {"BatchNorm2dEvaluationParametersAsColumn", Shape({2, 3, 3, 3}),
     [](const Where& w) {
       return batch_norm(w, Shape({3, 1}), false);
     }},
    {"ReLU", Shape({3, 4}), [](const Where&) { return function(relu); }},
    {"LeakyReLU", Shape({3, 4}),
     [](const Where&) {
       return Built{[](const Variable& x) { return leaky_relu(x, 0.1f); }, {}};
     }},
    {"Identity", Shape({3, 4}), [](const Where&) { return function(identity); }},
    {"CrossEntropy", Shape({4, 5}),
     [](const Where& w) {
       // Labels stay Int32 whatever the element type of the case. They include both ends of the
       // range of five classes, 0 and 4, and a repeated class.
       const Variable target(make_tensor(Shape({4, 1}), {0, 4, 2, 2}, dtype_t::Int32, w.device), false);
       return Built{[target](const Variable& x) { return cross_entropy_with_logits(x, target); }, {}};
     }},
    {"BinaryCrossEntropy", Shape({4, 3}),
     [](const Where& w) {
       const Variable target(w.tensor(Shape({4, 1}), {0, 1, 1, 0}), false);
       return Built{[target](const Variable& x) { return bce_loss(x, target); }, {}};
     }},
    {"MSE", Shape({4, 3}),
     [](const Where& w) {
       // The target is a leaf too and is checked like a parameter. Its [3] values serve all four
       // rows, so its gradient must be summed over them.
       const Variable target(w.tensor(Shape({3}), {0.5, -1, 2}), true);
       return Built{[target](const Variable& x) { return MSE(x, target); }, {target}};
     }},
};

// How the layer's input lies. A transposed or expanded input comes from a dense leaf through a view
// operation; an offset one is a leaf over a view that starts inside its storage.
enum class InputLayout { Dense, Transposed, Offset, Expanded };

struct LayoutCase {
  const char* name;
  InputLayout layout;
};

const LayoutCase kInputLayouts[] = {{"Dense", InputLayout::Dense},
                                    {"Transposed", InputLayout::Transposed},
                                    {"Offset", InputLayout::Offset},
                                    {"Expanded", InputLayout::Expanded}};

// Chooses the leaf's shape so that `view_of` leads back to `input`: for [2, 3, 4] a transposed
// leaf is [2, 4, 3] and an expanded one [1, 3, 4]. Both functions must treat a layout alike.
Variable make_leaf(const Shape& input, InputLayout layout, const Where& where) {
  std::vector<long> dims = input.dims();
  const std::size_t rank = dims.size();
  if (layout == InputLayout::Transposed) std::swap(dims[rank - 2], dims[rank - 1]);
  if (layout == InputLayout::Expanded) dims[0] = 1;
  const Shape shape(dims);
  const Tensor dense = where.tensor(shape, random_values(shape.numel()));
  return Variable(layout == InputLayout::Offset ? with_layout(dense, Layout::Offset) : dense, true);
}

// Called inside the loss, so that the view is part of the graph and the gradient has to travel
// back through it to the leaf. An expanded leaf thus collects the sum over its repeated rows.
Variable view_of(const Variable& leaf, const Shape& input, InputLayout layout) {
  const long rank = input.rang();
  if (layout == InputLayout::Transposed) return leaf.transpose(rank - 2, rank - 1);
  if (layout == InputLayout::Expanded) return leaf.expand(input);
  return leaf;
}

// Double precision on the CPU is held to central differences. Single precision is too coarse for a step
// below the distance of its inputs to a kink (of a maximum, or of ReLU), and the GPU takes exp and log in
// single precision also for Float64, so the others are held to their twin in double precision on the CPU,
// within `tolerance`.
struct Placement {
  const char* name;
  Where where;
  // Zero selects the check by central differences.
  double tolerance = 0;
};

const Placement kCpuPlacements[] = {{"Float32", {device_t::CPU, dtype_t::Float32}, 1e-4},
                                    {"Float64", {device_t::CPU, kF64}}};
const Placement kGpuPlacements[] = {{"Float32", {device_t::GPU, dtype_t::Float32}, 1e-4},
                                    {"Float64", {device_t::GPU, kF64}, 1e-5}};

class LayerGradient : public testing::TestWithParam<std::tuple<LayerCase, LayoutCase, Placement>> {
 protected:
  void SetUp() override {
    if (std::get<2>(GetParam()).where.device == device_t::GPU) {
      // A missing device fails the GPU cases instead of skipping them, and a fatal failure in
      // `SetUp` keeps the test body from running.
      ASSERT_TRUE(gpu::is_available()) << "no Vulkan device";
    }
  }
};

// The layer is used twice in one graph, on two inputs, each result weighed by its own weights.
TEST_P(LayerGradient, MatchesCentralDifferences) {
  const LayerCase& layer = std::get<0>(GetParam());
  const LayoutCase& layout = std::get<1>(GetParam());
  const Placement& placement = std::get<2>(GetParam());
  const Variable first = make_leaf(layer.input, layout.layout, placement.where);
  const Variable second = make_leaf(layer.input, layout.layout, placement.where);
  const Built under_test = layer.build(placement.where);
  const Tensor view = view_of(first, layer.input, layout.layout).data();
  ASSERT_EQ(view.shape(), layer.input);
  // The layer must meet the layout that the case names, not a dense copy of it; a single row lies alike in
  // every layout.
  if (layout.layout != InputLayout::Dense && layer.input.dim(0) > 1) {
    ASSERT_FALSE(view.is_contiguous());
  }
  // Shared by the layer and its twin: whichever runs first draws the factors, and the other reuses
  // the same numbers in its own element type. Otherwise the two would be gradients of different
  // losses.
  WeightedSum first_weights;
  WeightedSum second_weights;
  const auto loss_of = [&](const Built& built, const Variable& a, const Variable& b) {
    // The leaves are captured by value, but `built`, the case and the weights by reference, so the
    // closure must not outlive this test's locals.
    return [&, a, b] {
      const auto use = [&](WeightedSum& weighted, const Variable& leaf) {
        return weighted(built.forward(view_of(leaf, layer.input, layout.layout)));
      };
      return use(first_weights, a) + use(second_weights, b);
    };
  };
  // The two inputs come first, then the parameters, so "leaf 2" in a failure message is the first
  // parameter. The twin's list below has to keep this order.
  std::vector<Variable> leaves = under_test.parameters;
  leaves.insert(leaves.begin(), {first, second});
  if (placement.tolerance == 0) return expect_gradients(loss_of(under_test, first, second), leaves);

  const Built twin = layer.build({device_t::CPU, kF64});
  ASSERT_EQ(twin.parameters.size(), under_test.parameters.size());
  // The twin drew random parameters of its own, so they are overwritten through a temporary
  // handle. Anything outside `parameters`, such as a fixed target, is not copied and must come out
  // of `build` the same each time.
  for (std::size_t i = 0; i < twin.parameters.size(); ++i)
    Variable(twin.parameters[i]).data() = under_test.parameters[i].data().cpu().to(kF64);
  const auto twin_leaf = [](const Variable& leaf) { return Variable(leaf.data().cpu().to(kF64), true); };
  const Variable twin_first = twin_leaf(first);
  const Variable twin_second = twin_leaf(second);
  std::vector<Variable> twin_leaves = twin.parameters;
  twin_leaves.insert(twin_leaves.begin(), {twin_first, twin_second});
  expect_gradients_like(loss_of(under_test, first, second), leaves, loss_of(twin, twin_first, twin_second),
                        twin_leaves, placement.tolerance);
}

// Gives names such as `Conv2d_Offset_Float32`. GoogleTest wants them unique within a suite and
// made of letters, digits and underscores, which binds the `name` fields of all three tables.
std::string layer_case_name(const testing::TestParamInfo<LayerGradient::ParamType>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name + "_" +
         std::get<2>(info.param).name;
}

// Each layer case adds 4 layouts × 2 placements = 8 tests to this suite, and as many to the GPU's.
INSTANTIATE_TEST_SUITE_P(CPU, LayerGradient,
                         testing::Combine(testing::ValuesIn(kLayerCases), testing::ValuesIn(kInputLayouts),
                                          testing::ValuesIn(kCpuPlacements)),
                         layer_case_name);
INSTANTIATE_TEST_SUITE_P(GPU, LayerGradient,
                         testing::Combine(testing::ValuesIn(kLayerCases), testing::ValuesIn(kInputLayouts),
                                          testing::ValuesIn(kGpuPlacements)),
                         layer_case_name);

// The kernels approximate the logistic function, so the gradients are checked against their formulas in
// terms of the kernel's own sigmoid rather than by differences.
TEST(Activations, SigmoidAndSiluGradientsFollowTheirFormulas) {
  const Values xs = {-3.5, -1, -0.25, 0, 0.5, 2, 7};
  const Values gs = random_values(7);
  const Values s = values_of(sigmoid_fwd(make_tensor(Shape({7}), xs, kF64)));
  for (const bool is_silu : {false, true}) {
    const Variable base(make_tensor(Shape({7, 1}), xs, kF64), true);
    // Through a transposed view, so that the gradient must come back in logical order.
    const Variable y = is_silu ? silu(base.transpose(0, 1)) : sigmoid(base.transpose(0, 1));
    sum(y * Variable(make_tensor(Shape({1, 7}), gs, kF64), false)).backward();
    Values expected_y;
    Values expected_grad;
    for (std::size_t i = 0; i < xs.size(); ++i) {
      // Two different tolerances: the kernel may miss the true logistic function by 1e-3, while
      // results and gradients must agree with the kernel's own value to 1e-12.
      EXPECT_NEAR(s[i], 1 / (1 + std::exp(-xs[i])), 1e-3) << xs[i];
      expected_y.push_back(is_silu ? xs[i] * s[i] : s[i]);
      // The slope of x · s(x) is s + x · s · (1 - s), written here with s factored out. At x = 0
      // and s = 0.5 it is 0.5 for SiLU, against 0.25 for the sigmoid alone; the weight `gs[i]`
      // scales both.
      expected_grad.push_back(is_silu ? s[i] * (xs[i] * (1 - s[i]) + 1) * gs[i] : (1 - s[i]) * s[i] * gs[i]);
    }
    EXPECT_TRUE(has_values(y.data(), Shape({1, 7}), expected_y, 1e-12)) << is_silu;
    EXPECT_TRUE(has_values(base.grad(), Shape({7, 1}), expected_grad, 1e-12)) << is_silu;
  }
}

TEST(Activations, SigmoidGradientUsesTheForwardResult) {
  Variable x(make_tensor(Shape({2}), {0, 1}), true);
  const Variable y = sigmoid(x);
  const Values s = values_of(y.data());
  // The input changes after the forward pass. A closure that computed the sigmoid again would find
  // a slope of about 0.007 at 5, where the recorded result for 0 gives 0.25.
  x.data().copy_from(make_tensor(Shape({2}), {5, 5}));
  sum(y).backward();
  EXPECT_TRUE(has_values(x.grad(), {(1 - s[0]) * s[0], (1 - s[1]) * s[1]}, 1e-6));
}

TEST(MaxPool2d, EachCallRoutesByItsOwnWinners) {
  // One layer object serves all three calls. Each 2×2 input is a single window: the winner of `a`
  // is its last element, that of `b` its first, and that of the call without autograd its second.
  // Winners kept in the layer would send both gradients to the same place.
  MaxPool2dImpl pool(MaxPool2dOptions{2, 2, 0, 1});
  const Variable a(make_tensor(Shape({2, 2}), {1, 2, 3, 4}), true);
  const Variable b(make_tensor(Shape({2, 2}), {4, 3, 2, 1}), true);
  const Variable pa = pool.forward(a);
  const Variable pb = pool.forward(b);
  {
    // A call without autograd must not overwrite what the closures hold either.
    NoGradGuard no_grad;
    pool.forward(Variable(make_tensor(Shape({2, 2}), {0, 9, 0, 0}), false));
  }
  sum(pa + pb).backward();
  EXPECT_TRUE(has_values(a.grad(), {0, 0, 0, 1}));
  EXPECT_TRUE(has_values(b.grad(), {1, 0, 0, 0}));
}

TEST(BatchNorm2d, EvaluationGradientUsesTheRunningStatistics) {
  // Epsilon 1 and a running variance of 3 give a factor of 1 / √(3 + 1) = 0.5. With weight 2, mean
  // 1 and a bias of 0, the inputs 1 and 3 become 0 and 2. The gradients follow: 2 · 0.5 = 1 per
  // input, 0 + 1 = 1 for the weight, and 2 for the bias, one per element.
  BarchNorm2dImpl norm(1, 1.0f, 0.1f);
  norm.set_weights(make_tensor(Shape({1}), {2}));
  norm.set_running_mean(make_tensor(Shape({1}), {1}));
  norm.set_running_var(make_tensor(Shape({1}), {3}));
  norm.eval();
  const Variable x(make_tensor(Shape({1, 1, 1, 2}), {1, 3}), true);
  const Variable y = norm.forward(x);
  // Later training calls change the running statistics in place; the closure keeps its own copy.
  norm.train();
  // This batch has mean 6.5 and unbiased variance 5/3, which takes the running variance to 0.9 · 3
  // + 0.1 · 5/3 ≈ 2.87. Read only at `backward()`, that would make the input's gradient about
  // 1.017, well outside the tolerance.
  norm.forward(Variable(make_tensor(Shape({1, 1, 2, 2}), {5, 6, 7, 8}), false));
  sum(y).backward();
  EXPECT_TRUE(has_values(y.data(), {2 * (1 - 1) * 0.5, 2 * (3 - 1) * 0.5}, 1e-6));
  EXPECT_TRUE(has_values(x.grad(), {1, 1}, 1e-6));
  EXPECT_TRUE(has_values(norm.weights().grad(), {1}, 1e-6));
  EXPECT_TRUE(has_values(norm.bias().grad(), {2}, 1e-6));
}

TEST(BatchNorm2d, TrainingUpdatesRunningStatisticsExceptVarianceOfSingleValues) {
  BarchNorm2dImpl norm(2, 1e-5f, 0.5f);
  // Channel 0 holds 1 and 3, channel 1 holds 10 and 20: means 2 and 15, unbiased variances 2 and
  // 50. With momentum 0.5 they are averaged with the starting mean 0 and variance 1. The second
  // batch then moves the means to (1 + 3) / 2 and (7.5 + 5) / 2.
  norm.forward(Variable(make_tensor(Shape({2, 2, 1, 1}), {1, 10, 3, 20}), false));
  EXPECT_TRUE(has_values(norm.running_mean().data(), {1.0, 7.5}, 1e-6));
  EXPECT_TRUE(has_values(norm.running_var().data(), {0.5 + 0.5 * 2, 0.5 + 0.5 * 50}, 1e-6));
  // One value per channel: no unbiased variance, so the running one stays.
  norm.forward(Variable(make_tensor(Shape({1, 2, 1, 1}), {3, 5}), false));
  EXPECT_TRUE(has_values(norm.running_mean().data(), {2.0, 6.25}, 1e-6));
  EXPECT_TRUE(has_values(norm.running_var().data(), {1.5, 25.5}, 1e-6));
}

TEST(BatchNorm2d, RefusesParametersOfAnotherSize) {
  BarchNorm2dImpl norm(3);
  const Variable x(make_tensor(Shape({1, 3, 2, 2}), random_values(12)), true);
  EXPECT_ERROR(
      BarchNorm2dImpl(3).forward(Variable(make_tensor(Shape({2, 4, 5, 5}), random_values(200)), true)),
      " BarchNorm2d input has invalid feature number 3 != 4");
  // The setter takes any size; it is `forward` that compares it with the channels.
  norm.set_running_var(make_tensor(Shape({2}), {1, 1}));
  EXPECT_ERROR(norm.forward(x), "BatchNorm2d running_var holds 2 values for 3 channels");
}

// A layer whose parameters were given other shapes after a gradient was made: forward runs, but the gradient
// made before no longer fits.
struct StaleGradientCase {
  const char* name;
  Shape input;
  std::function<Built()> build;
  const char* message;
};

// Linear's weight goes from [2, 3] to [4, 3] and its bias from [2] to [4], after `read` made a gradient.
Built linear_grown_after(Variable (LinearImpl::*read)() const) {
  auto linear = std::make_shared<LinearImpl>(3, 2);
  // Reading the gradient creates it in the parameter's present shape. `read` thus picks which of
  // the two goes stale, while the other's is first made after the new shapes are set.
  static_cast<void>(((*linear).*read)().grad());
  linear->set_weights(Tensor::ones(TensorProperties(Shape({4, 3}))));
  linear->set_bias(Tensor::zeros(TensorProperties(Shape({4}))));
  return built(linear);
}

const StaleGradientCase kStaleGradientCases[] = {
    {"Conv2dWeight", Shape({1, 2, 3, 3}),
     [] {
       // A weight that reads fewer channels.
       auto conv = std::make_shared<Conv2dImpl>(Conv2dOptions{2, 2, 3, 1, 1, 1, true, 1});
       static_cast<void>(conv->weights().grad());
       conv->set_weights(make_tensor(Shape({2, 1, 3, 3}), random_values(18)));
       return built(conv);
     },
     "The gradient of the weight"},
    {"LinearWeight", Shape({1, 3}), [] { return linear_grown_after(&LinearImpl::weights); },
     "The gradient of the weight"},
    {"LinearBias", Shape({1, 3}), [] { return linear_grown_after(&LinearImpl::bias); },
     "The gradient of the bias"},
};

TEST(Layers, ClosuresRefuseAGradientThatDoesNotFitTheDataBeforeTheyWrite) {
  for (const StaleGradientCase& c : kStaleGradientCases) {
    SCOPED_TRACE(c.name);
    const Built layer = c.build();
    const long count = c.input.numel();
    const Variable x(make_tensor(c.input, random_values(count)), true);
    const Variable y = layer.forward(x);
    std::vector<Values> before;
    // Taken after the forward pass, right before the refusal. In the bias case the weight's
    // gradient still fits, so a closure that wrote the weight before it checked the bias would be
    // caught here.
    for (const Variable& parameter : layer.parameters) before.push_back(values_of(parameter.grad()));
    EXPECT_ERROR(sum(y).backward(), c.message);
    for (std::size_t i = 0; i < before.size(); ++i)
      EXPECT_EQ(values_of(layer.parameters[i].grad()), before[i]);
    EXPECT_TRUE(has_values(x.grad(), Values(static_cast<std::size_t>(count), 0)));
  }
}

TEST(Layers, ParameterHooksRunOncePerPassOnTheCompleteGradient) {
  LinearImpl linear(2, 1);
  std::vector<Values> seen;
  Variable weight = linear.weights();
  weight.register_hook([&](Tensor& g) { seen.push_back(values_of(g)); });
  const Variable x(make_tensor(Shape({1, 2}), {1, 2}), false);
  // The weight reaches the loss along two paths.
  const Variable y = linear.forward(x);
  // The weight's gradient is twice the input, {2, 4}. A hook run per path would have seen {1, 2}
  // first and been called twice.
  sum(y + y).backward();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (Values{2, 4}));
  const Variable a(make_tensor(Shape({1, 2}), {1, 1}), false);
  sum(linear.forward(a)).backward();
  EXPECT_EQ(seen.size(), 2u);
}

// A frozen parameter is left as it is: no closure adds into its gradient, while the input still gets its own.
TEST(Layers, FrozenParametersGetNoGradient) {
  const Where where{device_t::CPU, kF64};
  for (const LayerCase& c : kLayerCases) {
    const Built layer = c.build(where);
    if (layer.parameters.empty()) continue;
    SCOPED_TRACE(c.name);
    // The loop variable is a copy, but freezing it freezes the layer's own parameter.
    for (Variable parameter : layer.parameters) parameter.requires_grad(false);
    const Variable x(where.tensor(c.input, random_values(c.input.numel())), true);
    sum(layer.forward(x)).backward();
    for (const Variable& parameter : layer.parameters)
      EXPECT_TRUE(has_values(parameter.grad(),
                             Values(static_cast<std::size_t>(parameter.data().shape().numel()), 0)));
    EXPECT_TRUE(x.grad().defined());
  }
}

TEST(Layers, ConstructorsRefuseBadSettings) {
  const auto conv = [](long in, long out, Size2d kernel, Size2d stride, long groups) {
    Conv2dImpl(Conv2dOptions{in, out, kernel, stride, 0, 1, true, groups});
  };
  EXPECT_ERROR(conv(2, 2, 3, 1, 0), "groups=0 must be a positive integer.");
  EXPECT_ERROR(conv(3, 6, 3, 1, 2), "in_channels=3 must be divisible by groups=2");
  // One channel over two groups leaves 1 / 2 = 0 channels per group, so the refusal is that of
  // `Shape`; three over two leaves 1 and gets the message about divisibility.
  EXPECT_ERROR(conv(1, 2, 3, 1, 2), "Shape dim can't be zero");
  EXPECT_ERROR(conv(-2, 2, 3, 1, 1), "in_channels=-2 and out_channels=2 must be a positive integer.");
  EXPECT_ERROR(conv(2, 2, 3, 0, 1), "kernel_size, stride and dilation must be at least 1");
  EXPECT_ERROR(conv(2, 2, Size2d(-3, 3), 1, 1), "kernel_size, stride and dilation must be at least 1");
  EXPECT_ERROR(ConvTranspose2dImpl(ConvTranspose2dOptions{2, 2, 3, 2, 0, Size2d(0, 3), 1, true, 1}),
               "output_padding 3 must be < stride 2");
  EXPECT_ERROR(MaxPool2dImpl(MaxPool2dOptions{2, 2, -1, 1}), "padding must not be negative");
  EXPECT_ERROR(AvgPool2dImpl(AvgPool2dOptions{2, 0, 0}),
               "kernel_size, stride and dilation must be at least 1");
  EXPECT_ERROR(LinearImpl(-1, 3), "must not be negative");
  EXPECT_ERROR(LinearImpl(0, 3), "Shape dim can't be zero");
  EXPECT_ERROR(BarchNorm2dImpl(-4), "must not be negative");
  EXPECT_ERROR(
      UpsampleImpl(UpsampleOptions{Size2d(2), ParamArray<2, double>(2.0), UpsampleMode::nearest, false}),
      "Upsample cannot have both size and scale_factor");
  EXPECT_ERROR(UpsampleImpl(UpsampleOptions{std::nullopt, std::nullopt, UpsampleMode::nearest, false}),
               "Upsample requires either size or scale_factor");
  EXPECT_ERROR(
      UpsampleImpl(UpsampleOptions{std::nullopt, ParamArray<2, double>(-1.0), UpsampleMode::nearest, false}),
      "Upsample scale_factor must be finite and not negative");
}

TEST(Layers, InitialisationStaysWithinItsBounds) {
  struct Bounds {
    Variable weight;
    Variable bias;
    double weight_bound;
    double bias_bound;
  };
  const LinearImpl linear(3, 4);
  const Conv2dImpl conv(Conv2dOptions{1, 6, 1, 1, 0, 1, true, 1});
  const ConvTranspose2dImpl transposed(ConvTranspose2dOptions{16, 1, 1, 1, 0, 0, 1, true, 1});
  // The weight bounds are √(6 / n), with n = 3 inputs for Linear and n = 1 for both convolutions.
  // The transposed one has 16 input channels and one output channel, so a bound taken from its
  // inputs would be four times smaller.
  const Bounds cases[] = {{linear.weights(), linear.bias(), std::sqrt(2.0), std::sqrt(2.0 / 3)},
                          {conv.weights(), conv.bias(), std::sqrt(6.0), std::sqrt(2.0)},
                          {transposed.weights(), transposed.bias(), std::sqrt(6.0), 1.0}};
  for (const Bounds& c : cases) {
    // Linear's bias is the only one of shape [4] and is a vector; the convolutions keep theirs as
    // a row.
    EXPECT_EQ(c.bias.data().shape().rang(), c.bias.data().shape() == Shape({4}) ? 1 : 2);
    // The margin covers a bound rounded to single precision, which shifts it by at most about 6e-8
    // of its size.
    for (const double w : values_of(c.weight.data())) EXPECT_LE(std::abs(w), c.weight_bound * (1 + 1e-7));
    for (const double b : values_of(c.bias.data())) EXPECT_LE(std::abs(b), c.bias_bound * (1 + 1e-7));
  }
  EXPECT_EQ(conv.bias().data().shape(), Shape({1, 6}));
}

TEST(Losses, CrossEntropyOfEqualLogits) {
  const Variable input(make_tensor(Shape({2, 2}), {0, 0, 0, 0}), true);
  const Variable target(make_tensor(Shape({2, 1}), {0, 1}, dtype_t::Int32), true);
  const Variable none = cross_entropy_with_logits_none(input, target);
  EXPECT_TRUE(has_values(none.data(), Shape({2, 1}), {std::log(2.0), std::log(2.0)}, 1e-6));
  const Variable loss = cross_entropy_with_logits(input, target);
  EXPECT_TRUE(has_values(loss.data(), {std::log(2.0)}, 1e-6));
  loss.backward();
  // Equal logits give each class probability 0.5. The gradient is (probability - one-hot) / rows:
  // (0.5 - 1) / 2 = -0.25 for the labelled class and 0.5 / 2 = 0.25 for the other. The target asks
  // for a gradient but its integer labels receive none.
  EXPECT_TRUE(has_values(input.grad(), {-0.25, 0.25, 0.25, -0.25}, 1e-6));
  EXPECT_TRUE(has_values(target.grad(), {0, 0}));
}

TEST(Losses, RefuseBadOperands) {
  const Variable logits(make_tensor(Shape({4, 2}), random_values(8)), true);
  const auto target = [](const Shape& shape, const Values& values, dtype_t dtype = dtype_t::Int32) {
    return Variable(make_tensor(shape, values, dtype), false);
  };
  EXPECT_ERROR(cross_entropy_with_logits(Variable(make_tensor(Shape({4}), random_values(4)), true),
                                         target(Shape({4, 1}), {0, 0, 0, 0})),
               "nll_loss_fwd support only 2d probabilites tensors [N,C], given {}[4]");
  EXPECT_ERROR(cross_entropy_with_logits(logits, target(Shape({4, 2}), Values(8, 0))),
               "nll_loss_fwd got incorrect dim value for target class {}[4, 2]");
  EXPECT_ERROR(cross_entropy_with_logits(logits, target(Shape({4, 1}), Values(4, 0), dtype_t::Float32)),
               "nll_loss_fwd support only int32 target tensors, given {}Float32");
  EXPECT_ERROR(cross_entropy_with_logits(logits, target(Shape({3, 1}), Values(3, 0))),
               "nll_loss_fwd got different batch number for tensors, 3 != 4");
  // Two classes allow the labels 0 and 1, so these lie just past either end.
  for (const double bad : {2.0, -1.0})
    EXPECT_ANY_THROW(cross_entropy_with_logits(logits, target(Shape({4, 1}), {0, bad, 1, 0}))) << bad;
  EXPECT_ERROR(bce_loss(Variable(), logits), "bce_loss_fwd failed: undefined variable");
}

TEST(Losses, MeanSquaredError) {
  const Variable a(make_tensor(Shape({2}), {1, 2}), true);
  const Variable b(make_tensor(Shape({2}), {0, 0}), true);
  const Variable loss = MSE(a, b);
  // (1² + 2²) / 2 = 2.5, and the gradient 2 · (a - b) / 2 is the plain difference, with its sign
  // turned for `b`.
  EXPECT_TRUE(has_values(loss.data(), {2.5}, 1e-6));
  loss.backward();
  EXPECT_TRUE(has_values(a.grad(), {1, 2}, 1e-6));
  EXPECT_TRUE(has_values(b.grad(), {-1, -2}, 1e-6));
}

TEST(Layers, ResultsWithoutAutogradHaveNoClosure) {
  LinearImpl linear(2, 2);
  const Variable x(make_tensor(Shape({1, 2}), {1, 2}), true);
  Variable y;
  {
    NoGradGuard no_grad;
    y = linear.forward(x);
  }
  // `requires_grad` alone does not show that a graph was recorded. The sum is built after the
  // guard ends and does run backward, but it stops at `y`, so the weight and the input keep zero
  // gradients.
  EXPECT_TRUE(y.requires_grad());
  sum(y).backward();
  EXPECT_TRUE(has_values(linear.weights().grad(), {0, 0, 0, 0}));
  EXPECT_TRUE(has_values(x.grad(), {0, 0}));
}

}  // namespace
}  // namespace quorl::test
