/*
 * Launches elementwise compute shaders that compare, select from or fill GPU tensors. A public
 * method picks the shader, the operand layouts are merged into a Walk, and run packs that walk
 * into a push block and launches it. Operand order is a contract: the k-th layout given to
 * StridedWalker fills stride slot k, so its storage must be bound at k, and a new result follows
 * the walked operands. Paths that take two or three tensors to a new result refuse ranks above
 * four, the scalar comparisons fall back to a dense copy, and the masked fill splits its walk into
 * blocks.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "backends/common/strided_walker.h"
#include "backends/gpu/vulkan/shaders/eqi.h"
#include "backends/gpu/vulkan/shaders/gec.h"
#include "backends/gpu/vulkan/shaders/gtc.h"
#include "backends/gpu/vulkan/shaders/lec.h"
#include "backends/gpu/vulkan/shaders/ltc.h"
#include "backends/gpu/vulkan/shaders/masked_fill.h"
#include "backends/gpu/vulkan/shaders/maxi.h"
#include "backends/gpu/vulkan/shaders/mini.h"
#include "backends/gpu/vulkan/shaders/nei.h"
#include "backends/gpu/vulkan/shaders/wherei.h"
#include "backends/gpu/vulkan/tensor/strided_blocks.h"
#include "backends/gpu/vulkan/tensorimpl.h"
#include "backends/gpu/vulkan/vulkan_helpers.h"
#include "quorl/exception.h"
#include "quorl/index_utils.h"
#include "quorl/scalar.h"

// Comparisons, minimum and maximum, selection and masked fill of GPU tensors. Every operand is read in place
// through its strides, broadcast by strides of 0, so that no view is copied first; results are new dense
// tensors, except for the masked fill, which writes through the tensor's own strides.
namespace quorl::gpu::vulkan {

using Ptr = DeviceTensor::Ptr;

namespace {

// The dimensions that the shaders unravel.
constexpr std::size_t kShaderDims = 4;

// Keeps the value modulo 2^32: a stride of -2 becomes 0xFFFFFFFE, and 10 + 3 * 0xFFFFFFFE is 4 in
// 32 bits, the same as 10 - 6.
u32 low_bits(long value) { return static_cast<u32>(static_cast<unsigned long>(value)); }

// The push block of the shaders: n, the number of dimensions, the three inner sizes, four strides and the
// offset of each operand, then the values. A negative stride travels as its low 32 bits; the shaders'
// unsigned arithmetic wraps back onto the element.
template <std::size_t N, class... Value>
VkShaderConstants walk_constants(const Walk<N>& walk, u32 n, const Value&... value) {
  // One size per member, in the order of the set calls below: a Walk<2> has 2 + 3 + 2 * 5 = 15
  // four-byte members, and the values follow from member 15 with their own sizes.
  std::vector<std::uint64_t> sizes(2 + (kShaderDims - 1) + N * (kShaderDims + 1), 4);
  (sizes.push_back(sizeof(Value)), ...);
  VkShaderConstants push(VkShaderConstantsDesc{std::move(sizes)});
  const std::size_t rank = walk.dims.size();
  std::size_t member = 0;
  push.set(member++, n);
  push.set(member++, static_cast<u32>(rank));
  // Unravelling a position below n needs no size for the last dimension, so three are enough.
  // Dimensions past the rank get size 1 here and stride 0 below, and so add nothing to an address.
  for (std::size_t d = 0; d + 1 < kShaderDims; ++d)
    push.set(member++, d < rank ? low_bits(walk.dims[d].size) : 1U);
  for (std::size_t k = 0; k < N; ++k) {
    for (std::size_t d = 0; d < kShaderDims; ++d) {
      push.set(member++, d < rank ? low_bits(walk.dims[d].strides[k]) : 0U);
    }
  }
  // The origins come after all the strides: with N = 2, stride d of operand k is member 5 + 4k +
  // d, and the origin of operand 1 is member 14.
  for (std::size_t k = 0; k < N; ++k) push.set(member++, low_bits(walk.origin[k]));
  (push.set(member++, value), ...);
  return push;
}

// One launch over the walk, operand k of the walk bound at binding k.
template <std::size_t N, class... Value>
void run(const char* name, ShaderAccessor spirv, dtype_t dtype, long device, const Walk<N>& walk,
         const std::vector<VkOperand>& operands, const Value&... value) {
  // walk_constants writes four dimensions at most, so a longer walk would lose its outer strides
  // while n still counted their positions.
  QUORL_CHECK(walk.dims.size() <= kShaderDims, name, ": ", walk.dims.size(), " dimensions exceed ",
              kShaderDims);
  const u32 n = launch_count_of(walk.numel());
  const ElementwiseGrid grid = elementwise_grid(device, n);
  launch(device, elementwise_launch(name, spirv, dtype, walk_constants(walk, n, value...), grid), operands);
}

bool within_shader_rank(const TensorProperties& props) {
  return static_cast<std::size_t>(props.shape().rang()) <= kShaderDims;
}

// `operand` is how a refused element type is named, as the CPU's operation names it.
Ptr broadcast_binary_to_new(const TensorImpl& a, const TensorImpl& b, const char* name, ShaderAccessor spirv,
                            std::optional<dtype_t> result_type, const char* operand) {
  // The launch takes its device and shader variant from `a` alone, so `b` has to match before
  // anything is built.
  a.check_dev_type_compatibility(b);
  const TensorProperties& x = a.properties();
  const TensorProperties& y = b.properties();
  QUORL_CHECK(within_shader_rank(x) && within_shader_rank(y),
              "Vulkan broadcasting doesn't support tensor ranges > 4");
  // Shapes {3, 1} and {4} give {3, 4}: `a` then repeats along the last dimension and `b` along the
  // first, each through a stride of 0.
  const std::optional<Shape> shape = make_broadcast_shape(x.shape(), y.shape());
  QUORL_CHECK(shape.has_value(), "broadcast_binary_to_new failed: shapes are not broadcastable ", x.shape(),
              " ~ ", y.shape());
  // The lambda leaves its type parameter unnamed: the switch is here to refuse element types
  // outside NumericTypes, and the shader gets the type as a run-time value.
  return DTYPE_SWITCH_AS(operand, x.dtype(), NumericTypes, [&]<class>() -> Ptr {
    std::shared_ptr<TensorImpl> result =
        detail::make_empty_tensor(x.dense(*shape, result_type.value_or(x.dtype())));
    run(name, spirv, x.dtype(), x.device_id(), walk_of(StridedWalker(*shape, x, y)),
        {shader_read(a.storage()), shader_read(b.storage()), shader_write(result->storage())});
    return result;
  });
}

// The limit applies to the dimensions of the walk, not to the rank of the shape. A walk that is
// too long is replaced by one over a dense copy, and the recursion ends once that walk fits in
// four dimensions.
Ptr compare_with_scalar(const TensorImpl& self, const Scalar& value, const char* name, ShaderAccessor spirv) {
  self.check_data_type();
  const TensorProperties& props = self.properties();
  const Walk<1> walk = walk_of(StridedWalker(props.shape(), props));
  if (walk.dims.size() > kShaderDims) {
    const Ptr dense = self.contiguous();
    return compare_with_scalar(impl_of(*dense), value, name, spirv);
  }
  return DTYPE_SWITCH_AS("self.properties().dtype()", props.dtype(), NumericTypes, [&]<class T>() -> Ptr {
    // Converted before the launch, so that the bound has the tensor's own element type and takes
    // sizeof(T) bytes at the end of the push block.
    const T bound = scalar_cast<T>(value);
    std::shared_ptr<TensorImpl> result = detail::make_empty_tensor(props.dense(props.shape(), dtype_t::Bool));
    run(name, spirv, props.dtype(), props.device_id(), walk,
        {shader_read(self.storage()), shader_write(result->storage())}, bound);
    return result;
  });
}

}  // namespace

Ptr TensorImpl::eq(Locked, const DeviceTensor& other) const {
  return broadcast_binary_to_new(*this, impl_of(other), "EQI_SPV", EQI_SPV, dtype_t::Bool, "props_.dtype()");
}

Ptr TensorImpl::ne(Locked, const DeviceTensor& other) const {
  return broadcast_binary_to_new(*this, impl_of(other), "NEI_SPV", NEI_SPV, dtype_t::Bool, "props_.dtype()");
}

// With no result type given, the result keeps the element type of this tensor, where eq and ne ask
// for Bool.
Ptr TensorImpl::minimum(Locked, const DeviceTensor& other) const {
  check_data_type();
  return broadcast_binary_to_new(*this, impl_of(other), "MINI_SPV", MINI_SPV, std::nullopt,
                                 "self.properties().dtype()");
}

Ptr TensorImpl::maximum(Locked, const DeviceTensor& other) const {
  check_data_type();
  return broadcast_binary_to_new(*this, impl_of(other), "MAXI_SPV", MAXI_SPV, std::nullopt,
                                 "self.properties().dtype()");
}

Ptr TensorImpl::gt(Locked, const Scalar& value) const {
  return compare_with_scalar(*this, value, "GTC_SPV", GTC_SPV);
}
Ptr TensorImpl::ge(Locked, const Scalar& value) const {
  return compare_with_scalar(*this, value, "GEC_SPV", GEC_SPV);
}
Ptr TensorImpl::lt(Locked, const Scalar& value) const {
  return compare_with_scalar(*this, value, "LTC_SPV", LTC_SPV);
}
Ptr TensorImpl::le(Locked, const Scalar& value) const {
  return compare_with_scalar(*this, value, "LEC_SPV", LEC_SPV);
}

Ptr TensorImpl::where(Locked, const DeviceTensor& input, const DeviceTensor& other) const {
  const TensorProperties& x = input.properties();
  const TensorProperties& y = other.properties();
  // The kind of device and its index must both agree, because one launch binds all three storages.
  const auto here = [&](const TensorProperties& operand) {
    return operand.device() == props_.device() && operand.device_id() == props_.device_id();
  };
  QUORL_CHECK(here(x) && here(y), "TensorImpl::where failed: incompatible devices");
  QUORL_CHECK(x.dtype() == y.dtype(), "TensorImpl::where failed: input and other must have the same dtype");
  QUORL_CHECK(within_shader_rank(props_) && within_shader_rank(x) && within_shader_rank(y),
              "Vulkan where doesn't support tensor ranges > 4");
  // Broadcasting goes in two steps, condition with input and then with other: {2, 1} and {3} give
  // {2, 3}, which with {4, 1, 1} gives {4, 2, 3}.
  const std::optional<Shape> partial = make_broadcast_shape(props_.shape(), x.shape());
  QUORL_CHECK(partial.has_value(), "where failed: shapes are not broadcastable ", props_.shape(), " ~ ",
              x.shape());
  const std::optional<Shape> shape = make_broadcast_shape(*partial, y.shape());
  QUORL_CHECK(shape.has_value(), "where failed: shapes are not broadcastable ", *partial, " ~ ", y.shape());
  return DTYPE_SWITCH_AS("x_impl.props_.dtype()", x.dtype(), NumericTypes, [&]<class>() -> Ptr {
    // A condition of another type is cast and the call starts again, this time with Bool, so it
    // repeats once at most. Standing inside the switch, the cast is reached only after the shapes
    // and the element type of the input have passed.
    if (props_.dtype() != dtype_t::Bool) return type_cast(dtype_t::Bool)->where(input, other);
    std::shared_ptr<TensorImpl> result = detail::make_empty_tensor(x.dense(*shape));
    run("WHEREI_SPV", WHEREI_SPV, x.dtype(), props_.device_id(), walk_of(StridedWalker(*shape, props_, x, y)),
        {shader_read(storage_), shader_read(impl_of(input).storage()), shader_read(impl_of(other).storage()),
         shader_write(result->storage())});
    return result;
  });
}

void TensorImpl::masked_fill_(Locked, const DeviceTensor& mask, const Scalar& value) {
  const TensorProperties& m = mask.properties();
  QUORL_CHECK(m.device() == props_.device() && m.device_id() == props_.device_id(),
              "TensorImpl::masked_fill_ failed: incompatible devices ", props_.device(), " != ", m.device());
  QUORL_CHECK(m.dtype() == dtype_t::Bool, "TensorImpl::masked_fill_ failed: mask must have Bool dtype, got ",
              m.dtype());
  // The mask may be stretched but this tensor may not: for a tensor {2, 3} a mask {3} passes,
  // while for a tensor {3} a mask {2, 3} gives {2, 3} and is refused. Shapes that do not broadcast
  // give an empty optional, which differs from the shape too.
  QUORL_CHECK(make_broadcast_shape(props_.shape(), m.shape()) == props_.shape(),
              "TensorImpl::masked_fill_ failed: mask shape is not broadcastable to tensor shape ",
              props_.shape(), " ~ ", m.shape());
  check_data_type();
  DTYPE_SWITCH_AS("props_.dtype()", props_.dtype(), NumericTypes, [&]<class T>() {
    const T fill = scalar_cast<T>(value);
    Walk<2> walk = walk_of(StridedWalker(props_.shape(), m, props_));
    // Positions that share an element of this tensor hold it in row-major order, so the last of them
    // decides what it ends as: only that one is walked.
    for (std::size_t d = walk.dims.size(); d-- > 0;) {
      // Slot 1 is this tensor and slot 0 the mask, so a dimension along which only the mask
      // repeats stays in the walk. Counting d down keeps the indices still to be visited valid
      // after an erase.
      if (walk.dims[d].strides[1] != 0) continue;
      // Both origins move to the last index of the dimension: with size 5 and a mask stride of 2
      // the mask's origin moves by 8, and this tensor's by 0.
      for (std::size_t k = 0; k < 2; ++k) walk.origin[k] += (walk.dims[d].size - 1) * walk.dims[d].strides[k];
      walk.dims.erase(walk.dims.begin() + static_cast<long>(d));
    }
    // Beyond four dimensions, one launch per index of the outer ones.
    for_each_block(walk, kShaderDims, [&](const Walk<2>& block, long) {
      // The target is bound for reading and writing, since positions that the mask leaves out keep
      // what the storage already holds.
      run("MASKED_FILL_SPV", MASKED_FILL_SPV, props_.dtype(), props_.device_id(), block,
          {shader_read(impl_of(mask).storage()), shader_readwrite(storage_)}, fill);
    });
  });
}

}  // namespace quorl::gpu::vulkan
