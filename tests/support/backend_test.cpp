/*
 * Lists the targets that suites run on, and holds Highway to the current one's level while a test
 * runs.
 */
#include "support/backend_test.h"

#include <hwy/targets.h>

#include "quorl/gpu.h"

namespace quorl::test {
namespace {

constexpr Target kGpu{"GPU", device_t::GPU};

}  // namespace

std::ostream& operator<<(std::ostream& stream, const Target& target) { return stream << target.name; }

std::vector<Target> cpu_levels() {
  std::vector<Target> levels = {{"SSSE3", device_t::CPU, HWY_SSSE3},
                                {"SSE4", device_t::CPU, HWY_SSE4},
                                {"AVX2", device_t::CPU, HWY_AVX2},
                                {"AVX3", device_t::CPU, HWY_AVX3}};
  // Each level is one bit of a mask, so one that the processor lacks gives 0 and is dropped.
  std::erase_if(levels, [](const Target& target) { return (hwy::SupportedTargets() & target.level) == 0; });
  return levels;
}

std::vector<Target> devices() { return {{"CPU", device_t::CPU}, kGpu}; }

std::vector<Target> levels_and_gpu() {
  std::vector<Target> targets = cpu_levels();
  targets.push_back(kGpu);
  return targets;
}

std::vector<Target> gpu_only() { return {kGpu}; }

void BackendTest::SetUp() {
  // A level of 0, as the GPU target has, sets no limit.
  hwy::SetSupportedTargetsForTest(GetParam().level);
  if (on_gpu()) {
    ASSERT_TRUE(gpu::is_available()) << "no Vulkan device";
  }
}

// The limit is process-wide and would otherwise outlast this test.
void BackendTest::TearDown() { hwy::SetSupportedTargetsForTest(0); }

}  // namespace quorl::test
