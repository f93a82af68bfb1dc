/*
 * Trains small networks from end to end and mostly asks for exact equality, not closeness. A run
 * resumed from a checkpoint must match an unbroken one, jobs side by side must match the same jobs
 * alone, and a step must give the same bits on any number of threads. For the last two, a run is
 * recorded as a Trace of plain numbers that can be compared as a whole. The final test trains on
 * real images and only asks that the loss falls.
 */
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nn/conv_net.h"
#include "quorl/quorl.h"
#include "support/tensors.h"

namespace quorl::test {
namespace {

// Trains on the batches from `first` up to but not including `last`, so that one run can be split:
// 0 to 3 before the checkpoint and 3 to 6 after it. Clearing the gradients first keeps one batch
// out of the next one's step.
template <class Optimizer>
void train(ConvNet& net, Optimizer& optimizer, const std::vector<Batch>& batches, std::size_t first,
           std::size_t last) {
  for (std::size_t i = first; i < last; ++i) {
    optimizer.zero_grad();
    cross_entropy_with_logits(net.forward(Variable(batches[i].images, false)),
                              Variable(batches[i].labels, false))
        .backward();
    optimizer.step();
  }
}

// The entries of a checkpoint's dictionary whose names start with `prefix`, without it.
std::map<std::string, Tensor> with_prefix(const std::map<std::string, Tensor>& all,
                                          const std::string& prefix) {
  std::map<std::string, Tensor> result;
  for (const auto& [name, tensor] : all)
    if (name.starts_with(prefix)) result.emplace(name.substr(prefix.size()), tensor);
  return result;
}

template <class Optimizer, class Make>
void expect_resumed_training_is_identical(const Make& make_optimizer) {
  const std::vector<Batch> batches = fixed_batches(6);
  // The name of the running test is part of the path, so the Adam and SGD tests do not overwrite
  // each other's checkpoint.
  const std::string path =
      testing::TempDir() + "resume_" + testing::UnitTest::GetInstance()->current_test_info()->name();

  ConvNet uninterrupted;
  ConvNet first;
  // Both networks must start from the same state, or their results could not be compared bit for
  // bit.
  first.load_state_dict(uninterrupted.state_dict());
  Optimizer whole = make_optimizer(uninterrupted);
  train(uninterrupted, whole, batches, 0, batches.size());

  Optimizer half = make_optimizer(first);
  train(first, half, batches, 0, 3);
  {
    // The scope destroys the writer before the file is opened for reading. The prefix keeps the
    // optimizer's entries apart from those of the network.
    FileOutput out(path);
    first.save(out);
    out.write_dict(half.state_dict(), "optimizer_");
  }
  ConvNet resumed;
  // The optimizer is made before the network is loaded, so loading has to fill the variables it
  // was given here and not swap in others.
  Optimizer continued = make_optimizer(resumed);
  {
    FileInput in(path);
    resumed.load(in);
    continued.load_state_dict(with_prefix(in.read_dict(), "optimizer_"));
  }
  std::remove(path.c_str());
  train(resumed, continued, batches, 3, batches.size());

  const NamedParameters expected = uninterrupted.named_parameters();
  const NamedParameters actual = resumed.named_parameters();
  ASSERT_EQ(expected.size(), actual.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(values_of(actual[i].second.data()), values_of(expected[i].second.data())) << expected[i].first;

  // In evaluation mode batch normalization uses its running statistics, so equal outputs show that
  // these also survived the checkpoint.
  uninterrupted.eval();
  resumed.eval();
  const Variable probe(make_tensor(Shape({2, 1, 6, 6}), random_values(72)), false);
  EXPECT_EQ(values_of(resumed.forward(probe).data()), values_of(uninterrupted.forward(probe).data()));
}

TEST(Training, ResumedAdamRunMatchesTheUninterruptedOneBitForBit) {
  expect_resumed_training_is_identical<Adam>([](ConvNet& net) { return Adam(net.parameters(), 0.01f); });
}

TEST(Training, ResumedSgdRunMatchesTheUninterruptedOneBitForBit) {
  expect_resumed_training_is_identical<SGD>(
      [](ConvNet& net) { return SGD(net.parameters(), 0.05f, 0.9f, 1e-3f); });
}

// What a job computed: its losses or outputs, then its parameters.
using Trace = std::vector<Values>;
using Job = std::function<Trace(const std::vector<Batch>&)>;

// The state dictionary is sorted by key, so the traces of two equal networks line up entry by
// entry.
template <class Net>
void add_parameters(Trace& trace, const Net& net) {
  for (const auto& [name, tensor] : net.state_dict()) trace.push_back(values_of(tensor));
}

template <class Net, class Optimizer>
Trace train_job(Net& net, Optimizer& optimizer, const std::vector<Batch>& batches) {
  Trace trace;
  for (const Batch& batch : batches) {
    optimizer.zero_grad();
    const Variable loss =
        cross_entropy_with_logits(net.forward(Variable(batch.images, false)), Variable(batch.labels, false));
    loss.backward();
    optimizer.step();
    // The numbers are copied out, so the trace stays valid after the job's network is gone.
    trace.push_back(values_of(loss.data()));
    // Another thread's guard must not reach this one, nor this thread's mode another.
    EXPECT_TRUE(autograd_is_enabled());
  }
  add_parameters(trace, net);
  return trace;
}

template <class Net>
Trace evaluate_job(Net& net, const std::vector<Batch>& batches) {
  net.eval();
  // The guard lasts to the end of the function and must act on this thread alone. Training jobs
  // running beside it check that their own mode stays on.
  const NoGradGuard no_grad;
  Trace trace;
  for (const Batch& batch : batches) {
    const Variable output = net.forward(Variable(batch.images, false));
    EXPECT_FALSE(autograd_is_enabled());
    trace.push_back(values_of(output.data()));
  }
  add_parameters(trace, net);
  return trace;
}

// A network without convolutions for the same batches: flattening from dimension 1 keeps the batch
// and turns each 1 × 6 × 6 image into 36 inputs.
class Mlp : public Module {
 public:
  Mlp()
      : Module("Mlp"), fc1_(std::make_shared<LinearImpl>(36, 16)), fc2_(std::make_shared<LinearImpl>(16, 4)) {
    // The tree and the members share the same layers, so what an optimizer does to the registered
    // parameters is what forward() uses.
    register_module("fc1", fc1_);
    register_module("fc2", fc2_);
  }
  Variable forward(const Variable& x) { return fc2_->forward(relu(fc1_->forward(x.flatten(1)))); }

 private:
  std::shared_ptr<LinearImpl> fc1_;
  std::shared_ptr<LinearImpl> fc2_;
};

// Each job makes its model on a thread of its own, whose random sequence starts from the same seed whether
// the job runs alone or beside the others.
std::vector<Trace> run_on_threads(const std::vector<Job>& jobs, const std::vector<Batch>& batches) {
  // The vector has its full size before any thread starts and each thread writes its own slot, so
  // no lock is needed. It must not grow while they run.
  std::vector<Trace> traces(jobs.size());
  std::vector<std::thread> threads;
  // The index is captured by value, because the loop moves on while the thread runs. The rest is
  // captured by reference, which the joins below keep valid.
  for (std::size_t i = 0; i < jobs.size(); ++i)
    threads.emplace_back([&, i] { traces[i] = jobs[i](batches); });
  for (std::thread& thread : threads) thread.join();
  return traces;
}

TEST(Training, ConcurrentTrainingAndEvaluationMatchRunsAlone) {
  const std::vector<Job> kinds = {
      [](const std::vector<Batch>& batches) {
        ConvNet net;
        SGD sgd(net.parameters(), 0.05f, 0.9f, 1e-3f);
        return train_job(net, sgd, batches);
      },
      [](const std::vector<Batch>& batches) {
        Mlp net;
        Adam adam(net.parameters(), 0.01f);
        return train_job(net, adam, batches);
      },
      [](const std::vector<Batch>& batches) {
        ConvNet net;
        return evaluate_job(net, batches);
      },
      [](const std::vector<Batch>& batches) {
        Mlp net;
        return evaluate_job(net, batches);
      },
  };
  // Read by every thread at once.
  const std::vector<Batch> batches = fixed_batches(20);
  std::vector<Trace> alone;
  alone.reserve(kinds.size());
  // Even a single job gets a new thread. On the test's own thread the random sequence has already
  // been used, and the initial weights would differ.
  for (const Job& job : kinds) alone.push_back(run_on_threads({job}, batches).front());

  constexpr std::size_t kCopies = 3;
  std::vector<Job> jobs;
  // Three copies of the four kinds make twelve jobs, in the order of `kinds` each time. Job 6 is
  // therefore kind 6 % 4 = 2 and is compared with that one's run alone.
  for (std::size_t copy = 0; copy < kCopies; ++copy) jobs.insert(jobs.end(), kinds.begin(), kinds.end());
  const std::vector<Trace> together = run_on_threads(jobs, batches);
  for (std::size_t i = 0; i < jobs.size(); ++i)
    EXPECT_EQ(together[i], alone[i % kinds.size()]) << "job " << i;
}

// The pieces of every loop, and so how each sum is grouped, follow the sizes alone and not the threads.
TEST(Training, StepsAndSumsGiveTheSameBitsOnAnyThreadCount) {
  // Large enough that every loop of a step is cut into pieces: a convolution over 16 images of 28 × 28,
  // batch normalization, pooling, a product and Adam's update of 15,680 weights.
  const auto make = [] { return ConvNet(8, 28, 10); };
  // Never trained: each run loads its weights into a new network, so all runs start alike wherever
  // the random sequence stands.
  const ConvNet initial = make();
  const Tensor images = make_tensor(Shape({16, 1, 28, 28}), random_values(16 * 784));
  Values classes;
  for (int i = 0; i < 16; ++i) classes.push_back(i % 10);
  const Tensor labels = make_tensor(Shape({16, 1}), classes, dtype_t::Int32);
  const Tensor large = make_tensor(Shape({1024, 1024}), random_values(1024 * 1024));
  const auto run = [&] {
    ConvNet net = make();
    net.load_state_dict(initial.state_dict());
    Adam adam(net.parameters(), 0.01f);
    Trace trace;
    for (int step = 0; step < 2; ++step) {
      adam.zero_grad();
      const Variable loss =
          cross_entropy_with_logits(net.forward(Variable(images, false)), Variable(labels, false));
      loss.backward();
      adam.step();
      trace.push_back(values_of(loss.data()));
    }
    add_parameters(trace, net);
    // Rounding makes a floating-point sum depend on how it is grouped, so these cover a full sum,
    // a mean, a sum along each axis and a softmax over 1024 × 1024 elements.
    for (const Tensor& sum : {large.sum(), large.mean(), large.sum(0), large.sum(1), large.softmax(-1)})
      trace.push_back(values_of(sum));
    return trace;
  };
  // The reference runs outside any arena made here, with the scheduler's default number of
  // threads.
  const Trace everywhere = run();
  for (const int threads : {1, 2, 3, 15}) {
    // The arena limits how many threads may work on the loops started inside execute().
    tbb::task_arena arena(threads);
    EXPECT_EQ(arena.execute(run), everywhere) << threads << " threads";
  }
}

// A short run of the example's network on real images: the loss must fall well below where it starts.
TEST(Training, FashionMnistLossFalls) {
  constexpr long kBatches = 150;
  constexpr long kWindow = 30;
  const std::string folder = QUORL_FASHION_MNIST_DIR;
  ASSERT_FALSE(folder.empty()) << "Fashion-MNIST was not unpacked into the build folder";
  MNISTDataset train_set(folder + "/train-images-idx3-ubyte", folder + "/train-labels-idx1-ubyte", true);
  // This module only gathers the parameters for the optimizer; the forward pass is written out by
  // hand in the loop.
  Module net("Mlp");
  const auto fc1 = std::make_shared<LinearImpl>(784, 256);
  const auto fc2 = std::make_shared<LinearImpl>(256, 128);
  const auto fc3 = std::make_shared<LinearImpl>(128, 10);
  net.register_module("fc1", fc1);
  net.register_module("fc2", fc2);
  net.register_module("fc3", fc3);
  Adam adam(net.parameters(), 1e-3f);
  DataLoader loader(&train_set, 64);
  std::vector<double> losses;
  // The namespace is spelled out because plain Batch here means the test type with images and
  // labels, while the loader's batch is indexed: 0 for images, 1 for labels.
  for (quorl::Batch& batch : loader) {
    // Stops after 150 batches, at most 9,600 images. The check after the loop catches a loader
    // that ends sooner.
    if (static_cast<long>(losses.size()) == kBatches) break;
    adam.zero_grad();
    const Variable logits = fc3->forward(relu(fc2->forward(relu(fc1->forward(Variable(batch[0], false))))));
    const Variable loss = cross_entropy_with_logits(logits, Variable(batch[1], false));
    loss.backward();
    adam.step();
    losses.push_back(loss.data().item<float>());
  }
  ASSERT_EQ(static_cast<long>(losses.size()), kBatches);
  double first = 0;
  double last = 0;
  // Sums the losses of batches 0 to 29 and 120 to 149, so that one unusual batch does not decide
  // the result. Both windows have 30 entries, so comparing sums is the same as comparing means.
  for (long i = 0; i < kWindow; ++i) {
    first += losses[static_cast<std::size_t>(i)];
    last += losses[static_cast<std::size_t>(kBatches - kWindow + i)];
  }
  EXPECT_LT(last, 0.5 * first) << "first " << first / kWindow << ", last " << last / kWindow;
}

}  // namespace
}  // namespace quorl::test
