/*
 * Checks the Adam and SGD optimizers on small parameters whose gradients are set by hand, without
 * a network or a backward pass. Single steps are compared with worked values. Elsewhere two
 * optimizers get the same gradients through different layouts, ranks or restored states, and their
 * results must be exactly equal. Other tests check that a refused call leaves the state as it was,
 * and that a record belongs to one optimizer and one data tensor.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "quorl/quorl.h"
#include "support/errors.h"
#include "support/tensors.h"

namespace quorl::test {
namespace {

Variable parameter(const Values& values, dtype_t dtype = dtype_t::Float32) {
  return Variable(make_tensor(Shape({static_cast<long>(values.size())}), values, dtype), true);
}

// Takes the place of a backward pass. The gradient stays until it is replaced or reset, so
// repeated steps see a constant gradient.
void set_grad(Variable& p, const Values& values) {
  p.grad() = make_tensor(p.data().shape(), values, p.data().dtype());
}

TEST(Adam, FirstStepsOfAConstantGradient) {
  Variable p = parameter({1});
  Adam adam({p}, 0.1f);
  // With a constant gradient the corrected averages are g and g², so a step is about lr × g / |g|
  // = 0.1 whatever the size of g: 1 goes to 0.9, then to 0.8.
  set_grad(p, {0.5});
  adam.step();
  EXPECT_TRUE(has_values(p.data(), {0.9}, 1e-6));
  adam.step();
  EXPECT_TRUE(has_values(p.data(), {0.8}, 1e-6));
  EXPECT_EQ(adam.state(p.data().impl().get()).step, 2);
}

TEST(SGD, FirstStepsOfAConstantGradient) {
  Variable p = parameter({1});
  SGD sgd({p}, 0.1f, 0.9f);
  // The velocity is 1 after the first step and 0.9 × 1 + 1 = 1.9 after the second, so the
  // parameter goes from 1 to 0.9 and then to 0.9 - 0.19 = 0.71.
  set_grad(p, {1});
  sgd.step();
  EXPECT_TRUE(has_values(p.data(), {0.9}, 1e-6));
  sgd.step();
  EXPECT_TRUE(has_values(p.data(), {0.71}, 1e-6));
  Variable q = parameter({2});
  SGD decayed({q}, 1.0f, 0.0f, 0.5f);
  // Weight decay adds 0.5 × 2 to the gradient of 1, so with a rate of 1 the step is 2 and the
  // parameter ends at 0. The stored gradient must stay 1, without the decay term.
  set_grad(q, {1});
  decayed.step();
  EXPECT_TRUE(has_values(q.data(), {0.5 * 2 - 1}, 1e-6));
  EXPECT_TRUE(has_values(q.grad(), {1}));
  EXPECT_EQ(decayed.state_dict().size(), 3u);
}

// The fused loop on dense CPU parameters and the tensor operations on a transposed view, which the loop does
// not take, must agree bit for bit.
TEST(Optimizers, FusedUpdateMatchesTheTensorOperations) {
  for (const dtype_t dtype : kFloatTypes) {
    // The sides differ, so swapped rows and columns would show, and the 1,073 elements leave a
    // remainder for any loop that works in even blocks.
    const Shape shape({37, 29});
    const Values data = random_values(shape.numel());
    Variable dense(make_tensor(shape, data, dtype), true);
    Variable strided(with_layout(make_tensor(shape, data, dtype), Layout::Transposed), true);
    // Without this check the test might compare the fused loop with itself.
    ASSERT_FALSE(strided.data().is_contiguous());
    Adam adam_dense({dense}, 0.01f);
    Adam adam_strided({strided}, 0.01f);
    // SGD steps the same variables as Adam, so a difference made by either one carries over into
    // all later steps.
    SGD sgd_dense({dense}, 0.05f, 0.9f, 0.01f);
    SGD sgd_strided({strided}, 0.05f, 0.9f, 0.01f);
    // Later steps start from averages and velocities that are no longer zero, which a single step
    // would not cover.
    for (int step = 0; step < 4; ++step) {
      const Values grad = random_values(shape.numel(), -2, 2);
      dense.grad() = make_tensor(shape, grad, dtype);
      strided.grad() = with_layout(make_tensor(shape, grad, dtype), Layout::Transposed);
      adam_dense.step();
      adam_strided.step();
      sgd_dense.step();
      sgd_strided.step();
      ASSERT_EQ(values_of(dense.data()), values_of(strided.data())) << dtype << " step " << step;
    }
  }
}

// A parameter of rank 0, as a reduction leaves it, steps as one of one element, also when it lies at an
// offset in its storage, and its state dictionary goes through a checkpoint file and back.
TEST(Optimizers, RankZeroParametersStepLikeOneElement) {
  // These are functions because each round needs two separate parameters of the same kind: one to
  // train and one to restore into. The second picks the 1 out of {9, 1, 9}, so code that ignored
  // the offset would use a 9.
  const std::function<Variable()> rank0_parameters[] = {
      [] { return Variable(make_tensor({1}, {1}).reshape(Shape()), true); },
      [] {
        return Variable(make_tensor({3}, {9, 1, 9}).index({indexing::Index{1}}), true);
      },
  };
  for (const auto& rank0 : rank0_parameters) {
    Variable scalar = rank0();
    ASSERT_EQ(scalar.data().shape(), Shape());
    Variable one = parameter({1});
    Adam adam_scalar({scalar}, 0.1f);
    Adam adam_one({one}, 0.1f);
    SGD sgd_scalar({scalar}, 0.1f, 0.9f);
    SGD sgd_one({one}, 0.1f, 0.9f);
    for (const double grad : {0.5, -0.25}) {
      scalar.grad() = make_tensor({1}, {grad}).reshape(Shape());
      set_grad(one, {grad});
      adam_scalar.step();
      adam_one.step();
      sgd_scalar.step();
      sgd_one.step();
      ASSERT_EQ(values_of(scalar.data()), values_of(one.data()));
    }

    const std::string path = ::testing::TempDir() + "optimizers_rank0";
    {
      // The inner scope destroys the writer before the file is read back.
      FileOutput out(path);
      out.write_dict(adam_scalar.state_dict(), "adam.");
      out.write_dict(sgd_scalar.state_dict(), "sgd.");
    }
    std::map<std::string, Tensor> adam_dict, sgd_dict;
    // Both optimizers share one file. The prefix decides which dictionary an entry goes to and is
    // cut off at the first dot, so "adam.step_0" becomes "step_0" in adam_dict.
    for (const auto& [name, tensor] : FileInput(path).read_dict())
      (name.rfind("adam.", 0) == 0 ? adam_dict : sgd_dict)[name.substr(name.find('.') + 1)] = tensor;
    Variable restored = rank0();
    // The parameter's value is carried over apart from the optimizer state; both must match before
    // the next step can.
    restored.data().copy_from(scalar.data());
    Adam adam_restored({restored}, 0.1f);
    SGD sgd_restored({restored}, 0.1f, 0.9f);
    adam_restored.load_state_dict(adam_dict);
    sgd_restored.load_state_dict(sgd_dict);
    EXPECT_EQ(adam_restored.param_states()[0].step, 2);
    restored.grad() = make_tensor({1}, {1}).reshape(Shape());
    set_grad(one, {1});
    // This further step agrees with the one-element run only if the averages, the step count and
    // the velocity all came through the file.
    for (Adam* adam : {&adam_restored, &adam_one}) adam->step();
    for (SGD* sgd : {&sgd_restored, &sgd_one}) sgd->step();
    EXPECT_EQ(values_of(restored.data()), values_of(one.data()));
  }
}

TEST(Optimizers, StepRefusesAMissingGradientBeforeChangingItsRecord) {
  Variable p = parameter({1, 2});
  Adam adam({p});
  SGD sgd({p}, 0.1f, 0.9f);
  set_grad(p, {1, 1});
  adam.step();
  sgd.step();
  // The values are copied out, as the buffer itself could change in the calls below.
  const Values velocity = values_of(sgd.momentum_buffers()[0]);
  p.grad() = Tensor();
  EXPECT_ERROR(adam.step(), "Tensor is not defined!");
  EXPECT_ERROR(sgd.step(), "Tensor is not defined!");
  // The gradient is checked before the count goes up or the velocity decays. Otherwise a failed
  // step would leave a record that no longer fits the parameter.
  EXPECT_EQ(adam.param_states()[0].step, 1);
  EXPECT_EQ(values_of(sgd.momentum_buffers()[0]), velocity);
  // Building an optimizer with an undefined parameter succeeds; the error comes when it is used.
  EXPECT_ERROR(Adam({Variable()}).step(), "Adam step got undefined parameter");
  EXPECT_ERROR(SGD({p, Variable()}, 0.1f).zero_grad(), "zero grad got undefined parameter");
}

TEST(Optimizers, RestoringChecksEveryEntryFirst) {
  Variable a = parameter({1, 2});
  Variable b = parameter({3, 4, 5});
  Adam adam({a, b});
  set_grad(a, {1, 1});
  set_grad(b, {1, 1, 1});
  adam.step();
  const std::map<std::string, Tensor> good = adam.state_dict();
  // Four entries are there without any record, as RecordsFollowTheDataTensor shows, so each of the
  // two parameters adds three.
  EXPECT_EQ(good.size(), 10u);

  std::map<std::string, Tensor> reshaped = good;
  reshaped["exp_avg_1"] = make_tensor(Shape({1}), {0});
  // The new rate is valid in itself, but the dictionary also holds a misshapen average. That lr()
  // still gives 1e-3 below shows that nothing is applied until every entry has passed.
  reshaped["lr"] = scalar_tensor(5);
  EXPECT_ERROR(adam.load_state_dict(reshaped), "does not fit its parameter");
  std::map<std::string, Tensor> negative = good;
  negative["step_0"] = make_tensor(Shape({1}), {-1}, dtype_t::Int32);
  EXPECT_ERROR(adam.load_state_dict(negative), "negative step");
  EXPECT_FLOAT_EQ(adam.lr(), 1e-3f);
  EXPECT_EQ(adam.param_states()[1].step, 1);
  std::map<std::string, Tensor> partial = good;
  partial.erase("step_0");
  EXPECT_THROW(adam.load_state_dict(partial), std::out_of_range);

  SGD sgd({a, b}, 0.1f, 0.9f);
  // The first buffer fits its parameter, the second has 2 elements where 3 are needed. The refusal
  // must leave the first one unset as well.
  EXPECT_ERROR(sgd.set_momentum_buffers({make_tensor(Shape({2}), {1, 1}), make_tensor(Shape({2}), {1, 1})}),
               "does not fit its parameter");
  EXPECT_FALSE(sgd.momentum_buffers()[0].defined());
}

// Copies the numbers out, so the result is a snapshot that later steps cannot change.
std::map<std::string, Values> values_of_dict(const std::map<std::string, Tensor>& dict) {
  std::map<std::string, Values> result;
  for (const auto& [name, tensor] : dict) result[name] = values_of(tensor);
  return result;
}

// Hands the state of `first` over to `second` in one of the ways the optimizer offers, then steps each:
// neither step shows in the other optimizer, and the dictionary taken from `first` follows `first` alone.
template <class Optimizer>
void expect_state_of_its_own(const std::function<Optimizer(Variable)>& make,
                             const std::function<void(const Optimizer&, Optimizer&)>& hand_over) {
  Variable a = parameter({1, 2});
  Variable b = parameter({1, 2});
  Optimizer first = make(a);
  Optimizer second = make(b);
  set_grad(a, {1, -2});
  // Only `first` steps here, so whatever state `second` shows afterwards came through the
  // hand-over.
  first.step();
  const std::map<std::string, Tensor> dict = first.state_dict();
  hand_over(first, second);
  const std::map<std::string, Values> handed_over = values_of_dict(second.state_dict());
  EXPECT_EQ(handed_over, values_of_dict(dict));

  set_grad(a, {3, -5});
  first.step();
  // If the two shared a buffer, the step just taken by `first` would show up here.
  EXPECT_EQ(values_of_dict(second.state_dict()), handed_over);
  const std::map<std::string, Values> first_after = values_of_dict(first.state_dict());
  // The dictionary is read again because the step of `first` may have changed it. From here on
  // only `second` steps, so any further change would be its doing.
  const std::map<std::string, Values> dict_after = values_of_dict(dict);
  set_grad(b, {7, 7});
  second.step();
  EXPECT_EQ(values_of_dict(first.state_dict()), first_after);
  EXPECT_EQ(values_of_dict(dict), dict_after);
}

TEST(Optimizers, HandedOverStateIsTheReceiversOwn) {
  const auto adam = [](const Variable& p) { return Adam({p}, 0.1f); };
  const auto sgd = [](const Variable& p) { return SGD({p}, 0.1f, 0.9f); };
  const auto decayed_sgd = [](const Variable& p) { return SGD({p}, 0.1f, 0.9f, 0.01f); };
  const auto by_dict = [](const auto& from, auto& to) { to.load_state_dict(from.state_dict()); };
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"Adam, state dictionary", [&] { expect_state_of_its_own<Adam>(adam, by_dict); }},
      {"Adam, records",
       [&] {
         expect_state_of_its_own<Adam>(
             adam, [](const Adam& from, Adam& to) { to.set_param_states(from.param_states()); });
       }},
      {"SGD, state dictionary", [&] { expect_state_of_its_own<SGD>(sgd, by_dict); }},
      {"SGD with weight decay, state dictionary",
       [&] { expect_state_of_its_own<SGD>(decayed_sgd, by_dict); }},
      {"SGD, momentum buffers",
       [&] {
         expect_state_of_its_own<SGD>(
             sgd, [](const SGD& from, SGD& to) { to.set_momentum_buffers(from.momentum_buffers()); });
       }},
  };
  for (const auto& [name, run] : cases) {
    // Adds the name of the case to a failure inside the shared helper.
    SCOPED_TRACE(name);
    run();
  }
}

TEST(Optimizers, RecordsFollowTheDataTensor) {
  Variable p = parameter({1, 2});
  Adam adam({p});
  set_grad(p, {1, 1});
  adam.step();
  void* old_key = p.data().impl().get();
  // A replaced data tensor starts afresh, and the old record is never matched again.
  p.data() = p.data().clone();
  // The clone has equal values but is another tensor, so no record is found for it and only the
  // four general entries remain.
  EXPECT_EQ(adam.state_dict().size(), 4u);
  adam.step();
  EXPECT_EQ(adam.param_states()[0].step, 1);
  // A freed address can be used again, so the lookup by the old one is checked only when the two
  // differ.
  if (old_key != p.data().impl().get()) {
    EXPECT_THROW(adam.state(old_key), std::out_of_range);
  }
}

TEST(Optimizers, ZeroGradResetsEachParameterWithoutWritingTheOldGradient) {
  Variable p = parameter({1, 2});
  Variable frozen = parameter({3});
  frozen.requires_grad(false);
  set_grad(p, {4, 5});
  frozen.grad() = make_tensor(Shape({1}), {7});
  // This second handle shows whether resetting writes into the old tensor or puts a new one in its
  // place.
  const Tensor old = p.grad();
  // Listing p twice must do no harm, and the frozen parameter keeps its gradient of 7 because it
  // does not require one.
  SGD sgd({p, p, frozen}, 0.1f);
  sgd.zero_grad();
  EXPECT_TRUE(has_values(p.grad(), {0, 0}));
  EXPECT_TRUE(has_values(old, {4, 5}));
  EXPECT_TRUE(has_values(frozen.grad(), {7}));
}

}  // namespace
}  // namespace quorl::test
