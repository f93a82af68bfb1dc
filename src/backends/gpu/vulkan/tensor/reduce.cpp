#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "backends/common/reduce_checks.h"
#include "backends/gpu/vulkan/shaders/extreme_lines.h"
#include "backends/gpu/vulkan/shaders/extreme_lines_next.h"
#include "backends/gpu/vulkan/shaders/sum_lines.h"
#include "backends/gpu/vulkan/shaders/sum_wide.h"
#include "backends/gpu/vulkan/shaders/sum_wide_float.h"
#include "backends/gpu/vulkan/shaders/sum_wide_float_next.h"
#include "backends/gpu/vulkan/shaders/sum_wide_next.h"
#include "backends/gpu/vulkan/tensorimpl.h"
#include "backends/gpu/vulkan/vulkan_helpers.h"
#include "quorl/exception.h"
#include "quorl/math_utils.h"

// Reductions of GPU tensors. Every reduction reads its input as lines, [outer, length, inner], and runs in
// passes: each pass cuts the lines into pieces short enough for the driver's loop limit and writes one
// partial per piece, until a pass writes one result per line. Nothing is read back to the host.
namespace quorl::gpu::vulkan {
namespace {

using Ptr = DeviceTensor::Ptr;

// Elements that one invocation of a cooperative pass takes before the tree, and the longest piece that one
// invocation reduces alone: both far below the driver's 65,535 loop iterations.
constexpr u32 kPerInvocation = 16;
constexpr u32 kSerialPiece = 1024;
// Lines up to this long are reduced one per invocation.
constexpr u32 kShortLine = 64;
constexpr u32 kMaxWidth = 1024;
// Trees of 64, 256 or 1024 invocations.
constexpr long kNarrowestTree = 64;
constexpr long kTreeWidthFactor = 4;
constexpr u32 kSerialWidth = 256;
// Shared memory per lane of a tree: the widest accumulator and a position.
constexpr std::size_t kLaneBytes = 12;

// The flags of the push block, as the shaders read them.
constexpr u32 kSerial = 1;
constexpr u32 kLargest = 2;
constexpr u32 kIgnoreNaN = 4;
constexpr u32 kFinish = 8;
constexpr u32 kMean = 16;

struct Lines {
  u32 outer;
  u32 length;
  u32 inner;
};

// How one pass shares out its lines.
struct Pass {
  bool serial;
  u32 width;
  u32 piece;
  u32 pieces;
  std::array<u32, 3> groups;

