#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nn/conv_net.h"
#include "quorl/quorl.h"
#include "support/tensors.h"

namespace quorl::test {
namespace {

constexpr int kSteps = 20;
constexpr double kTolerance = 1e-4;

float loss_of_step(ConvNet& net, SGD& optimizer, const Batch& batch) {
  optimizer.zero_grad();
  Variable loss =
      cross_entropy_with_logits(net.forward(Variable(batch.images, false)), Variable(batch.labels, false));
  loss.backward();
  return loss.data().cpu().item<float>();
}

// Every parameter's data, or gradient, of both networks agrees; the GPU's are read back.
void expect_same(const NamedParameters& cpu, const NamedParameters& gpu, bool gradients, int step) {
  ASSERT_EQ(cpu.size(), gpu.size());
  for (std::size_t i = 0; i < cpu.size(); ++i) {
    SCOPED_TRACE(cpu[i].first + (gradients ? " gradient" : "") + " after step " + std::to_string(step));
    if (gradients && !cpu[i].second.requires_grad()) continue;
    const Tensor& expected = gradients ? cpu[i].second.grad() : cpu[i].second.data();
    const Tensor& actual = gradients ? gpu[i].second.grad() : gpu[i].second.data();
    EXPECT_EQ(actual.device(), device_t::GPU);
    EXPECT_TRUE(has_values(actual.cpu(), expected.shape(), values_of(expected), kTolerance));
  }
}

// From the same weights the two devices give the same losses, gradients, weights and running statistics,
// step by step, and then the same evaluation.
TEST(GpuTraining, FollowsTheCpuStepByStep) {
  const std::vector<Batch> batches = fixed_batches(kSteps);
  ConvNet on_cpu;
  ConvNet on_gpu;
  on_gpu.load_state_dict(on_cpu.state_dict());
  on_gpu.gpu();
  // Plain steps: Adam would blow the rounding noise of gradients that are nearly zero (the bias before the
  // normalization) up to whole steps.
  SGD cpu_optimizer(on_cpu.parameters(), 0.05f, 0.9f);
  SGD gpu_optimizer(on_gpu.parameters(), 0.05f, 0.9f);

  for (int step = 0; step < kSteps; ++step) {
    const Batch& batch = batches[static_cast<std::size_t>(step)];
    const float cpu_loss = loss_of_step(on_cpu, cpu_optimizer, batch);
    const float gpu_loss = loss_of_step(on_gpu, gpu_optimizer, {batch.images.gpu(), batch.labels.gpu()});
    EXPECT_NEAR(gpu_loss, cpu_loss, kTolerance) << "step " << step;
    expect_same(on_cpu.named_parameters(), on_gpu.named_parameters(), true, step);
    cpu_optimizer.step();
    gpu_optimizer.step();
    expect_same(on_cpu.named_parameters(), on_gpu.named_parameters(), false, step);
  }

  on_cpu.eval();
  on_gpu.eval();
  const Tensor probe = make_tensor(Shape({2, 1, 6, 6}), random_values(72));
  NoGradGuard no_grad;
  EXPECT_TRUE(matches(on_gpu.forward(Variable(probe.gpu(), false)).data().cpu(),
                      on_cpu.forward(Variable(probe, false)).data(), kTolerance));
}

}  // namespace
}  // namespace quorl::test
