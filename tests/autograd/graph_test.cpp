/*
 * Pins down how the autograd graph behaves around the operations themselves: how passes accumulate
 * on leaves, when hooks run, who keeps nodes alive, what gradient mode changes, and which messages
 * refusals carry. Most tests build a small graph from `leaf`, run `backward` and compare with
 * gradients worked out by hand. A few call a node's `backward_fn_` directly to hand it a chosen
 * incoming gradient. Copies of a `Variable` share one node, which the tests use to change a const
 * variable through a second handle.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "quorl/quorl.h"
#include "support/errors.h"
#include "support/tensors.h"

namespace quorl {
namespace {

using test::has_values;
using test::Values;

Variable leaf(const Shape& shape, const Values& values, bool requires_grad = true,
              dtype_t dtype = dtype_t::Float64) {
  return Variable(test::make_tensor(shape, values, dtype), requires_grad);
}

// The gradient of the sum of x * x is 2x = {2, 4}. The second pass must add exactly that again: if
// the product kept its gradient from the first pass, more would flow back and the leaf would
// exceed {4, 8}.
TEST(Backward, EachPassAddsOnePassToLeaves) {
  const Variable x = leaf({2}, {1, 2});
  const Variable loss = sum(x * x);
  loss.backward();
  EXPECT_TRUE(has_values(x.grad(), {2}, {2, 4}));
  loss.backward();
  EXPECT_TRUE(has_values(x.grad(), {2}, {4, 8}));
}

// The first loss leaves a gradient on the trunk, which must not leak into the second. With trunk =
// 3x the second loss is the sum of 9x², so x gets 18x = {18, 36}.
TEST(Backward, SharedTrunkCountsEachLossOnce) {
  const Variable x = leaf({2}, {1, 2});
  const Variable trunk = x * 3.0;
  sum(trunk).backward();
  // `zero_grad` needs a non-const handle; `y` refers to the same node as `x`, so this clears the
  // gradient of `x`.
  Variable y = x;
  y.zero_grad();
  sum(trunk * trunk).backward();
  EXPECT_TRUE(has_values(x.grad(), {2}, {18, 36}));
}

// The two branches contribute 2 and 3. The hook must wait for both and see 5, and its change in
// place, times 10, is what the leaf stores. Running once per branch would show 2 calls.
TEST(Backward, LeafHookRunsOnceOnTheFullSumInADiamond) {
  const Variable a = leaf({2}, {1, 2});
  Variable hooked = a;
  int calls = 0;
  Values seen;
  hooked.register_hook([&](Tensor& grad) {
    ++calls;
    seen = test::values_of(grad);
    grad.mul_(10.0);
  });
  sum(a * 2.0 + a * 3.0).backward();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, (Values{5, 5}));
  EXPECT_TRUE(has_values(a.grad(), {50, 50}));
}

TEST(Backward, HookThatHoldsItsVariableWeaklyLetsTheGraphGo) {
  std::weak_ptr<detail::VariableImpl> watch;
  {
    const Variable x = leaf({2}, {1, 2});
    Variable y = x * 2.0;
    // Capturing y itself would make y own itself through its hook.
    y.register_hook([node = std::weak_ptr(y.impl())](Tensor& grad) {
      if (const auto live = node.lock()) grad = grad * live->data;
    });
    sum(y).backward();
    EXPECT_TRUE(has_values(x.grad(), {2}, {4, 8}));
    watch = y.impl();
  }
  // The scope has ended, so nothing but a cycle of owners could still hold the node.
  EXPECT_TRUE(watch.expired());
}

// A hook that registers another one changes the hook list while it is being run. The first pass
// must leave the new hook alone; the second runs it once and registers one more, which waits in
// turn.
TEST(Backward, HookRegisteredDuringThePassRunsFromTheNextOne) {
  Variable x = leaf({1}, {1});
  int later = 0;
  x.register_hook([&](Tensor&) { x.register_hook([&](Tensor&) { ++later; }); });
  const Variable loss = sum(x * 2.0);
  loss.backward();
  EXPECT_EQ(later, 0);
  loss.backward();
  EXPECT_EQ(later, 1);
}

// The seed stored on the root has shape [1, 1], but the closure of `permute` has to undo a
// permutation of three dimensions. It must therefore be given a gradient in the shape of the
// root's data, [1, 1, 1].
TEST(Backward, RootClosureSeesTheRootsShape) {
  const Variable x = leaf({1, 1, 1}, {4});
  const Variable root = x.permute({2, 0, 1});
  root.backward();
  EXPECT_TRUE(has_values(x.grad(), Shape{1, 1, 1}, {1}));
  EXPECT_EQ(root.grad().shape(), (Shape{1, 1}));
}

// Covers results of shape [], which come from reducing or squeezing the last remaining dimension.
TEST(Backward, RankZeroResultsRunBothWays) {
  const Variable x = leaf({3}, {1, 2, 3});
  const Variable total = sum(x, 0, false);
  EXPECT_EQ(total.data().shape(), Shape());
  EXPECT_EQ(total.grad().shape(), Shape());
  // The clone hangs on `total`, so its later pass runs back through a second rank-0 node. It adds
  // 2 to the 1/3 that `mean` left, giving 7/3.
  const Variable copy = total.clone();
  mean(x, 0, false).backward();
  EXPECT_TRUE(has_values(x.grad(), {3}, {1.0 / 3, 1.0 / 3, 1.0 / 3}, 1e-15));
  (copy * 2.0).backward();
  EXPECT_TRUE(has_values(x.grad(), {3}, {7.0 / 3, 7.0 / 3, 7.0 / 3}, 1e-15));

  // Here the rank-0 value comes from a view, and the gradient must return to shape [1].
  const Variable one = leaf({1}, {5});
  const Variable squeezed = one.squeeze(0);
  EXPECT_EQ(squeezed.data().shape(), Shape());
  (squeezed * 3.0).backward();
  EXPECT_TRUE(has_values(one.grad(), Shape{1}, {3}));
}

// Walking or freeing 200000 linked nodes by recursion could exhaust the stack, so both have to
// work iteratively.
TEST(Backward, LongChainRunsAndIsReleased) {
  constexpr int kLength = 200000;
  const Variable x = leaf({1}, {0});
  {
    // `y` holds the sole handle to the end of the chain; leaving this scope releases all its nodes
    // at once.
    Variable y = x;
    for (int i = 0; i < kLength; ++i) y = y + 1.0;
    y.backward();
    EXPECT_TRUE(has_values(y.data(), {kLength}));
  }
  EXPECT_TRUE(has_values(x.grad(), Shape{1}, {1}));
}

TEST(Backward, Refusals) {
  const Variable x = leaf({2}, {1, 2});
  EXPECT_ERROR((x * 2.0).backward(),
               "Variable::backward failed: grad can be implicitly created only for scalar outputs");
  // The refused pass must leave the gradient as it was, still zero.
  EXPECT_TRUE(has_values(x.grad(), {0, 0}));
  const Variable loss = sum(x);
  {
    // The guard lives in its own scope, so gradients are on again for the checks below.
    NoGradGuard no_grad;
    EXPECT_ERROR(loss.backward(), "Variable::backward failed: auto gradient is disabled");
  }
  EXPECT_ERROR(Variable().backward(), "Variable is not defined!");
  EXPECT_ERROR(Variable().grad(), "Variable is not defined!");
  EXPECT_ERROR(x + Variable(), "Variable is not defined!");
  // A node that requires a gradient needs data to shape it.
  EXPECT_ERROR(Variable(Tensor(), true), "Tensor is not defined!");
  EXPECT_ERROR(Variable(Tensor(), {x}, "op", true), "Tensor is not defined!");
}

// Calling `backward` on a leaf that needs no gradient is allowed. There is nothing to propagate,
// and the seed, of shape [1, 1], is stored although the data has shape [1].
TEST(Backward, LeafWithoutGradientGetsOnlyTheSeed) {
  const Variable x = leaf({1}, {3}, false);
  x.backward();
  EXPECT_TRUE(has_values(x.grad(), Shape{1, 1}, {1}));
}

// `loss` builds a new graph on each call, because every case runs on two different leaves.
struct SwitchedLeafCase {
  const char* name;
  Shape shape;
  std::function<Variable(const Variable&)> loss;
  /// Layer parameters, whose gradients are released before the run on the switched leaf.
  std::vector<Variable> parameters = {};
};

// A leaf whose flag is switched on after it was made, like a parameter whose gradient was released, has no
// gradient tensor until its first contribution arrives, in whatever form that contribution takes; then it
// holds what a leaf made requiring grad holds.
TEST(Backward, LeafSwitchedOnLaterGetsTheSameGradient) {
  const Variable w = leaf({3, 2}, {1, -2, 3, 0.5, -1, 2}, false, dtype_t::Float32);
  // The lambdas below copy the shared pointers, so both runs of a case go through the same layer
  // and the same weights.
  const auto conv = std::make_shared<Conv2dImpl>(Conv2dOptions{2, 3, 3, 1, 1, 1, true, 1});
  const auto deconv =
      std::make_shared<ConvTranspose2dImpl>(ConvTranspose2dOptions{2, 3, 3, 2, 1, 1, 1, true, 1});
  const auto linear = std::make_shared<LinearImpl>(3, 2);
  const auto norm = std::make_shared<BarchNorm2dImpl>(2);
  const SwitchedLeafCase cases[] = {
      {"times a scalar", {2, 3}, [](const Variable& x) { return sum(x * 2.0); }},
      {"two contributions", {2, 3}, [](const Variable& x) { return sum(x * x + x); }},
      {"subtracted from a scalar", {2, 3}, [](const Variable& x) { return sum(1.0 - x); }},
      {"exp", {2, 3}, [](const Variable& x) { return sum(exp(x)); }},
      {"split, one piece reached", {2, 3}, [](const Variable& x) { return sum(x.split(1, 0)[0] * 2.0); }},
      {"chunk",
       {2, 4},
       [](const Variable& x) {
         // One piece is squared and the other is not, so the two halves of the leaf receive
         // different gradients.
         const std::vector<Variable> pieces = x.chunk(2, 1);
         return sum(pieces[0] * pieces[0]) + sum(pieces[1]);
       }},
      {"cat",
       {2, 3},
       [](const Variable& x) {
         return sum(cat({x, x * 3.0}, 0) * 2.0);
       }},
      {"shape members", {2, 3}, [](const Variable& x) { return sum(x.transpose(0, 1).reshape({6}) * 3.0); }},
      {"matmul", {2, 3}, [w](const Variable& x) { return sum(matmul(x, w)); }},
      {"softmax", {2, 3}, [](const Variable& x) { return sum(softmax(x, 1) * x); }},
      {"conv2d",
       {1, 2, 4, 4},
       [conv](const Variable& x) { return sum(conv->forward(x) * 2.0); },
       conv->parameters()},
      {"conv_transpose2d",
       {1, 2, 3, 3},
       [deconv](const Variable& x) { return sum(deconv->forward(x) * 2.0); },
       deconv->parameters()},
      {"linear",
       {2, 3},
       [linear](const Variable& x) { return sum(linear->forward(x) * 2.0); },
       linear->parameters()},
      {"batchnorm2d",
       {2, 2, 2, 2},
       [norm](const Variable& x) { return sum(norm->forward(x) * x); },
       {norm->weights(), norm->bias()}},
  };
  // The gradients of the leaf and of the parameters; an empty list for one that has none.
  const auto gradients = [](const Variable& x, const std::vector<Variable>& parameters) {
    // Parameters come first and the leaf last, in the same order for both runs, so the lists can
    // be compared whole.
    std::vector<Values> result;
    result.reserve(parameters.size() + 1);
    for (const Variable& v : parameters)
      result.push_back(v.grad().defined() ? test::values_of(v.grad()) : Values());
    result.push_back(x.grad().defined() ? test::values_of(x.grad()) : Values());
    return result;
  };
  for (const SwitchedLeafCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both leaves are made from this one tensor, so differing gradients can come only from how the
    // leaf was set up.
    const Tensor data = test::make_tensor(c.shape, test::random_values(c.shape.numel()));
    const Variable fresh(data, true);
    // Clears what creation or an earlier run left, so that the expected values hold one pass. The
    // loop copies the handle because the list is const; the node is shared.
    for (Variable parameter : c.parameters) parameter.zero_grad();
    c.loss(fresh).backward();
    const std::vector<Values> expected = gradients(fresh, c.parameters);

    Variable switched(data, false);
    switched.requires_grad(true);
    // Switching the flag on creates no gradient tensor, which is the state this test needs.
    EXPECT_FALSE(switched.grad().defined());
    // Puts the parameters into the same state: an undefined gradient, not one filled with zeros.
    for (Variable parameter : c.parameters) parameter.grad() = Tensor();
    EXPECT_NO_THROW(c.loss(switched).backward());
    // Compared exactly, without a tolerance, since both runs do the same arithmetic on the same
    // data.
    EXPECT_EQ(gradients(switched, c.parameters), expected);
  }
}

// `a` needs no gradient, so the product records `b` as its one parent. A result that requires a
// gradient has a zero-filled one from the start, before any pass.
TEST(Variable, ResultsAndParents) {
  const Variable a = leaf({2}, {1, 2}, false);
  const Variable b = leaf({2}, {3, 4});
  const Variable product = a * b;
  EXPECT_TRUE(product.requires_grad());
  EXPECT_TRUE(has_values(product.grad(), {2}, {0, 0}));
  ASSERT_EQ(product.impl()->parents.size(), 1u);
  EXPECT_EQ(product.impl()->parents[0], b.impl());
  EXPECT_TRUE(product.impl()->backward_fn_);

  // With gradients off, the result still carries the flag and a zero gradient, but no parents and
  // no closure, so a pass could not go past it.
  NoGradGuard no_grad;
  const Variable off = a * b;
  EXPECT_TRUE(off.requires_grad());
  EXPECT_TRUE(has_values(off.grad(), {0, 0}));
  EXPECT_TRUE(off.impl()->parents.empty());
  EXPECT_FALSE(off.impl()->backward_fn_);
}

// A new thread starts with gradients on, whatever the guard has set in this one. The thread is
// joined in the same statement, so `other` is final before it is read.
TEST(Variable, GradModeIsPerThread) {
  NoGradGuard no_grad;
  bool other = false;
  std::thread([&] { other = autograd_is_enabled(); }).join();
  EXPECT_TRUE(other);
  EXPECT_FALSE(autograd_is_enabled());
}

// A gradient must not copy the strides of its view. The expanded tensor shows two stored elements
// at six positions; its gradient needs six elements of its own, or the contributions of the three
// rows would pile up on shared ones.
TEST(Variable, GradientsOfViewsAreDenseAndSeparate) {
  const Tensor base = test::make_tensor({4}, {1, 2, 3, 4}, dtype_t::Float64);
  const Variable sliced(base.index({indexing::Slice{1, 3}}), true);
  const Variable expanded(test::make_tensor({1, 2}, {1, 2}, dtype_t::Float64).expand({3, 2}), true);
  sum(sliced * 2.0).backward();
  sum(expanded * 3.0).backward();
  EXPECT_TRUE(sliced.grad().properties().is_dense());
  EXPECT_TRUE(has_values(sliced.grad(), {2}, {2, 2}));
  EXPECT_TRUE(has_values(expanded.grad(), {3, 2}, {3, 3, 3, 3, 3, 3}));
}

// `zero_grad` has to put a new tensor in place instead of overwriting the old one, because
// `earlier` still holds {2, 2} afterwards.
TEST(Variable, ZeroGradDetachAndPrint) {
  Variable x = leaf({2}, {1, 2});
  sum(x * 2.0).backward();
  const Tensor earlier = x.grad();
  x.zero_grad();
  EXPECT_TRUE(has_values(x.grad(), {0, 0}));
  EXPECT_TRUE(has_values(earlier, {2, 2}));

  Variable detached = x.detach();
  EXPECT_FALSE(detached.requires_grad());
  EXPECT_FALSE(detached.grad().defined());
  // Detaching drops the gradient and the flag but shares the data, so this addition shows in `x`.
  detached.data().add_(1.0);
  EXPECT_TRUE(has_values(x.data(), {2, 3}));

  EXPECT_EQ(Variable().to_string(), "");
  const std::string text = detached.to_string();
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(text.rfind("op: variable\nrequires grad: false\ndata shape: [2]\ndata: ", 0), 0u) << text;
  EXPECT_EQ(text.find("grad"), text.find("grad: false"));
}

// `a` wins at 1, 3 and 2, where the 3 is a tie. The other three positions go to `b`, one in each
// column, so its broadcast gradient sums to {1, 1, 1}.
TEST(Routing, MinimumSendsTiesToTheFirstInputAndSumsBroadcasts) {
  const Variable a = leaf({2, 3}, {1, 5, 3, 4, 2, 6});
  const Variable b = leaf({3}, {3, 3, 3});
  sum(minimum(a, b)).backward();
  EXPECT_TRUE(has_values(a.grad(), {2, 3}, {1, 0, 1, 0, 1, 0}));
  EXPECT_TRUE(has_values(b.grad(), {3}, {1, 1, 1}));
}

// Taking the sign of a - b would fail here: infinity minus infinity is NaN, although the values
// tie and `a` should win. A comparison with NaN is false, so both positions holding one go to `b`.
TEST(Routing, ExtremaCompareValuesNotDifferences) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const Variable a = leaf({4}, {kInf, kNaN, 1, 2});
  const Variable b = leaf({4}, {kInf, 1, kNaN, 2});
  sum(maximum(a, b)).backward();
  EXPECT_TRUE(has_values(a.grad(), {1, 0, 0, 1}));
  EXPECT_TRUE(has_values(b.grad(), {0, 1, 1, 0}));

  // In UInt8, 0 - 250 wraps to 6 and would make the smaller value look larger.
  const Variable small = leaf({2}, {0, 200}, true, dtype_t::UInt8);
  const Variable large = leaf({2}, {250, 10}, true, dtype_t::UInt8);
  const Variable out = minimum(small, large);
  // Calling the closure directly seeds both elements with 1 in the operands' own type.
  out.impl()->backward_fn_(test::make_tensor({2}, {1, 1}, dtype_t::UInt8));
  EXPECT_TRUE(has_values(small.grad(), {1, 0}));
  EXPECT_TRUE(has_values(large.grad(), {0, 1}));
}

// Row 0 picks column 0 twice and gets {2, 0}; row 1 picks columns 1 and 0 and gets {1, 1}. An
// overwriting scatter would leave 1 in the first place. The index asks for a gradient, yet its
// gradient stays zero.
TEST(Routing, GatherAccumulatesRepeatedIndices) {
  const Variable x = leaf({2, 2}, {1, 2, 3, 4});
  const Variable index(test::make_tensor({2, 2}, {0, 0, 1, 0}, dtype_t::Int32), true);
  sum(gather(x, 1, index)).backward();
  EXPECT_TRUE(has_values(x.grad(), {2, 2}, {2, 0, 1, 1}));
  EXPECT_TRUE(has_values(index.grad(), {0, 0, 0, 0}));
}

// The missing bound must act as infinity, not as the largest finite value, or an infinite input
// would be changed and lose its gradient. Each element passes through exactly one of the two
// clamps, so its gradient is 1.
TEST(Routing, OneSidedClampIsOpenToInfinity) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (const dtype_t dtype : test::kFloatTypes) {
    const Variable x = leaf({3}, {-kInf, 0.5, kInf}, true, dtype);
    const Variable low = clamp_min(x, 0.0);
    const Variable high = clamp_max(x, 0.0);
    EXPECT_TRUE(has_values(low.data(), {0, 0.5, kInf}));
    EXPECT_TRUE(has_values(high.data(), {-kInf, 0, 0}));
    sum(low + high).backward();
    EXPECT_TRUE(has_values(x.grad(), {1, 1, 1})) << dtype;
  }
}

// The formula p * x^(p - 1) at p = 0 and x = 0 would be 0 times infinity, which is NaN; the
// expected gradient is 0.
TEST(Routing, PowOfZeroAndUnsignedExponents) {
  const Variable x = leaf({2}, {0, 2});
  sum(pow(x, 0.0)).backward();
  EXPECT_TRUE(has_values(x.grad(), {0, 0}));
  // An unsigned 0 must not become 4294967295 on the way to p - 1.
  const Variable y = leaf({2}, {3, 2});
  sum(pow(y, 1u)).backward();
  EXPECT_TRUE(has_values(y.grad(), {1, 1}));
}

TEST(Routing, DivisionGradientsStayFiniteForTinyAndHugeDivisors) {
  // Squared, the first divisor is 1e-60, which Float32 rounds to 0, and the second 1e50, which
  // becomes infinity.
  for (const double divisor : {1e-30, 1e25}) {
    // d(a / b) = 1 / b and -a / b², both finite in Float32 for a = b although b² is not.
    const Variable a = leaf({1}, {divisor}, true, dtype_t::Float32);
    const Variable b = leaf({1}, {divisor}, true, dtype_t::Float32);
    sum(a / b).backward();
    EXPECT_TRUE(has_values(a.grad(), {1 / divisor}, 1e-6));
    EXPECT_TRUE(has_values(b.grad(), {-1 / divisor}, 1e-6)) << divisor;
  }
}

// The count 256 converted to Int8 is 0. The closure must report this before it divides, as an
// integer division by zero would be undefined. It is called directly to pass it an Int8 gradient.
TEST(Routing, MeanOfAnInt8CountThatWrapsToZero) {
  const Variable x(Tensor::ones(TensorProperties({256}, device_t::CPU, dtype_t::Int8)), true);
  const Variable m = mean(x, 0, true);
  EXPECT_ERROR(m.impl()->backward_fn_(test::make_tensor({1}, {1}, dtype_t::Int8)),
               "mean backward failed: division by zero (numel == 0)");
}

// `piece` is read in two ways: as the length of each piece for `split`, and as the number of
// pieces asked for by `chunk`.
struct SplitCase {
  long size;
  long piece;
  std::vector<long> split_sizes;
  std::vector<long> chunk_sizes;
};

TEST(Merge, SplitAndChunkSizes) {
  // `chunk` rounds the length up: 10 in 3 chunks gives length 4, so 4, 4 and 2. This can yield
  // fewer chunks than asked: 6 chunks give length 2 and just five pieces.
  const SplitCase cases[] = {
      {10, 3, {3, 3, 3, 1}, {4, 4, 2}},         {10, 5, {5, 5}, {2, 2, 2, 2, 2}},
      {10, 20, {10}, std::vector<long>(10, 1)}, {10, 4, {4, 4, 2}, {3, 3, 3, 1}},
      {10, 6, {6, 4}, {2, 2, 2, 2, 2}},
  };
  const Variable x(Tensor::zeros(TensorProperties({10})), true);
  for (const SplitCase& c : cases) {
    std::vector<long> split_sizes;
    for (const Variable& piece : split(x, c.piece, 0)) split_sizes.push_back(piece.data().shape().dim(0));
    std::vector<long> chunk_sizes;
    for (const Variable& piece : chunk(x, c.piece, -1)) chunk_sizes.push_back(piece.data().shape().dim(0));
    EXPECT_EQ(split_sizes, c.split_sizes) << c.piece;
    EXPECT_EQ(chunk_sizes, c.chunk_sizes) << c.piece;
  }
  // Huge counts must not overflow into a wrong piece count.
  constexpr long kHuge = std::numeric_limits<long>::max();
  // Rounding up by adding the divisor before dividing would overflow here. A huge length gives one
  // whole piece, a huge count ten pieces of one element.
  EXPECT_EQ(split(x, kHuge, 0).size(), 1u);
  EXPECT_EQ(chunk(x, kHuge, 0).size(), 10u);
}

// The unused first piece contributes nothing, but its two places in the gradient must still exist
// and hold 0.
TEST(Merge, SplitBackwardFillsOnlyTheReachedPieces) {
  const Variable x = leaf({5}, {1, 2, 3, 4, 5});
  const std::vector<Variable> pieces = x.split({2, 3}, 0);
  EXPECT_EQ(pieces[0].data().impl()->properties().offset(), 0);
  sum(pieces[1] * 2.0).backward();
  EXPECT_TRUE(has_values(x.grad(), {5}, {0, 0, 2, 2, 2}));
}

// `a` and `b` take rows 0 to 2 of the result and need no gradient. The backward step must still
// count their rows, so that `c` reads row 3 of the weights, {9, 10, 11}, and not row 0.
TEST(Merge, CatSkipsInputsWithoutGradientButAdvances) {
  const Variable a = leaf({2, 3}, test::iota(6), false);
  const Variable b = leaf({1, 3}, test::iota(3), false);
  const Variable c = leaf({1, 3}, test::iota(3));
  const Variable joined = cat({a, b, c}, -2);
  EXPECT_EQ(joined.data().shape(), (Shape{4, 3}));
  sum(joined * leaf({4, 3}, test::iota(12), false)).backward();
  EXPECT_TRUE(has_values(c.grad(), {1, 3}, {9, 10, 11}));
  EXPECT_EQ(stack({b, c}, -1).data().shape(), (Shape{1, 3, 2}));
}

TEST(Merge, Refusals) {
  const Variable x = leaf({2, 5}, test::iota(10));
  constexpr long kHuge = std::numeric_limits<long>::max();
  EXPECT_ERROR(cat({}, 0), "cat failed: empty tensor list");
  EXPECT_ERROR(cat({x}, 2), "cat failed: dim out of range, rang=2, dim=2");
  // The message names the dim after the rank was added: -3 + 2 = -1.
  EXPECT_ERROR(cat({x}, -3), "cat failed: dim out of range, rang=2, dim=-1");
  EXPECT_ERROR(stack({}, 0), "stack failed: empty tensor list");
  // `stack` adds a dimension, so for rank 2 the valid positions run from 0 to 2 and the first one
  // refused is 3.
  EXPECT_ERROR(stack({x}, 3), "stack failed: dim out of range, rang=2, dim=3");
  EXPECT_ERROR(split(Variable(), 1, 0), "split failed: undefined variable");
  EXPECT_ERROR(split(x, {3, 3}, 1), "split failed: sizes sum 6 != dim 1 size 5");
  EXPECT_ERROR(split(x, {-1, 6}, 1), "split failed: negative size -1");
  // The sum is 2 * (2^63 - 1) + 5 = 2^64 + 3, which 64 bits would wrap to 3. The full number in
  // the message shows that it is added in a wider type.
  EXPECT_ERROR(split(x, {kHuge, kHuge, 5}, 1),
               "split failed: sizes sum 18446744073709551619 != dim 1 size 5");
  EXPECT_ERROR(split(x, 0, 0), "split failed: split_size must be positive, got 0");
  EXPECT_ERROR(split(x, 1, -5), "split failed: dim out of range, rang=2, dim=-5");
  // The overload with a list of sizes reports the dim after adding the rank, -5 + 2 = -3, while
  // the one with a single length above reports it as given.
  EXPECT_ERROR(split(x, std::vector<long>{1}, -5), "split failed: dim out of range, rang=2, dim=-3");
  EXPECT_ERROR(chunk(x, 0, 0), "chunk failed: n must be positive, got 0");
  EXPECT_ERROR(chunk(x, 1, -5), "chunk failed: dim out of range, rang=2, dim=-5");
}

// Each function must refuse an undefined variable under its own name, before it touches any data,
// and name the operand at fault where there are several.
TEST(Functions, Refusals) {
  const Variable x = leaf({2, 3}, test::iota(6));
  EXPECT_ERROR(softmax(Variable(), 0), "softmax failed: undefined variable");
  EXPECT_ERROR(softmax(x, 2), "softmax failed: dim out of range, rang=2, dim=2");
  EXPECT_ERROR(softmax(x, -3), "softmax failed: dim out of range, rang=2, dim=-3");
  EXPECT_ERROR(atan(Variable()), "atan failed: undefined variable");
  EXPECT_ERROR(masked_select(Variable(), Variable()), "masked_select failed: undefined input variable");
  EXPECT_ERROR(masked_select(x, Variable()), "masked_select failed: undefined mask variable");
  EXPECT_ERROR(gather(Variable(), 0, Variable()), "gather failed: undefined input variable");
  EXPECT_ERROR(gather(x, 0, Variable()), "gather failed: undefined index variable");
  EXPECT_ERROR(clamp(Variable(), 0, 1), "clamp failed: undefined variable");
  EXPECT_ERROR(clamp_min(Variable(), 0), "clamp_min failed: undefined variable");
  EXPECT_ERROR(clamp_max(Variable(), 0), "clamp_max failed: undefined variable");
  EXPECT_ERROR(minimum(Variable(), Variable()), "minimum failed: undefined variable a");
  EXPECT_ERROR(maximum(x, Variable()), "maximum failed: undefined variable b");
  // Integer input is refused by the dispatch to the kernel; the test gives just the opening of
  // that message.
  EXPECT_ERROR(atan(leaf({1}, {1}, true, dtype_t::Int32)),
               "Dispatch failed for function atan_fwd, exception: ");
  EXPECT_ERROR(x.permute({0, 1, 2}), "permute failed: number of dims (3) must match tensor rank (2)");
  EXPECT_ERROR(x.permute({0, 0}), "permute failed: dim 0 appears more than once");
  EXPECT_ERROR(x.reshape({-1, -1}), "Shape::transform got several negative indices");
  // `to` is called through a non-const copy, since `x` is const.
  Variable moved = x;
  EXPECT_ERROR(moved.to(device_t(7)), "Variable::to got unsuported device type!");
}

}  // namespace
}  // namespace quorl
