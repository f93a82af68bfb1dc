#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quorl/distributed/distributed_module.h"
#include "quorl/gpu.h"
#include "quorl/nn/activations.h"
#include "quorl/nn/container.h"
#include "quorl/nn/linear.h"
#include "quorl/nn/losses.h"
#include "quorl/nn/sgd.h"
#include "support/errors.h"
#include "support/tensors.h"

// Each rank trains on its share of one batch and is compared with one process that trains on all of it.
namespace quorl::test {
namespace {

using distributed::DistributedModule;
using distributed::ReduceOp;
using indexing::Slice;

constexpr long kBatch = 24;
constexpr int kSteps = 20;
constexpr float kLearningRate = 0.1f;
constexpr double kTolerance = 1e-5;
// The GPU rounds its products and sums in another order.
constexpr double kGpuTolerance = 1e-4;

long rank() { return distributed::get_rank(); }
long ranks() { return distributed::get_world_size(); }

// With `shared`, one hidden layer is registered twice, so its parameters are listed twice.
std::shared_ptr<SequentialImpl> make_mlp(bool shared) {
  auto net = std::make_shared<SequentialImpl>();
  auto hidden = std::make_shared<LinearImpl>(4, 4);
  net->add(std::make_shared<LinearImpl>(3, 4));
  net->add(relu);
  net->add(hidden);
  if (shared) {
    net->add(relu);
    net->add(hidden);
  }
  net->add(std::make_shared<LinearImpl>(4, 2));
  return net;
}

// Every rank starts from weights of its own, which the wrapper must replace with rank 0's.
std::shared_ptr<SequentialImpl> make_rank_mlp(bool shared) {
  auto net = make_mlp(shared);
  for (Variable& parameter : net->parameters())
    parameter.data().add_(Scalar{0.1f * static_cast<float>(rank())});
  return net;
}

// A network of the same form holding `source`'s parameter values.
std::shared_ptr<SequentialImpl> copy_of(const Module& source, bool shared) {
  auto copy = make_mlp(shared);
  const std::vector<Variable> from = source.parameters();
  std::vector<Variable> to = copy->parameters();
  for (std::size_t i = 0; i < to.size(); ++i) to[i].data().copy_from(from[i].data().clone());
  return copy;
}

struct Batch {
  Tensor inputs = Tensor::uniform(Scalar{-1.0f}, Scalar{1.0f}, TensorProperties(Shape{kBatch, 3}));
  Tensor targets = Tensor::uniform(Scalar{-1.0f}, Scalar{1.0f}, TensorProperties(Shape{kBatch, 2}));

