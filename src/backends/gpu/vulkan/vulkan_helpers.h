#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

#include "backends/gpu/vulkan/runtime/vkmanager.h"
#include "quorl/backends/gpu/vulkan/vkconsts.h"
#include "quorl/exception.h"
#include "quorl/math_utils.h"
#include "quorl/shape.h"

namespace quorl {
class Tensor;
}  // namespace quorl

namespace quorl::gpu::vulkan {

class TensorImpl;

/// Loop iterations that one invocation may spend, kept below the driver's 65,535.
inline constexpr long kLoopBudget = 60000;

/// One buffer of a launch and how the shader uses it. Its transition is made only once the launch is sure to
/// be recorded, so a refused launch leaves every buffer's recorded state as it was.
struct VkOperand {
  std::shared_ptr<Storage> storage;
  u32 access;
  u32 stage = kComputeStage;
};

inline VkOperand shader_read(std::shared_ptr<Storage> storage) { return {std::move(storage), kShaderRead}; }
inline VkOperand shader_write(std::shared_ptr<Storage> storage) { return {std::move(storage), kShaderWrite}; }
inline VkOperand shader_readwrite(std::shared_ptr<Storage> storage) {
  return {std::move(storage), kShaderRead | kShaderWrite};
}

/// What a launch runs: the shader variant, its constants, its workgroup size and the group counts.
struct VkLaunch {
  const char* name;
  ShaderAccessor spirv;
  dtype_t dtype;
  VkShaderConstants push;
  VkShaderConstants spec;
  std::array<u32, 3> local{1, 1, 1};
  std::array<u32, 3> groups{1, 1, 1};
};

/// Records one dispatch on device `device` with the operands bound in order. Throws before anything is
/// recorded when an operand lives on another device, or a group count, the workgroup size or a binding
/// exceeds the device's limits; makes the operands' transitions last.
void launch(long device, const VkLaunch& work, const std::vector<VkOperand>& operands);

/// One dispatch of a sequence: what it runs and its operands in binding order.
struct VkDispatch {
  VkLaunch work;
  std::vector<VkOperand> operands;
};

/// Records the dispatches in order as one operation of the device's batch, each ordered after the earlier
/// ones by the barriers of its operands. Checks all of them, as `launch` does, before recording any.
void launch_all(long device, const std::vector<VkDispatch>& dispatches);

/// The workgroup width and group count of an element-wise launch over `n` elements: the width within the
/// device's limits and 1024, the count at most the device's maximum (the shaders stride over the rest).
struct ElementwiseGrid {
  u32 local;
  u32 groups;
};
ElementwiseGrid elementwise_grid(long device, std::size_t n);

/// The launch of an element-wise shader on `grid`: one invocation per element, the width as its
/// specialization constant.
VkLaunch elementwise_launch(const char* name, ShaderAccessor spirv, dtype_t dtype, VkShaderConstants push,
                            const ElementwiseGrid& grid);

/// The element count of a launch as the shaders' 32-bit index; 2^31 or more throws "Cast failed: out of
/// range!".
u32 launch_count_of(long numel);

/// `tensor` itself when it is dense from element 0 of its buffer, as the shaders read it, else a dense copy.
Tensor dense_operand(const Tensor& tensor);

/// `dense_operand(tensor)` as the GPU tensor that a launch binds; throws unless `tensor` lives on a GPU.
std::shared_ptr<const TensorImpl> dense_impl(const Tensor& tensor);

/// Throws the accessor's "<NAME> shader called with unsupported type <dtype>" unless `spirv` has a variant
/// for `tensor`'s element type on its device: for operations that test the type before their other checks.
void check_shader_type(ShaderAccessor spirv, const Tensor& tensor);

/// The widest workgroup along x within the device's limits and `cap`, whose invocations each keep
/// `lane_bytes` of shared memory.
u32 widest_group(const vk::PhysicalDeviceLimits& limits, std::size_t lane_bytes, u32 cap = 1024);

/// The largest power of two not above `v`, and 1 for 0.
u32 floor_pow2(u32 v);

/// The first of `narrowest`, `narrowest` x `factor`, `narrowest` x `factor`^2, ... whose invocations, each
/// taking `per_invocation` of a line's elements, cover `length`, capped at `widest`: few widths, so that few
/// pipelines are built.
u32 covering_width(long narrowest, long widest, long per_invocation, long length, long factor = 2);

/// Loop steps of an invocation outside the nest of one item, with room to spare.
inline constexpr long kItemSteps = 4;
/// A call needing more passes than this is refused rather than left to run for minutes.
inline constexpr long kMaxPasses = 4096;

/// Rows of a `columns`-wide loop nest that an invocation running it for each of its `items` items can take
/// in one launch within the loop budget; less than 1 when not even one row fits.
long rows_within_budget(long items, long columns);

/// How a loop nest of `rows` x `columns` that an invocation runs for each of its items is split into passes
/// of `rows_per_pass` rows, each short enough for the driver to run whole.
struct LoopPasses {
  long rows_per_pass;
  long count;
};

/// The passes of such a nest over `items` items per invocation. Throws the text of `too_long()` when not even
/// one row fits a launch, and that of `too_many()` when more than `kMaxPasses` are needed.
template <class TooLong, class TooMany>
LoopPasses plan_loop_passes(long items, long rows, long columns, TooLong too_long, TooMany too_many) {
  const long most_rows = rows_within_budget(items, columns);
  QUORL_CHECK(most_rows >= 1, too_long());
  const long per_pass = std::clamp(rows, 1L, most_rows);
  const long count = ceil_div(std::max(rows, 1L), per_pass);
  QUORL_CHECK(count <= kMaxPasses, too_many());
  return {per_pass, count};
}

/// Blocks of 1024 elements for `n` (1 for 0), capped at the device's group count.
u32 block_count(long device, long n);

/// What an element-wise launch needs: the push block {n, args...}, the specialization block {width} and the
/// group count.
struct ScalarArithmeticsConsts {
  VkShaderConstants push;
  VkShaderConstants spec;
  u32 groups;
};

template <class... Args>
requires(std::is_arithmetic_v<std::remove_cvref_t<Args>>&&...) ScalarArithmeticsConsts
    make_scalar_arithmetics_const(long device, const Shape& shape, Args&&... args) {
  const u32 n = launch_count_of(shape.numel());
  VkShaderConstants push(VkShaderConstantsDesc{{4, sizeof(std::remove_cvref_t<Args>)...}});
  push.set(0, n);
  std::size_t member = 1;
  (push.set(member++, static_cast<std::remove_cvref_t<Args>>(args)), ...);
  const ElementwiseGrid grid = elementwise_grid(device, n);
  return {std::move(push), VkShaderConstants(grid.local), grid.groups};
}

}  // namespace quorl::gpu::vulkan
