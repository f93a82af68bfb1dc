#include "backends/gpu/vulkan/ops/softmax.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "backends/common/softmax_checks.h"
#include "backends/gpu/vulkan/shaders/logsoftmaxbwd.h"
#include "backends/gpu/vulkan/shaders/logsoftmaxfwd.h"
#include "backends/gpu/vulkan/shaders/softmax_bwd.h"
#include "backends/gpu/vulkan/shaders/softmax_fwd.h"
#include "backends/gpu/vulkan/shaders/softmax_ld.h"
#include "backends/gpu/vulkan/tensorimpl.h"
#include "backends/gpu/vulkan/vulkan_helpers.h"
#include "quorl/exception.h"
#include "quorl/math_utils.h"

// Softmax and log-softmax on the GPU, one launch each: a workgroup per row, whose invocations meet in
// subgroup reductions, or for short rows an invocation per row. A row is the run of elements along the
// normalised dimension of the row-major tensor, seen as [outer, length, inner]. Nothing is read back.
namespace quorl::gpu::vulkan {
namespace {

constexpr u32 kMaxWidth = 1024;
// An invocation passes over its items three times (maximum, sum, output) and over the slots twice.
constexpr long kItemPasses = 3;
constexpr long kSlotPasses = 2;
// Items that an invocation takes before the workgroup grows: on this driver a workgroup of fewer invocations
// with many items each beats one item per invocation.
constexpr u32 kItemsPerInvocation = 64;
// Rows up to this long are taken one per invocation, in workgroups of this width.
constexpr u32 kShortRow = 32;
constexpr u32 kSerialWidth = 256;

struct RowKernel {
  const char* name;
  ShaderAccessor spirv;
};

constexpr RowKernel kSoftmaxLastDim{"SOFTMAX_LD_SPV", SOFTMAX_LD_SPV};
constexpr RowKernel kSoftmax{"SOFTMAX_FWD_SPV", SOFTMAX_FWD_SPV};
constexpr RowKernel kSoftmaxGrad{"SOFTMAX_BWD_SPV", SOFTMAX_BWD_SPV};
constexpr RowKernel kLogSoftmax{"LOGSOFTMAXFWD_SPV", LOGSOFTMAXFWD_SPV};
constexpr RowKernel kLogSoftmaxGrad{"LOGSOFTMAXBWD_SPV", LOGSOFTMAXBWD_SPV};

constexpr SoftmaxDimWording kDimWording{": rang > 4 unsupported, got ", "softmax"};

// The last-dimension forms name the integer types that no shader was built for themselves; the shader's
// accessor refuses the rest.
void check_row_type(ShaderAccessor spirv, const Tensor& tensor) {
  const dtype_t dtype = tensor.dtype();
  QUORL_CHECK(dtype != dtype_t::Int32 && dtype != dtype_t::Int8,
              "Vulkan Tensor usupported data types: ", dtype);
  check_shader_type(spirv, tensor);
}

struct Rows {
  u32 count;
  u32 length;
  u32 inner;
};

Rows rows_along(const Shape& shape, long dim) {
  const u32 numel = launch_count_of(shape.numel());
  long inner = 1;
  for (long d = dim + 1; d < shape.rang(); ++d) inner *= shape.dim(d);
  const u32 length = static_cast<u32>(shape.dim(dim));
  return {numel / length, length, static_cast<u32>(inner)};
}

// The widest workgroup for rows of T: whole subgroups within the device's limits and its shared memory,
// which holds two slots of T per invocation at most.
template <class T>
u32 widest_row_group(const VkDevice& device) {
  const u32 subgroup = static_cast<u32>(device.get_subgroup_size());
  u32 widest = widest_group(device.limits(), 2 * sizeof(T), kMaxWidth);
  if (widest >= subgroup) widest -= widest % subgroup;
  return widest;
}

// The workgroup width that shares out a row of `length`: a power of two of subgroups, so that few pipelines
// are built.
u32 cooperative_width(const VkDevice& device, u32 widest, u32 length) {
  u32 width = static_cast<u32>(device.get_subgroup_size());
  while (width * kItemsPerInvocation < length && width < widest) width *= 2;
  return std::min(width, widest);
}

// Runs `kernel` over `rows` of the `inputs`, into a new tensor of `like`'s shape and type.
template <class T>
Tensor run_rows(const char* operation, const RowKernel& kernel, const Rows& rows,
                const TensorProperties& like, const std::vector<std::shared_ptr<const TensorImpl>>& inputs) {
  const long device_id = like.device_id();
  const VkDevice& device = *VkManager::instance().device(device_id);
  const u32 widest = widest_row_group<T>(device);
  const bool serial = rows.length <= kShortRow;
  const u32 width = serial ? std::min(kSerialWidth, widest) : cooperative_width(device, widest, rows.length);
  if (!serial) {
    const long subgroup = static_cast<long>(device.get_subgroup_size());
    const long cost = kItemPasses * ceil_div(long{rows.length}, long{width}) +
                      kSlotPasses * ceil_div(long{width}, subgroup);
    QUORL_CHECK(cost <= kLoopBudget, operation, ": a row of ", rows.length,
                " elements is too long for the device");
  }
  // Workgroups beyond one axis's group limit continue on the second axis.
  const long groups = serial ? ceil_div(long{rows.count}, long{width}) : long{rows.count};
  const u32 groups_x = static_cast<u32>(std::min<long>(groups, device.limits().maxComputeWorkGroupCount[0]));
  const u32 groups_y = static_cast<u32>(ceil_div(groups, long{groups_x}));

  std::shared_ptr<TensorImpl> result = detail::make_empty_tensor(like.dense());
  std::vector<VkOperand> operands;
  operands.reserve(inputs.size() + 1);
  for (const std::shared_ptr<const TensorImpl>& input : inputs)
    operands.push_back(shader_read(input->storage()));
  operands.push_back(shader_write(result->storage()));
  launch(device_id,
         {kernel.name,
          kernel.spirv,
          like.dtype(),
          VkShaderConstants(rows.count, rows.length, rows.inner),
          VkShaderConstants(width, u32{serial}),
          {width, 1, 1},
          {groups_x, groups_y, 1}},
         operands);
  return Tensor(std::move(result));
}

}  // namespace

Tensor softmax_last_dim(const Tensor& input) {
  check_softmax_rows("softmax_last_dim", input);
  check_row_type(SOFTMAX_LD_SPV, input);
  return DTYPE_SWITCH_AS("cont_input.properties().dtype()", input.dtype(), FloatTypes, [&]<class T>() {
    const std::shared_ptr<const TensorImpl> x = dense_impl(input);
    const Shape& shape = x->properties().shape();
    return run_rows<T>("softmax_last_dim", kSoftmaxLastDim, rows_along(shape, shape.rang() - 1),
                       x->properties(), {x});
  });
}

Tensor softmax_fwd(const Tensor& input, long dim) {
  const long d = check_softmax_dim(kDimWording, "softmax_fwd", input.shape(), dim);
  check_shader_type(SOFTMAX_FWD_SPV, input);
  return DTYPE_SWITCH_AS("cont_input.properties().dtype()", input.dtype(), FloatTypes, [&]<class T>() {
    const std::shared_ptr<const TensorImpl> x = dense_impl(input);
    const Shape& shape = x->properties().shape();
    const RowKernel& kernel = d == shape.rang() - 1 ? kSoftmaxLastDim : kSoftmax;
    return run_rows<T>("softmax_fwd", kernel, rows_along(shape, d), x->properties(), {x});
  });
}

Tensor softmax_bwd(const Tensor& result, const Tensor& grad, long dim) {
  const long d = check_softmax_dim(kDimWording, "softmax_bwd", result.shape(), dim);
  check_shader_type(SOFTMAX_BWD_SPV, result);
  return DTYPE_SWITCH_AS("cont_result.properties().dtype()", result.dtype(), FloatTypes, [&]<class T>() {
    check_softmax_pair("softmax_bwd", result, "grad", grad);
    const std::shared_ptr<const TensorImpl> y = dense_impl(result);
    const std::shared_ptr<const TensorImpl> g = dense_impl(grad);
    return run_rows<T>("softmax_bwd", kSoftmaxGrad, rows_along(y->properties().shape(), d), y->properties(),
                       {y, g});
  });
}

Tensor log_softmax_last_dim_fwd(const Tensor& input) {
  check_softmax_rows("log_softmax_last_dim_fwd", input);
  check_row_type(LOGSOFTMAXFWD_SPV, input);
  return DTYPE_SWITCH_AS("cont_input.properties().dtype()", input.dtype(), FloatTypes, [&]<class T>() {
    const std::shared_ptr<const TensorImpl> x = dense_impl(input);
    const Shape& shape = x->properties().shape();
    return run_rows<T>("log_softmax_last_dim_fwd", kLogSoftmax, rows_along(shape, shape.rang() - 1),
                       x->properties(), {x});
  });
}

Tensor log_softmax_last_dim_bwd(const Tensor& result, const Tensor& grad) {
  check_softmax_rows("log_softmax_last_dim_bwd", grad);
  check_shader_type(LOGSOFTMAXBWD_SPV, grad);
  return DTYPE_SWITCH_AS("cont_out_grad.properties().dtype()", grad.dtype(), FloatTypes, [&]<class T>() {
    check_softmax_pair("log_softmax_last_dim_bwd", grad, "result", result);
    const std::shared_ptr<const TensorImpl> y = dense_impl(result);
    const std::shared_ptr<const TensorImpl> g = dense_impl(grad);
    // The rows are the gradient's, which the result matches element for element.
    const Shape& shape = g->properties().shape();
    return run_rows<T>("log_softmax_last_dim_bwd", kLogSoftmaxGrad, rows_along(shape, shape.rang() - 1),
                       g->properties(), {y, g});
  });
}

}  // namespace quorl::gpu::vulkan