  Variable loss(SequentialImpl& net, long part, long parts) const {
    const long size = kBatch / parts;
    const Slice rows{part * size, (part + 1) * size};
    return MSE(net.forward(Variable(inputs.index({rows}), false)), Variable(targets.index({rows}), false));
  }
};

// Whether every rank holds exactly this rank's value.
testing::AssertionResult same_on_every_rank(const Tensor& tensor) {
  Tensor root = tensor.clone();
  distributed::broadcast(root, 0);
  return has_values(tensor, values_of(root));
}

struct Mode {
  std::string name;
  bool bucketed;
  bool shared;
};

TEST(DistributedModule, TrainsAsOneProcessOnTheWholeBatch) {
  ASSERT_EQ(kBatch % ranks(), 0);
  for (const Mode& mode :
       {Mode{"hooks", false, false}, Mode{"bucketed", true, false}, Mode{"hooks, shared layer", false, true},
        Mode{"bucketed, shared layer", true, true}}) {
    SCOPED_TRACE(mode.name);
    const Batch batch;
    auto net = make_rank_mlp(mode.shared);
    DistributedModule replica(net, 0, true, mode.bucketed);
    EXPECT_EQ(replica.bucketed(), mode.bucketed);
    auto whole = copy_of(*net, mode.shared);

    SGD optimizer(replica.parameters(), kLearningRate);
    SGD reference(whole->parameters(), kLearningRate);
    for (int step = 0; step < kSteps; ++step) {
      optimizer.zero_grad();
      batch.loss(*net, rank(), ranks()).backward();
      if (mode.bucketed) replica.sync_gradients(ReduceOp::AVG);
      optimizer.step();

      reference.zero_grad();
      batch.loss(*whole, 0, 1).backward();
      reference.step();
    }
    const std::vector<Variable> trained = replica.parameters();
    const std::vector<Variable> expected = whole->parameters();
    ASSERT_EQ(trained.size(), expected.size());
    for (std::size_t i = 0; i < trained.size(); ++i) {
      EXPECT_TRUE(same_on_every_rank(trained[i].data())) << "parameter " << i;
      EXPECT_TRUE(has_values(trained[i].data(), values_of(expected[i].data()), kTolerance))
          << "parameter " << i;
    }
  }
}

// The ranks' GPU models average their gradients through host memory and train as one CPU process does.
TEST(DistributedModuleGpu, AveragesTheGradientsOfAGpuModel) {
  ASSERT_TRUE(gpu::is_available());
  const Batch batch;
  const Batch on_gpu{batch.inputs.gpu(), batch.targets.gpu()};
  auto net = make_rank_mlp(false);
  net->gpu();
  DistributedModule replica(net, 0, true, false);
  auto whole = make_mlp(false);
  // Rank 0's weights, which the wrapper has given every rank.
  whole->load_state_dict(net->state_dict());

  SGD optimizer(replica.parameters(), kLearningRate);
  SGD reference(whole->parameters(), kLearningRate);
  for (int step = 0; step < kSteps; ++step) {
    optimizer.zero_grad();
    on_gpu.loss(*net, rank(), ranks()).backward();
    optimizer.step();
    reference.zero_grad();
    batch.loss(*whole, 0, 1).backward();
    reference.step();
  }
  const std::vector<Variable> trained = replica.parameters();
  const std::vector<Variable> expected = whole->parameters();
  ASSERT_EQ(trained.size(), expected.size());
  for (std::size_t i = 0; i < trained.size(); ++i) {
    EXPECT_EQ(trained[i].data().device(), device_t::GPU);
    const Tensor host = trained[i].data().cpu();
    EXPECT_TRUE(same_on_every_rank(host)) << "parameter " << i;
    EXPECT_TRUE(has_values(host, values_of(expected[i].data()), kGpuTolerance)) << "parameter " << i;
  }
}

// Without hooks, sync_gradients(SUM) gives each rank the sum of all ranks' gradients, which one process gets
// by accumulating the gradients of every share. A parameter listed twice must be summed once.
TEST(DistributedModule, SumsEachParameterOnceOnRequest) {
  for (const bool bucketed : {false, true}) {
    SCOPED_TRACE(bucketed ? "bucketed" : "one reduction per parameter");
    const Batch batch;
    auto net = make_rank_mlp(true);
    DistributedModule replica(net, 0, false, bucketed);
    auto whole = copy_of(*net, true);

    batch.loss(*net, rank(), ranks()).backward();
    replica.sync_gradients(ReduceOp::SUM);
    for (long part = 0; part < ranks(); ++part) batch.loss(*whole, part, ranks()).backward();

    const std::vector<Variable> summed = replica.parameters();
    const std::vector<Variable> expected = whole->parameters();
    for (std::size_t i = 0; i < summed.size(); ++i) {
      EXPECT_TRUE(has_values(summed[i].grad(), values_of(expected[i].grad()), kTolerance))
          << "parameter " << i;
    }
  }
}

TEST(DistributedModule, RefusesANullModule) {
  EXPECT_ERROR(DistributedModule(nullptr), "DistributedModule got no module");
}

}  // namespace
}  // namespace quorl::test
