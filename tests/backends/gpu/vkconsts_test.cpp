/*
 * Checks how shader constants are packed into bytes and how elementwise launches are sized. The
 * first tests build a descriptor from member sizes, then compare its offsets and block size, and
 * the bytes written through a block, with values worked out by hand. The last needs a Vulkan
 * device, since local sizes and group counts depend on its limits.
 */
#include <gtest/gtest.h>

#include "backends/gpu/vulkan/vulkan_helpers.h"
#include "quorl/backends/gpu/vulkan/vkconsts.h"
#include "support/errors.h"

namespace quorl::gpu::vulkan {
namespace {

struct LayoutCase {
  std::vector<std::uint64_t> sizes;
  std::vector<std::size_t> offsets;
  // The end is padded to the widest member's alignment: {4, 8, 4} ends at 20 and becomes 24, {4,
  // 1, 1} ends at 6 and becomes 8.
  std::size_t block_size;
};

TEST(VkShaderConstants, MembersSitAtTheirNaturalAlignment) {
  const std::vector<LayoutCase> cases = {
      {{4, 8, 4}, {0, 8, 16}, 24},
      {{4, 1, 1, 4}, {0, 4, 5, 8}, 12},
      {{4, 8}, {0, 8}, 16},
      {{4, 1, 1}, {0, 4, 5}, 8},
      {{}, {}, 0},
  };
  for (const LayoutCase& c : cases) {
    const VkShaderConstantsDesc desc{c.sizes};
    for (std::size_t i = 0; i < c.sizes.size(); ++i) EXPECT_EQ(desc.offset_to(i), c.offsets[i]);
    EXPECT_EQ(desc.block_size(), c.block_size);
    EXPECT_EQ(VkShaderConstants(desc).data().size(), c.block_size);
    EXPECT_ERROR(desc.offset_to(c.sizes.size()), "Invalid argument index");
  }
}

TEST(VkShaderConstants, MembersKeepTheirBytesAndWidth) {
  VkShaderConstants block(VkShaderConstantsDesc{{4, 8, 1}});
  block.set(0, 7u);
  block.set(1, -2.5);
  block.set(2, std::int8_t{-3});
  EXPECT_EQ(block.get<std::uint32_t>(0), 7u);
  EXPECT_EQ(block.get<double>(1), -2.5);
  // The byte of -3 in two's complement. It sits at 16 because the 8-byte member starts at 8, after
  // four bytes of padding.
  EXPECT_EQ(block.data()[16], 0xfd);
  EXPECT_EQ(block.data()[4], 0);  // padding
  EXPECT_ERROR(block.set(1, 1.0f), "holds 8 bytes, not 4");

  const VkShaderConstants values(1, 2, 3);
  EXPECT_EQ(values.data().size(), 12u);
  EXPECT_EQ(values.get<std::uint32_t>(2), 3u);
  EXPECT_EQ((make_uniform_shader_consts<5, int>().desc().offset_to(4)), 16u);
}

TEST(VkShaderConstants, ElementwiseBlocksCarryCountArgumentsAndGrid) {
  ASSERT_TRUE(VkManager::instance().is_available());
  const auto consts = make_scalar_arithmetics_const(0, Shape({1000}), 2.5, 3u);
  EXPECT_EQ(consts.push.desc(), VkShaderConstantsDesc{std::vector<std::uint64_t>({4, 8, 4})});
  EXPECT_EQ(consts.push.get<std::uint32_t>(0), 1000u);
  EXPECT_EQ(consts.push.get<double>(1), 2.5);
  EXPECT_EQ(consts.push.get<std::uint32_t>(2), 3u);
  const std::uint32_t local = consts.spec.get<std::uint32_t>(0);
  EXPECT_LE(local, 1024u);
  // Rounded up, so that a partly filled last group still covers the remaining elements.
  EXPECT_EQ(consts.groups, (1000 + local - 1) / local);
  EXPECT_EQ(elementwise_grid(0, 0).groups, 0u);
  // Groups stop at the device's limit; the shaders stride over the rest.
  EXPECT_EQ(elementwise_grid(0, std::size_t{1} << 31).groups,
            VkManager::instance().device(0)->limits().maxComputeWorkGroupCount[0]);
  EXPECT_ERROR(launch_count_of(1L << 31), "Cast failed: out of range!");
  EXPECT_EQ(launch_count_of((1L << 31) - 1), 2147483647u);
  EXPECT_EQ(block_count(0, 0), 1u);
  EXPECT_EQ(block_count(0, 1025), 2u);
}

}  // namespace
}  // namespace quorl::gpu::vulkan
