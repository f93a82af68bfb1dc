#include <gtest/gtest.h>

#include <numeric>

#include "backends/gpu/vulkan/runtime/vkmanager.h"
#include "quorl/gpu.h"
#include "quorl/quorl.h"
#include "support/errors.h"
#include "support/tensors.h"

// Run with timeline semaphores and 64-bit floats withheld from the device.
namespace quorl::test {
namespace {

using gpu::vulkan::VkDevice;
using gpu::vulkan::VkManager;

const std::shared_ptr<VkDevice>& device() { return VkManager::instance().device(0); }

Tensor gpu_tensor(const Shape& shape, const Values& values, dtype_t dtype = dtype_t::Float32) {
  return make_tensor(shape, values, dtype, device_t::GPU);
}

// Without a semaphore to poll, each operation is submitted and waited for before it returns, so nothing stays
// queued and a dropped tensor's memory comes back at once.
TEST(VulkanWithoutTimeline, SubmitsAndWaitsForEachOperation) {
  ASSERT_FALSE(device()->has_timeline_semaphore());
  gpu::sync(0);
  const std::size_t used = gpu::device_memory_stats(0).used_bytes;
  std::size_t submits = device()->submit_count();
  Tensor a = gpu_tensor(Shape{3000}, iota(3000));
  for (int step = 0; step < 5; ++step) {
    Tensor b = a * 2.0f;
    a += b;
    EXPECT_GT(device()->submit_count(), submits + 1) << step;
    submits = device()->submit_count();
    EXPECT_EQ(device()->inflight_count(), 0u) << step;
    EXPECT_EQ(device()->launch_count(), 0u) << step;
  }
  Values expected = iota(3000);
  for (double& x : expected) x *= 243;  // 3^5
  EXPECT_TRUE(has_values(a, expected));
  a = Tensor();
  EXPECT_EQ(gpu::device_memory_stats(0).used_bytes, used);
}

TEST(VulkanWithoutFloat64, RefusesFloat64Tensors) {
  ASSERT_FALSE(gpu::vulkan::VkManager::instance().has_float64(0));
  const char* refusal = " doesn't support float64 type!";
  EXPECT_ERROR(gpu_tensor(Shape{2}, {1, 2}, dtype_t::Float64), refusal);
  EXPECT_ERROR(make_tensor(Shape{2}, {1, 2}, dtype_t::Float64).to(device_t::GPU), refusal);
  const Tensor single = gpu_tensor(Shape{2}, {1.5, -2});
  EXPECT_ERROR(single.to(dtype_t::Float64), refusal);
  EXPECT_TRUE(has_values(single.to(dtype_t::Int32), {1, -2}));
}

// Float32 sums are formed in Float32 partial sums over several passes when the device has no doubles.
TEST(VulkanWithoutFloat64, SumsFloat32InSinglePrecision) {
  constexpr long kCount = 300000;
  const Values values = random_values(kCount, 0, 1);
  const Tensor t = gpu_tensor(Shape{kCount}, values);
  const double sum = std::accumulate(values.begin(), values.end(), 0.0);
  EXPECT_TRUE(has_values(t.sum(), Shape{1, 1}, {sum}, 1e-5));
  EXPECT_TRUE(has_values(t.mean(), Shape{1, 1}, {sum / kCount}, 1e-5));
  EXPECT_TRUE(has_values(gpu_tensor(Shape{3}, {1, 2, 3}).view(Shape{1, 3}).sum(), {6}));
}

}  // namespace
}  // namespace quorl::test
