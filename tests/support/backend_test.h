#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "support/errors.h"
#include "support/tensors.h"

namespace quorl::test {

/// Where a test runs: on the CPU at one instruction-set level, or on the GPU.
struct Target {
  const char* name;
  device_t device;
  /// The Highway target to run at; 0 for the best.
  std::int64_t level = 0;
};
std::ostream& operator<<(std::ostream& stream, const Target& target);

/// The levels that this processor supports.
std::vector<Target> cpu_levels();
/// The CPU at its best level and the GPU, for code without vector kernels.
std::vector<Target> devices();
std::vector<Target> levels_and_gpu();
std::vector<Target> gpu_only();

/// A suite whose cases run once per target, on tensors that its members make there.
class BackendTest : public testing::TestWithParam<Target> {
 protected:
  void SetUp() override;
  void TearDown() override;

  static device_t device() { return GetParam().device; }
  static bool on_gpu() { return device() == device_t::GPU; }

  static TensorProperties props(const Shape& shape, dtype_t dtype = dtype_t::Float32) {
    return TensorProperties(shape, device(), dtype);
  }
  static Tensor tensor(const Shape& shape, const Values& values, dtype_t dtype = dtype_t::Float32) {
    return make_tensor(shape, values, dtype, device());
  }
  static Tensor random(const Shape& shape, dtype_t dtype = dtype_t::Float32, double low = -1,
                       double high = 1) {
    return tensor(shape, random_values(shape.numel(), low, high), dtype);
  }
};

}  // namespace quorl::test

/// Declares a `BackendTest` suite for `TEST_P`. Its cases are named "<case>/AVX2", "<case>/GPU" and so on.
#define QUORL_BACKEND_SUITE(Suite, targets)           \
  class Suite : public ::quorl::test::BackendTest {}; \
  INSTANTIATE_TEST_SUITE_P(, Suite, ::testing::ValuesIn(targets), ::testing::PrintToStringParamName())
