/*
 * With no Vulkan device the GPU queries report none, a device index throws std::out_of_range, and
 * CPU tensors still compute: 3 x 4 ones sum to 12.
 */
#include <gtest/gtest.h>

#include "quorl/gpu.h"
#include "quorl/tensor.h"

namespace quorl {
namespace {

TEST(VulkanAbsent, LibraryWorksWithoutADriver) {
  EXPECT_FALSE(gpu::is_available());
  EXPECT_EQ(gpu::device_count(), 0u);
  EXPECT_THROW(gpu::sync(0), std::out_of_range);
  EXPECT_THROW(gpu::get_device_name(0), std::out_of_range);
  const Tensor sum = Tensor::ones(TensorProperties(Shape({3, 4}))).sum();
  EXPECT_EQ(sum.item<float>(), 12.0f);
}

}  // namespace
}  // namespace quorl
