/*
 * Checks the gradients of backward passes against numeric ones, one table entry per test. The test
 * fills inputs with random values, runs the operation twice into one weighted loss and calls
 * `backward`. It then moves one input element at a time up and down, lets `loss_of` recompute the
 * loss without a graph, and compares the slope with the stored gradient. A new operation needs
 * just a new entry in `kCases`.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quorl/quorl.h"
#include "support/gradients.h"
#include "support/tensors.h"

// Every differentiable operation against central differences of a random weighted sum of its result.
namespace quorl {
namespace {

using test::Layout;
using test::Values;

// The error of a central difference shrinks with the square of the step, about 1e-12 here, while
// rounding in doubles is divided by the step, about 1e-10. Both stay well below the tolerance; a
// much smaller step would let rounding take over.
constexpr double kStep = 1e-6;
constexpr double kTolerance = 1e-6;

// One operand: its elements are drawn between `low` and `high` and then stored in the given
// layout. Divisors use 1 to 2 and the base of a square root 0.5 to 2, which keeps them away from
// 0, where the slope has no finite value.
struct Input {
  Shape shape;
  Layout layout = Layout::Dense;
  double low = -1;
  double high = 1;
};

using Inputs = std::vector<Variable>;

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
struct Case {
  std::string name;
  std::vector<Input> inputs;
  std::function<Variable(const Inputs&)> function;
};

// Lets GoogleTest print a failing parameter by name instead of as raw bytes.
std::ostream& operator<<(std::ostream& stream, const Case& c) { return stream << c.name; }

Tensor f64(const Shape& shape, const Values& values) {
  return test::make_tensor(shape, values, dtype_t::Float64);
}

// An operand that takes no gradient: weights, masks and indices.
Variable constant(const Shape& shape, const Values& values, dtype_t dtype = dtype_t::Float64) {
  return Variable(test::make_tensor(shape, values, dtype), false);
}

// The loss of `c` on inputs with these elements and the case's layouts; `weights` has the result's shape.
double loss_of(const Case& c, const std::vector<Values>& elements, const Values& weights) {
  // The numeric side needs values alone; with gradients off, no parents or closures are recorded
  // for the many calls.
  NoGradGuard no_grad;
  Inputs inputs;
  for (std::size_t i = 0; i < c.inputs.size(); ++i)
    inputs.emplace_back(test::with_layout(f64(c.inputs[i].shape, elements[i]), c.inputs[i].layout), false);
  const Values out = test::values_of(c.function(inputs).data());
  double loss = 0;
  for (std::size_t i = 0; i < out.size(); ++i) loss += out[i] * weights[i];
  return loss;
}

// Holds no state; it exists to carry the `Case` parameter.
class Gradient : public testing::TestWithParam<Case> {};

// The operation is used twice in one graph, each result weighed by its own weights, so that a gradient that
// shares elements with another one or with the incoming gradient shows.
TEST_P(Gradient, MatchesCentralDifferences) {
  const Case& c = GetParam();
  std::vector<Values> elements;
  Inputs inputs;
  for (const Input& input : c.inputs) {
    // The plain values are kept beside the tensors, so that `loss_of` can rebuild every input with
    // one element changed.
    elements.push_back(test::random_values(input.shape.numel(), input.low, input.high));
    inputs.emplace_back(test::with_layout(f64(input.shape, elements.back()), input.layout), true);
  }
  const Variable first = c.function(inputs);
  const Variable second = c.function(inputs);
  const Shape& out_shape = first.data().shape();
  const Values first_weights = test::random_values(out_shape.numel(), 0.5, 1.5);
  const Values second_weights = test::random_values(out_shape.numel(), 0.5, 1.5);
  // A rank-0 result is weighted by a scalar, because no tensor factory makes shape [].
  const auto weighed = [&out_shape](const Variable& out, const Values& w) {
    // A rank-0 result has one element, hence one weight, `w[0]`.
    return out_shape.rang() == 0 ? sum(out * w[0]) : sum(out * constant(out_shape, w));
  };
  const Variable loss = weighed(first, first_weights) + weighed(second, second_weights);
  loss.backward();
  EXPECT_TRUE(test::gradients_are_separate(loss));
  // The loss is the sum of out * w1 plus the sum of out * w2, which equals the sum of out * (w1 +
  // w2). The numeric side can therefore run the operation once with the added weights.
  Values weights = first_weights;
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] += second_weights[i];

  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // Stops the test at a wrong shape, before elements are compared by position.
    ASSERT_EQ(inputs[i].grad().shape(), inputs[i].data().shape()) << "input " << i;
    Values expected(elements[i].size());
    for (std::size_t j = 0; j < elements[i].size(); ++j) {
      // A fresh copy for each element, so exactly one value differs from the inputs of the
      // backward pass.
      std::vector<Values> moved = elements;
      moved[i][j] += kStep;
      const double up = loss_of(c, moved, weights);
      // The element stands at x + step, so taking off two steps leads to x - step, and the two
      // losses lie 2 * step apart.
      moved[i][j] -= 2 * kStep;
      const double down = loss_of(c, moved, weights);
      expected[j] = (up - down) / (2 * kStep);
    }
    EXPECT_TRUE(test::has_values(inputs[i].grad(), expected, kTolerance)) << "input " << i;
  }
}

// Broadcast over the rows of a [2, 3] input, this keeps columns 0 and 2 of each, four elements in
// all.
Variable row_mask() { return constant({3}, {1, 0, 1}, dtype_t::Bool); }
// Along dimension 1, row 0 takes columns 0 and 2 and row 1 takes column 1 twice, so that element
// must receive the sum of two weights.
Variable gather_index() { return constant({2, 2}, {0, 2, 1, 1}, dtype_t::Int32); }

// Many entries multiply the result by a constant or by the input again. The gradient reaching the
// operation then differs from the plain weights, and the input collects contributions from more
// than one path.
const Case kCases[] = {
    // Arithmetic, with broadcast operands and views.
    {"add_broadcast", {{{2, 3}}, {{3}}}, [](const Inputs& v) { return v[0] + v[1]; }},
    {"add_sub_same_shape", {{{2, 3}}, {{2, 3}}}, [](const Inputs& v) { return (v[0] + v[1]) - v[1] * 2.0; }},
    {"sub_broadcast_both", {{{2, 1}}, {{1, 3}}}, [](const Inputs& v) { return v[0] - v[1]; }},
    {"mul_transposed", {{{3, 2}, Layout::Transposed}, {{3, 2}}}, [](const Inputs& v) { return v[0] * v[1]; }},
    {"mul_same_input", {{{4}}}, [](const Inputs& v) { return v[0] * v[0]; }},
    {"div_offset",
     {{{3, 2}, Layout::Offset}, {{2}, Layout::Dense, 1, 2}},
     [](const Inputs& v) { return v[0] / v[1]; }},
    {"div_broadcast_numerator",
     {{{2}}, {{3, 2}, Layout::Dense, 1, 2}},
     [](const Inputs& v) { return v[0] / v[1]; }},
    {"scalar_forms",
     {{{2, 3}, Layout::Stepped, 1, 2}},
     [](const Inputs& v) { return (v[0] + 2.0) * (v[0] - 0.5) + (3.0 - v[0]) / 4.0 + 2.0 / v[0]; }},
    {"exp", {{{2, 3}, Layout::Reversed}}, [](const Inputs& v) { return exp(v[0]); }},
    {"pow_square", {{{5}}}, [](const Inputs& v) { return pow(v[0], 2.0); }},
    {"pow_root", {{{5}, Layout::Dense, 0.5, 2}}, [](const Inputs& v) { return pow(v[0], 0.5); }},
    {"pow_zero", {{{5}}}, [](const Inputs& v) { return pow(v[0], 0.0) * v[0]; }},
    // Reductions.
    {"sum_all", {{{2, 3}, Layout::Transposed}}, [](const Inputs& v) { return sum(v[0]); }},
    {"sum_dim", {{{2, 3}}}, [](const Inputs& v) { return sum(v[0], -1, false); }},
    {"sum_keepdim", {{{2, 3}}}, [](const Inputs& v) { return sum(v[0], 0, true); }},
    {"sum_vector_to_rank0", {{{4}}}, [](const Inputs& v) { return sum(v[0], 0, false); }},
    {"mean_all", {{{2, 3}, Layout::Offset}}, [](const Inputs& v) { return mean(v[0]); }},
    {"mean_dim", {{{2, 3}}}, [](const Inputs& v) { return mean(v[0], 1, false); }},
    {"mean_vector_to_rank0", {{{4}}}, [](const Inputs& v) { return mean(v[0], 0, false); }},
    // Products.
    {"matmul_matrix_matrix", {{{2, 3}}, {{3, 4}}}, [](const Inputs& v) { return matmul(v[0], v[1]); }},
    {"matmul_vector_vector", {{{3}}, {{3}}}, [](const Inputs& v) { return matmul(v[0], v[1]); }},
    {"matmul_vector_matrix", {{{3}}, {{3, 4}}}, [](const Inputs& v) { return matmul(v[0], v[1]); }},
    {"matmul_matrix_vector", {{{2, 3}}, {{3}}}, [](const Inputs& v) { return matmul(v[0], v[1]); }},
    {"matmul_batch_matrix",
     {{{5, 2, 3}}, {{3, 4}, Layout::Transposed}},
     [](const Inputs& v) { return matmul(v[0], v[1]); }},
    {"matmul_vector_batch", {{{3}}, {{5, 3, 4}}}, [](const Inputs& v) { return matmul(v[0], v[1]); }},
    {"matmul_broadcast_batches",
     {{{5, 2, 3}}, {{2, 5, 3, 4}}},
     [](const Inputs& v) { return matmul(v[0], v[1]); }},
    // Shapes.
    {"clone", {{{2, 3}, Layout::Offset}}, [](const Inputs& v) { return v[0].clone() * v[0]; }},
    {"squeeze_unsqueeze", {{{2, 1, 3}}}, [](const Inputs& v) { return v[0].squeeze(1).unsqueeze(0) * v[0]; }},
    {"reshape_flatten",
     {{{2, 3}}},
     [](const Inputs& v) {
       // The -1 stands for the size that is left: 6 elements / 3 = 2.
       return v[0].reshape({3, -1}).flatten() * 2.0;
     }},
    {"expand",
     {{{2, 1}}},
     [](const Inputs& v) {
       // The input also enters the product directly, so its gradient is reduced back to [2, 1] on
       // two paths.
       return v[0].expand({4, 2, 3}) * v[0];
     }},
    {"transpose", {{{2, 3}, Layout::Transposed}}, [](const Inputs& v) { return v[0].transpose(0, 1) * 3.0; }},
    {"permute",
     {{{2, 3, 4}}},
     [](const Inputs& v) {
       // This order is not its own inverse. The result is [4, 2, 3]; applying {2, 0, 1} again
       // would give [3, 4, 2], so the backward step has to use {1, 2, 0} to return to [2, 3, 4].
       return v[0].permute({2, 0, 1}) * 3.0;
     }},
    // Library functions.
    {"softmax", {{{2, 3}, Layout::Transposed}}, [](const Inputs& v) { return softmax(v[0], -1); }},
    {"softmax_dim0", {{{3, 2}}}, [](const Inputs& v) { return v[0].softmax(0); }},
    {"atan", {{{2, 3}, Layout::Offset, -3, 3}}, [](const Inputs& v) { return atan(v[0]); }},
    {"clamp", {{{8}}}, [](const Inputs& v) { return clamp(v[0], -0.5, 0.5); }},
    {"clamp_min_max", {{{8}}}, [](const Inputs& v) { return clamp_min(v[0], -0.5) * clamp_max(v[0], 0.5); }},
    {"minimum_broadcast", {{{2, 3}}, {{3}}}, [](const Inputs& v) { return minimum(v[0], v[1]); }},
    {"maximum_broadcast",
     {{{2, 1}}, {{2, 3}, Layout::Transposed}},
     [](const Inputs& v) { return maximum(v[0], v[1]); }},
    {"masked_select_broadcast_mask",
     {{{2, 3}, Layout::Offset}},
     [](const Inputs& v) { return masked_select(v[0], row_mask()); }},
    {"gather", {{{2, 3}}}, [](const Inputs& v) { return gather(v[0], 1, gather_index()); }},
    {"cat",
     {{{2, 3}}, {{1, 3}, Layout::Offset}},
     [](const Inputs& v) {
       // The first input fills rows 0 to 1 and 3 to 4 of the result, and both parts must add up in
       // its gradient.
       return cat({v[0], v[1], v[0]}, -2);
     }},
    {"stack",
     {{{3}}, {{3}}},
     [](const Inputs& v) {
       // For `stack`, -1 names the new last dimension, so two [3] vectors become [3, 2].
       return stack({v[0], v[1]}, -1);
     }},
    {"split_pieces",
     {{{5, 2}}},
     [](const Inputs& v) {
       // The middle piece is left out, so row 2 must get a gradient of 0, and the others are
       // joined in reverse order.
       const std::vector<Variable> pieces = v[0].split({2, 1, 2}, 0);
       return cat({pieces[2] * 2.0, pieces[0]}, 0);
     }},
    {"chunk_columns",
     {{{2, 5}, Layout::Transposed}},
     [](const Inputs& v) {
       // Five columns in two chunks split into 3 and 2. Squaring just the first makes a swap of
       // the two gradients visible.
       const std::vector<Variable> pieces = v[0].chunk(2, 1);
       return cat({pieces[1], pieces[0] * pieces[0]}, 1);
     }},
};

// Makes one test per table entry, named after the entry.
INSTANTIATE_TEST_SUITE_P(EveryOperation, Gradient, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace quorl