  u32 outputs(const Lines& lines) const { return lines.outer * pieces * lines.inner; }
};

// The widest power-of-two tree that the device runs and holds in shared memory.
u32 widest_tree(const vk::PhysicalDeviceLimits& limits) {
  return floor_pow2(widest_group(limits, kLaneBytes, kMaxWidth));
}

Pass plan(long device, const Lines& lines, bool may_serialise) {
  const vk::PhysicalDeviceLimits& limits = VkManager::instance().device(device)->limits();
  const u32 widest = widest_tree(limits);
  Pass pass{};
  pass.serial = may_serialise && (lines.inner > 1 || lines.length <= kShortLine);
  if (pass.serial) {
    pass.width = std::min(kSerialWidth, widest);
    pass.piece = std::min(lines.length, kSerialPiece);
  } else {
    pass.width = covering_width(kNarrowestTree, widest, kPerInvocation, lines.length, kTreeWidthFactor);
    pass.piece = pass.width * kPerInvocation;
  }
  pass.pieces = static_cast<u32>(ceil_div(lines.length, pass.piece));
  const std::size_t tasks = std::size_t{lines.outer} * pass.pieces * lines.inner;
  const std::size_t groups = pass.serial ? ceil_div(tasks, pass.width) : tasks;
  // Past the group limit of one axis the groups are spread over a second.
  const std::size_t across = std::min<std::size_t>(groups, limits.maxComputeWorkGroupCount[0]);
  pass.groups = {static_cast<u32>(across), static_cast<u32>(ceil_div(groups, across)), 1};
  return pass;
}

void run(long device, const char* name, ShaderAccessor spirv, dtype_t dtype, const Lines& lines,
         const Pass& pass, u32 flags, const std::vector<VkOperand>& operands, long count = 1) {
  VkShaderConstants push(VkShaderConstantsDesc{{4, 4, 4, 4, 4, 4, 4, 4}});
  push.set(0, lines.outer);
  push.set(1, lines.length);
  push.set(2, lines.inner);
  push.set(3, pass.piece);
  push.set(4, pass.pieces);
  push.set(5, flags | (pass.serial ? kSerial : 0));
  push.set(6, static_cast<u32>(count));
  push.set(7, static_cast<float>(count));
  launch(
      device,
      {name, spirv, dtype, std::move(push), VkShaderConstants(pass.width), {pass.width, 1, 1}, pass.groups},
      operands);
}

std::shared_ptr<TensorImpl> empty_like(const TensorImpl& input, long numel, dtype_t dtype) {
  return detail::make_empty_tensor(input.properties().dense(Shape{numel}, dtype));
}

// The extreme of each line of the dense `input` and its position, into `values` and `positions`.
void extreme_lines(const TensorImpl& input, Lines lines, u32 flags, const TensorImpl& values,
                   const TensorImpl& positions) {
  const long device = input.device_id();
  const dtype_t dtype = input.properties().dtype();
  Pass pass = plan(device, lines, true);
  if (pass.pieces == 1) {
    run(device, "EXTREME_LINES", EXTREME_LINES_SPV, dtype, lines, pass, flags,
        {shader_read(input.storage()), shader_write(values.storage()), shader_write(positions.storage())});
    return;
  }
  std::shared_ptr<TensorImpl> part_values = empty_like(input, pass.outputs(lines), dtype);
  std::shared_ptr<TensorImpl> part_positions = empty_like(input, pass.outputs(lines), dtype_t::Int32);
  run(device, "EXTREME_LINES", EXTREME_LINES_SPV, dtype, lines, pass, flags,
      {shader_read(input.storage()), shader_write(part_values->storage()),
       shader_write(part_positions->storage())});
  for (;;) {
    lines.length = pass.pieces;
    pass = plan(device, lines, true);
    const bool last = pass.pieces == 1;
    std::shared_ptr<TensorImpl> next_values = last ? nullptr : empty_like(input, pass.outputs(lines), dtype);
    std::shared_ptr<TensorImpl> next_positions =
        last ? nullptr : empty_like(input, pass.outputs(lines), dtype_t::Int32);
    run(device, "EXTREME_LINES_NEXT", EXTREME_LINES_NEXT_SPV, dtype, lines, pass, flags,
        {shader_read(part_values->storage()), shader_read(part_positions->storage()),
         shader_write(last ? values.storage() : next_values->storage()),
         shader_write(last ? positions.storage() : next_positions->storage())});
    if (last) return;
    part_values = std::move(next_values);
    part_positions = std::move(next_positions);
  }
}

// The sum of each line of the dense `input` in its element type, into `sums`.
void sum_lines(const TensorImpl& input, Lines lines, const TensorImpl& sums) {
  const long device = input.device_id();
  const dtype_t dtype = input.properties().dtype();
  std::shared_ptr<Storage> source = input.storage();
  for (;;) {
    const Pass pass = plan(device, lines, true);
    const bool last = pass.pieces == 1;
    const std::shared_ptr<TensorImpl> partial =
        last ? nullptr : empty_like(input, pass.outputs(lines), dtype);
    run(device, "SUM_LINES", SUM_LINES_SPV, dtype, lines, pass, 0,
        {shader_read(source), shader_write(last ? sums.storage() : partial->storage())});
    if (last) return;
    source = partial->storage();
    lines.length = pass.pieces;
  }
}

// The sum or mean of all elements of the dense `input`, formed exactly: integers in 64 bits, Float32 in
// double where the device has it.
Ptr sum_all(const TensorImpl& input, bool mean) {
  input.check_data_type();
  const TensorProperties& props = input.properties();
  check_reduction_type(props.dtype());
  const long device = input.device_id();
  const long n = props.shape().numel();
  const dtype_t dtype = props.dtype();
  const bool widened = dtype == dtype_t::Float32 && VkManager::instance().device(device)->has_float64();
  const bool integral = dtype != dtype_t::Float32 && dtype != dtype_t::Float64;
  // The partial sums: doubles when widened, two words per 64-bit integer.
  const dtype_t partial_type = widened ? dtype_t::Float64 : integral ? dtype_t::UInt32 : dtype;
  const long words = integral ? 2 : 1;
  const dtype_t variant = widened ? dtype_t::Float64 : dtype;
  const char* first_name = widened ? "SUM_WIDE_FLOAT" : "SUM_WIDE";
  const char* next_name = widened ? "SUM_WIDE_FLOAT_NEXT" : "SUM_WIDE_NEXT";
  const ShaderAccessor first = widened ? SUM_WIDE_FLOAT_SPV : SUM_WIDE_SPV;
  const ShaderAccessor next = widened ? SUM_WIDE_FLOAT_NEXT_SPV : SUM_WIDE_NEXT_SPV;

  const u32 flags = kFinish | (mean ? kMean : 0);
  std::shared_ptr<TensorImpl> result = detail::make_empty_tensor(props.dense(Shape{1, 1}));
  Lines lines{1, launch_count_of(n), 1};
  Pass pass = plan(device, lines, false);
  std::shared_ptr<TensorImpl> partial = empty_like(input, pass.pieces * words, partial_type);
  run(device, first_name, first, variant, lines, pass, pass.pieces == 1 ? flags : 0,
      {shader_read(input.storage()), shader_write(partial->storage()), shader_write(result->storage())}, n);
  while (pass.pieces > 1) {
    lines.length = pass.pieces;
    pass = plan(device, lines, false);
    std::shared_ptr<TensorImpl> next_partial = empty_like(input, pass.pieces * words, partial_type);
    run(device, next_name, next, variant, lines, pass, pass.pieces == 1 ? flags : 0,
        {shader_read(partial->storage()), shader_write(next_partial->storage()),
         shader_write(result->storage())},
        n);
    partial = std::move(next_partial);
  }
  return result;
}

Ptr extreme_all(const TensorImpl& input, bool largest) {
  input.check_data_type();
  check_reduction_type(input.properties().dtype());
  std::shared_ptr<TensorImpl> result = detail::make_empty_tensor(input.properties().dense(Shape{1, 1}));
  const std::shared_ptr<TensorImpl> position = empty_like(input, 1, dtype_t::Int32);
  extreme_lines(input, {1, launch_count_of(input.properties().shape().numel()), 1},
                kIgnoreNaN | (largest ? kLargest : 0), *result, *position);
  return result;
}

// A reduction along `dim` of a dense tensor: its lines and the shape of its result.
struct AlongDim {
  Lines lines;
  Shape reduced;
};

DimReduction check_along(const TensorImpl& input, long dim) {
  input.check_data_type();
  const TensorProperties& props = input.properties();
  const long rank = props.shape().rang();
  if (rank <= kMaxReductionRank) {
    const long d = dim < 0 ? dim + rank : dim;
    QUORL_CHECK(d >= 0 && d < rank, "dim is out of range, got dim=", d, ", rang=", rank);
  }
  DimReduction reduction = check_dim_reduction(props, dim);
  check_reduction_type(props.dtype());
  return reduction;
}

AlongDim along_dim(const TensorImpl& input, long dim) {
  DimReduction reduction = check_along(input, dim);
  const TensorProperties& props = input.properties();
  const long rank = props.shape().rang();
  long outer = 1;
  long inner = 1;
  for (long d = 0; d < reduction.dim; ++d) outer *= props.shape().dim(d);
  for (long d = reduction.dim + 1; d < rank; ++d) inner *= props.shape().dim(d);
  launch_count_of(props.shape().numel());
  return {
      {static_cast<u32>(outer), static_cast<u32>(props.shape().dim(reduction.dim)), static_cast<u32>(inner)},
      std::move(reduction.reduced)};
}

enum class Extreme { Max, Min };

// Values and positions of the extremes along `dim`, each in the shape without it. The positions are
// refused when asked for and too long for Int32.
std::tuple<Ptr, Ptr> extreme_along(const TensorImpl& input, long dim, Extreme kind, bool positioned) {
  // Before the copy, which an expanded view may make larger than the device holds.
  const DimReduction reduction = check_along(input, dim);
  if (positioned) check_positioned_length(input.properties().shape().dim(reduction.dim));
  if (!input.is_contiguous()) return extreme_along(impl_of(*input.contiguous()), dim, kind, positioned);
  const AlongDim along = along_dim(input, dim);
  const long count = along.reduced.numel();
  const std::shared_ptr<TensorImpl> values = empty_like(input, count, input.properties().dtype());
  const std::shared_ptr<TensorImpl> positions = empty_like(input, count, dtype_t::Int32);
  extreme_lines(input, along.lines, kind == Extreme::Max ? kLargest : 0, *values, *positions);
  return {values->reshape(along.reduced), positions->reshape(along.reduced)};
}

}  // namespace

Ptr TensorImpl::sum(Locked) const {
  if (!is_contiguous()) return contiguous()->sum();
  return sum_all(*this, false);
}

Ptr TensorImpl::mean(Locked) const {
  if (!is_contiguous()) return contiguous()->mean();
  return sum_all(*this, true);
}

Ptr TensorImpl::max(Locked) const {
  if (!is_contiguous()) return contiguous()->max();
  return extreme_all(*this, true);
}

Ptr TensorImpl::min(Locked) const {
  if (!is_contiguous()) return contiguous()->min();
  return extreme_all(*this, false);
}

Ptr TensorImpl::sum(Locked, long dim) const {
  if (!is_contiguous()) return contiguous()->sum(dim);
  const AlongDim along = along_dim(*this, dim);
  // One line is the whole tensor, summed exactly.
  if (along.lines.outer * along.lines.inner == 1) return sum()->reshape(along.reduced);
  const std::shared_ptr<TensorImpl> sums = empty_like(*this, along.reduced.numel(), props_.dtype());
  sum_lines(*this, along.lines, *sums);
  return sums->reshape(along.reduced);
}

Ptr TensorImpl::amax(Locked, long dim) const {
  return std::get<0>(extreme_along(*this, dim, Extreme::Max, false));
}
Ptr TensorImpl::amin(Locked, long dim) const {
  return std::get<0>(extreme_along(*this, dim, Extreme::Min, false));
}
Ptr TensorImpl::argmax(Locked, long dim) const {
  return std::get<1>(extreme_along(*this, dim, Extreme::Max, true));
}
Ptr TensorImpl::argmin(Locked, long dim) const {
  return std::get<1>(extreme_along(*this, dim, Extreme::Min, true));
}
std::tuple<Ptr, Ptr> TensorImpl::max(Locked, long dim) const {
  return extreme_along(*this, dim, Extreme::Max, true);
}
std::tuple<Ptr, Ptr> TensorImpl::min(Locked, long dim) const {
  return extreme_along(*this, dim, Extreme::Min, true);
}

std::tuple<Ptr, Ptr> TensorImpl::max_last_dim(Locked) const {
  check_last_dim_reduction(props_);
  check_positioned_length(props_.shape().dim(-1));
  if (!is_contiguous()) return contiguous()->max_last_dim();
  check_data_type();
  check_reduction_type(props_.dtype());
  const long length = props_.shape().dim(-1);
  const long rows = launch_count_of(props_.shape().numel()) / length;
  std::vector<long> dims = props_.shape().dims();
  dims.back() = 1;
  const TensorProperties out = props_.dense(Shape(dims));
  const std::shared_ptr<TensorImpl> values = detail::make_empty_tensor(out);
  const std::shared_ptr<TensorImpl> positions =
      detail::make_empty_tensor(out.dense(out.shape(), dtype_t::Int32));
  extreme_lines(*this, {static_cast<u32>(rows), static_cast<u32>(length), 1}, kLargest | kIgnoreNaN, *values,
                *positions);
  return {values, positions};
}

}  // namespace quorl::gpu::vulkan
